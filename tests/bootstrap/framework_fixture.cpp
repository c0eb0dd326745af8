/*
 * Gives each test a clean start: SetUp clears the listed variables, builds a private folder tree,
 * points the registry, log and data variables at it and then drops the framework's process-wide
 * state. TearDown drops that state again before it puts back the variables that set_env
 * remembered. The counting helpers read /proc/self, so a test can compare its threads and
 * descriptors before and after a run.
 */
#include "framework_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "connect/bootstrap/app_base.h"
#include "connect/bootstrap/fallback_bootstrap.h"
#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/interface_registry.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/framework/logging_config.h"
#include "connect/bootstrap/framework/path_prefixes.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/framework/service_registry.h"
#include "connect/bootstrap/module_labels.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/program_location.h"

namespace {

// Every variable the start-up sequence and the bootstrap read or publish.
const char* const kTouched[] = {
    "BRANTEL_REGISTRY_DIR", "OST_LOG_DIR", "XDG_DATA_HOME", "OSTNMSPORT", "OSTRANE_AGENT_HOME",
    "OSTRANE_AGENT_LDP_LIST", "OSTSRC", "BRANTEL_DEFAULT_LOGGING", "BRANTEL_KEEP_LOGGING",
    "BRANTEL_APP_IDENTITY_KIND", "BRANTEL_AGENT_HOME_DEFAULT", "BRANTEL_MODULE_ROOT",
    "BRANTEL_SERVICE_REGISTRY_ROOT", "BRANTEL_AGENT_TIMEOUT_MS", "BRANTEL_AGENT_EXE",
    "BRANTEL_AGENT_MODULE_ROOT", "BRANTEL_AGENT_DEFAULT_LOCATION", "BRANTEL_MODULE_DIR",
    "BRANTEL_EXTRA_MODULE_BASE", "BRANTEL_EXTRA_MODULE_PATH", "BRANTEL_SIM_AGENT_MODE",
    "BRANTEL_SIM_AGENT_PORT", "BRANTEL_SIM_AGENT_LOG", "BRANTEL_SIM_AGENT_SOCKET",
    "BRANTEL_SIM_AGENT_DELAY_MS", "BRANTEL_SIM_AGENT_IDLE_MS"};

}  // namespace

void reset_framework_state() {
  reset_bootstrap_app();
  reset_current_app();
  reset_app_identity_kind();
  reset_interface_registry();
  reset_service_registry();
  reset_service_manager();
  reset_dlm_manager();
  reset_path_prefixes();
  reset_product_identity();
  reset_logging();
  reset_module_labels();
  rtl_reset_module_path();
  rtl_reset_loadpoint();
}

void FrameworkTest::SetUp() {
  // Clearing through set_env rather than unsetenv saves the value each variable had, so TearDown
  // can restore it.
  for (const char* name : kTouched) set_env(name, nullptr);
  ::chmod(temp_.path().c_str(), 0700);
  registry_dir_ = temp_.at("registry");
  // Only the path is formed here; unlike the registry and data folders, this one is not created.
  log_dir_ = temp_.at("logs");
  data_dir_ = temp_.at("data");
  std::filesystem::create_directories(registry_dir_);
  ::chmod(registry_dir_.c_str(), 0700);
  std::filesystem::create_directories(data_dir_);
  set_env("BRANTEL_REGISTRY_DIR", registry_dir_.c_str());
  set_env("OST_LOG_DIR", log_dir_.c_str());
  set_env("XDG_DATA_HOME", data_dir_.c_str());
  reset_framework_state();
}

void FrameworkTest::TearDown() {
  reset_framework_state();
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void FrameworkTest::set_env(const char* name, const char* value) {
  // Only the first change of a variable records its old value; recording again on a later call
  // would make TearDown restore a value the test itself had set. A variable that was not set is
  // stored as nullopt, which TearDown turns into unsetenv.
  if (saved_.count(name) == 0) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

size_t thread_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

size_t settled_thread_count(size_t at_most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = thread_count();
  // When the deadline passes the last count is returned as it is, so a leaked thread shows up as a
  // failed comparison in the caller and not as a hang.
  while (n > at_most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = thread_count();
  }
  return n;
}

size_t descriptor_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;  // the iterator's own descriptor is counted each time alike
}
