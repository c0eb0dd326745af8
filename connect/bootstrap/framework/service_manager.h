// The service manager of the bootstrap's application framework, as far as the agent's
// location goes: one per process, created by the framework's start; it holds the
// isolation scope (the id of the module whose services it serves) and the folder at
// which each service's executable was found. Statuses are platform statuses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "connect/bootstrap/platform_status.h"

class service_manager {
 public:
  using service_id = std::array<uint8_t, 16>;

  explicit service_manager(std::u16string registry_root) : registry_root_(std::move(registry_root)) {}
  const std::u16string& registry_root() const { return registry_root_; }

  platform_status set_isolation_scope(const service_id& scope);
  std::optional<service_id> isolation_scope() const;
  // Records the folder of the service's executable (the empty folder: the manager's own
  // search finds it); a later call for the same service replaces it. E_OK.
  platform_status set_service_location(const service_id& service, const std::u16string& folder);
  std::optional<std::u16string> service_location(const service_id& service) const;

 private:
  std::u16string registry_root_;
  mutable std::mutex lock_;
  std::optional<service_id> scope_;
  std::map<service_id, std::u16string> locations_;
};

// Creates the process's service manager under the registry root unless one exists: E_OK
// (also when it existed), E_INVALID_ARG for an empty root.
platform_status svcm_initialize(const std::u16string& registry_root);
// The process's service manager, or nullptr before svcm_initialize.
service_manager* get_service_manager();
// Drops it (framework shut-down, tests; never while another thread uses it).
void reset_service_manager();
