// The application objects of the bootstrap's application framework. liAppBase runs the
// start-up sequence (Initialize) and the clean-up sequence (Shutdown), each step a virtual
// operation so that a derived application replaces single steps; liAsyncTKApp, the
// fallback bootstrap's application, registers the name-service client class instead of
// publishing manifests and registers Ostrane Agent from its own application path.
//
// Initialize, in order (a cached step runs once in the object's life, successful or not,
// and later calls get its stored result):
//   crash handlers; CheckStartup; StartLogging (cached); SetupEnvironment (cached; sets
//   the own-root flag); CheckEnvironment; StartServiceManager (cached); RegisterComponents
//   (cached); RegisterAgentService (cached); RunSetupHooks.
// A failing step ends Initialize with its status; nothing earlier is undone.
// Shutdown: RunCleanupHooks, CleanupHook1..4, StopEventHandler, StopAsyncCore,
// CleanupHook5, FinalCleanup; then the module-label thread is joined. Returns 0.
//
// Settings read here:
//   BRANTEL_DEFAULT_LOGGING        "t": StartLogging applies the built-in default logging
//   BRANTEL_KEEP_LOGGING           "t": logging stays on outside the bootstrap's identity
//   BRANTEL_APP_IDENTITY_KIND      "1" or "2": the identity kind when the identity is none
//                                  of the known ones (anything else: 0)
//   OSTRANE_AGENT_HOME, BRANTEL_AGENT_HOME_DEFAULT
//                                  identity kind 0 only: the second names the folder that
//                                  becomes OSTRANE_AGENT_HOME when the first is unset/empty
//   BRANTEL_MODULE_ROOT            a candidate module root for the installation set-up
//   BRANTEL_SERVICE_REGISTRY_ROOT  the service manager's registry root (not empty, not
//                                  "default"); else "OST\Ostrane\Platform"
//   OST_LOG_DIR                    the log folder (empty: unset)
// Statuses are platform statuses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connect/bootstrap/agent_locator.h"
#include "connect/bootstrap/framework/event_bus.h"
#include "connect/bootstrap/framework/interface_registry.h"
#include "connect/bootstrap/module_labels.h"
#include "connect/bootstrap/platform_status.h"
#include "connect/bootstrap/uuid16.h"

// {7208D777-A168-4D1E-B3DF-E6D158445687}: the application id at construction.
extern const uuid16 kDefaultAppId;
// {112088E4-6045-4ADC-8368-59399908DF88}: the class id of the agent service registration.
extern const uuid16 kAgentServiceClassId;
constexpr uint32_t kAgentServiceFlags = 0x10003;
constexpr uint32_t kNameServiceClassFlags = 0x300;
constexpr uint32_t kStopHandlerFlags = 512;
constexpr int32_t kLoggingConfigEvent = 17;
constexpr const char* kSetupHookCategory = "/AppCore/AtSetup";
constexpr const char* kCleanupHookCategory = "/AppCore/AtCleanup";
constexpr const char16_t* kDefaultServiceRegistryRoot = u"OST\\Ostrane\\Platform";

// An interface registered under a hook category: when check() answers 0, setup() (or
// cleanup()) runs.
class app_hook_interface : public framework_interface {
 public:
  virtual int32_t check() = 0;
  virtual int32_t setup() = 0;
  virtual int32_t cleanup() = 0;
};

// The manifest files an application publishes, and the publisher that took them.
struct manifest_set {
  std::vector<std::u16string> folders;
};
class manifest_publisher {
 public:
  // Takes the set: E_OK.
  platform_status notify(const manifest_set& set);
  size_t notifications() const { return notifications_; }

 private:
  size_t notifications_ = 0;
};

class liAppBase : public agent_locator_context {
 public:
  // Slots of the cached steps (operations 3 to 18).
  enum step_slot { kFirstCachedSlot = 3, kCachedSlots = 16 };

  liAppBase();
  ~liAppBase() override;
  liAppBase(const liAppBase&) = delete;
  liAppBase& operator=(const liAppBase&) = delete;

