// The services the application registers with the framework's service manager and module
// manager: per service its registration (names, ids, flags and the locator that finds the
// service's executable), its version traits and its allocated instances; per module the
// services it declares; and the process-wide message transport the service manager runs
// on. Process-wide, one record with one reset. Statuses are platform statuses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connect/bootstrap/platform_status.h"

using service_id = std::array<uint8_t, 16>;

// Finds the service's executable and announces its folder to the service manager; called
// with the argument the connecting side passes (the context is bound in by the caller).
using service_locator = std::function<platform_status(void* argument)>;

struct service_registration {
  service_id id{};
  std::u16string load_point;
  std::u16string name;
  service_id class_id{};
  service_id extra_id{};
  uint32_t flags = 0;
  service_locator locator;
};

struct service_version_traits {
  std::u16string module;
  int16_t value16 = 0;
  int32_t value = 0;
};

// Registers the service: E_OK; E_ALREADY_EXISTS when the id is registered (the first
// registration stays); E_INVALID_ARG for an empty name.
platform_status svcm_register_service(const service_registration& registration);
std::optional<service_registration> svcm_find_service(const service_id& id);
// E_OK; E_NOT_FOUND for a service that is not registered.
platform_status svcm_set_version_traits(const service_id& id, const service_version_traits& traits);
std::optional<service_version_traits> svcm_version_traits(const service_id& id);
// Allocates one instance record of a registered service: E_OK; E_NOT_FOUND.
platform_status svcm_allocate_instance(const service_id& id, const std::u16string& load_point,
                                       const std::u16string& text);
size_t svcm_instance_count(const service_id& id);

// Declares that the module provides the service: E_OK; E_ALREADY_EXISTS for a repeated
// declaration; E_INVALID_ARG for empty names.
platform_status dlm_declare_module_service(const std::u16string& module, const std::u16string& service);
std::vector<std::u16string> dlm_module_services(const std::u16string& module);

// Installs the application into the module manager under its id: E_OK (a later install
// replaces the earlier one).
platform_status dlm_install_application(const std::u16string& text, const service_id& app_id);
std::optional<service_id> dlm_installed_application();

// The message transport: reference counted. init answers E_OK and takes a reference;
// release drops one.
platform_status init_message_transport(const std::string& name);
void release_message_transport();
int message_transport_refs();

// Forgets every registration, declaration and transport reference (tests).
void reset_service_registry();
