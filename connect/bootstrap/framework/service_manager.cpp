/*
 * Holds one manager object per process behind two kinds of lock: the file-level one covers
 * creating, fetching and dropping the instance, the object's own covers its scope and locations.
 * svcm_initialize has to come before get_service_manager yields an object.
 */
#include "connect/bootstrap/framework/service_manager.h"

#include <memory>

namespace {

std::mutex g_lock;
std::unique_ptr<service_manager> g_manager;

}  // namespace

platform_status service_manager::set_isolation_scope(const service_id& scope) {
  std::lock_guard<std::mutex> guard(lock_);
  scope_ = scope;
  return E_OK;
}

std::optional<service_manager::service_id> service_manager::isolation_scope() const {
  std::lock_guard<std::mutex> guard(lock_);
  return scope_;
}

platform_status service_manager::set_service_location(const service_id& service, const std::u16string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  locations_[service] = folder;
  return E_OK;
}

std::optional<std::u16string> service_manager::service_location(const service_id& service) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = locations_.find(service);
  // No entry means that no location was recorded, which differs from a recorded empty folder.
  if (it == locations_.end()) return std::nullopt;
  return it->second;
}

platform_status svcm_initialize(const std::u16string& registry_root) {
  if (registry_root.empty()) return E_INVALID_ARG;
  std::lock_guard<std::mutex> guard(g_lock);
  // A second call with a different root still answers E_OK and keeps the first manager and its
  // root.
  if (!g_manager) g_manager = std::make_unique<service_manager>(registry_root);
  return E_OK;
}

service_manager* get_service_manager() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_manager.get();
}

void reset_service_manager() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_manager.reset();
}