  // argument: nullptr for none.
  virtual platform_status Initialize(const std::u16string* argument);
  virtual platform_status Shutdown();
  virtual platform_status CheckStartup();
  virtual platform_status StartLogging();
  virtual platform_status SetupEnvironment(const std::u16string* argument, bool& external_root);
  virtual platform_status CheckEnvironment();
  virtual platform_status StartServiceManager();
  virtual platform_status RegisterComponents(bool external_root);
  virtual platform_status RegisterAgentService();
  virtual platform_status RunSetupHooks();
  virtual platform_status RunCleanupHooks();
  virtual platform_status CleanupHook1();
  virtual platform_status CleanupHook2();
  virtual platform_status CleanupHook3();
  virtual platform_status CleanupHook4();
  virtual platform_status StopEventHandler();
  virtual platform_status StopAsyncCore();
  virtual platform_status CleanupHook5();
  virtual platform_status InstallCrashHandlers();
  virtual void FinalCleanup();
  virtual platform_status NotifyManifestPublisher(manifest_publisher* publisher, const manifest_set* set);
  // E_MODULE_NOT_FOUND: the base application has no way of its own.
  platform_status LocateAgentFromApp(void* argument) override;
  // E_NOT_IMPLEMENTED.
  virtual platform_status SetupFromLoadPoint(const std::u16string& argument, bool& external_root);
  virtual platform_status GetAppId(uuid16& id);

  // The application id that the installation set-up replaces.
  uuid16& app_id() { return app_id_; }
  bool own_root() const { return own_root_; }
  // The stored result of a cached step (E_NOT_INITIALIZED: not run).
  platform_status cached_result(int slot) const;
  const std::shared_ptr<event_handler>& stop_event_handler() const { return stop_handler_; }
  manifest_publisher* publisher() const { return publisher_.get(); }

 protected:
  // Runs the step once and keeps its result.
  template <typename Step>
  platform_status cached(int slot, Step step);

  std::shared_ptr<manifest_publisher> publisher_;
  std::shared_ptr<manifest_set> published_;

 private:
  std::array<platform_status, kCachedSlots> cache_;
  bool own_root_ = true;
  std::shared_ptr<event_handler> stop_handler_;
  uuid16 app_id_;
  module_label_reader label_reader_;
};

class liAsyncTKApp : public liAppBase {
 public:
  liAsyncTKApp() = default;
  // Registers the name-service client class under "/Core/NameService"; publishes nothing.
  platform_status RegisterComponents(bool external_root) override;
  // Registers Ostrane Agent from the application path: E_MODULE_NOT_FOUND when the path is
  // empty or holds no "ostraneagent.exe" file; otherwise the module entry (an entry
  // registered before counts as registered) and the announcement of the path.
  platform_status LocateAgentFromApp(void* argument) override;

  void set_app_path(const std::u16string& path);
  const std::u16string& app_path() const { return app_path_; }

 private:
  std::u16string app_path_;
};

// The installation and environment's first part: the module set-up for the program's
// location (or SetupFromLoadPoint for a non-empty argument), then the application is
// installed into the module manager. E_ERROR without a program location,
// E_INTERNAL_ERROR without a module manager, else the set-up routines' status.
platform_status setup_installation(liAppBase& app, const std::u16string* argument, bool& external_root);

// The identity kind: 1 or 2 when the current product identity is that kind's, else the
// process-wide kind taken once from BRANTEL_APP_IDENTITY_KIND.
int app_identity_kind();
void reset_app_identity_kind();

// The logging-configuration event (kind 17 only): "<program>_logging.cfg" in the logging
// root when it exists, else "logging.cfg" there, goes to add_log_file_config.
void on_logging_config_event(int32_t kind);

// The process's current application, chosen once by the first of these calls: true when
// app is now the current one / the current one (a default liAppBase when none was set).
bool set_current_app(liAppBase* app);
liAppBase* get_current_app();
// Forgets the choice (tests; the default object is destroyed).
void reset_current_app();
