/*
 * Keeps the registrations, module declarations, installed application id and transport count in
 * one lazily created record under one mutex. Each function takes that lock for its whole body and
 * hands results back by value, so callers hold no reference into the record. A service has to be
 * registered before traits or instances can be attached to it.
 */
#include "connect/bootstrap/framework/service_registry.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct service_entry {
  service_registration registration;
  // Unset until svcm_set_version_traits runs, so svcm_version_traits answers nullopt both for an
  // unknown service and for one without traits.
  std::optional<service_version_traits> traits;
  size_t instances = 0;
};

struct service_registry {
  std::mutex lock;
  std::map<service_id, service_entry> services;
  // Services per module name in order of declaration. This map is independent of the registrations
  // above: declaring a name does not check that such a service is registered.
  std::map<std::u16string, std::vector<std::u16string>> module_services;
  std::optional<service_id> installed_app;
  int transport_refs = 0;
  std::string transport_name;
};

service_registry& registry() {
  // Built on the first call, which the language makes thread-safe, so the record is ready even for
  // calls during static initialisation.
  static service_registry instance;
  return instance;
}

}  // namespace

platform_status svcm_register_service(const service_registration& registration) {
  if (registration.name.empty()) return E_INVALID_ARG;
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.services.count(registration.id) != 0) return E_ALREADY_EXISTS;
  r.services[registration.id].registration = registration;
  return E_OK;
}

std::optional<service_registration> svcm_find_service(const service_id& id) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.services.find(id);
  if (it == r.services.end()) return std::nullopt;
  // The copy includes the locator, so the caller can run it after the lock is released, and the
  // locator may itself call into this registry without blocking on the mutex.
  return it->second.registration;
}

platform_status svcm_set_version_traits(const service_id& id, const service_version_traits& traits) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.services.find(id);
  if (it == r.services.end()) return E_NOT_FOUND;
  it->second.traits = traits;
  return E_OK;
}

std::optional<service_version_traits> svcm_version_traits(const service_id& id) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.services.find(id);
  if (it == r.services.end()) return std::nullopt;
  return it->second.traits;
}

// The two texts are not stored; an allocation just raises the service's count.
platform_status svcm_allocate_instance(const service_id& id, const std::u16string&, const std::u16string&) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.services.find(id);
  if (it == r.services.end()) return E_NOT_FOUND;
  ++it->second.instances;
  return E_OK;
}

size_t svcm_instance_count(const service_id& id) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.services.find(id);
  return it == r.services.end() ? 0 : it->second.instances;
}

platform_status dlm_declare_module_service(const std::u16string& module, const std::u16string& service) {
  if (module.empty() || service.empty()) return E_INVALID_ARG;
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Creates the empty list at a module's first declaration; the argument check above keeps empty
  // module names out of the map.
  std::vector<std::u16string>& held = r.module_services[module];
  if (std::find(held.begin(), held.end(), service) != held.end()) return E_ALREADY_EXISTS;
  held.push_back(service);
  return E_OK;
}

std::vector<std::u16string> dlm_module_services(const std::u16string& module) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.module_services.find(module);
  return it == r.module_services.end() ? std::vector<std::u16string>() : it->second;
}

platform_status dlm_install_application(const std::u16string&, const service_id& app_id) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.installed_app = app_id;
  return E_OK;
}

std::optional<service_id> dlm_installed_application() {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.installed_app;
}

platform_status init_message_transport(const std::string& name) {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // The name is taken with the first reference: init with "a" and then "b" leaves "a" and a count
  // of 2. Once releases bring the count to 0, the next init sets the name anew.
  if (r.transport_refs == 0) r.transport_name = name;
  ++r.transport_refs;
  return E_OK;
}

void release_message_transport() {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A release without a matching init is ignored, so the count does not go below zero.
  if (r.transport_refs > 0) --r.transport_refs;
}

int message_transport_refs() {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.transport_refs;
}

void reset_service_registry() {
  service_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.services.clear();
  r.module_services.clear();
  r.installed_app.reset();
  r.transport_refs = 0;
  r.transport_name.clear();
}
