/*
 * Takes a process from crash handlers through logging, module installation and service
 * registration to a registered Ostrane Agent service, and stops it again. Initialize drives the
 * virtual steps and keeps most results in a slot table, while facts found by one step reach later
 * ones through members: the root flag, the event handler, the manifest set. The free functions
 * below supply the installation set-up, the identity kind that decides how logging is configured,
 * and the process-wide current application. That application and the identity kind read from the
 * environment live in lock-guarded statics.
 */
#include "connect/bootstrap/app_base.h"

#include <mutex>
#include <optional>

#include "connect/bootstrap/framework/crash_handlers.h"
#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/framework/logging_config.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/framework/service_registry.h"
#include "connect/bootstrap/manifest_roots.h"
#include "connect/bootstrap/name_service_client.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/app_env.h"
#include "platform/app_path.h"
#include "platform/program_location.h"
#include "platform/runtime_folders.h"
#include "platform/utf8_text.h"

// The bytes stand in the order of the printed id, so the first group 7208D777 is 72 08 D7 77. A
// GUID struct dumped from little-endian memory would have its first three groups reversed.
const uuid16 kDefaultAppId = {0x72, 0x08, 0xD7, 0x77, 0xA1, 0x68, 0x4D, 0x1E,
                              0xB3, 0xDF, 0xE6, 0xD1, 0x58, 0x44, 0x56, 0x87};
const uuid16 kAgentServiceClassId = {0x11, 0x20, 0x88, 0xE4, 0x60, 0x45, 0x4A, 0xDC,
                                     0x83, 0x68, 0x59, 0x39, 0x99, 0x08, 0xDF, 0x88};

namespace {

constexpr const char* kDefaultLoggingSetting = "BRANTEL_DEFAULT_LOGGING";
constexpr const char* kKeepLoggingSetting = "BRANTEL_KEEP_LOGGING";
constexpr const char* kIdentityKindSetting = "BRANTEL_APP_IDENTITY_KIND";
constexpr const char* kAgentHomeVariable = "OSTRANE_AGENT_HOME";
constexpr const char* kAgentHomeDefaultSetting = "BRANTEL_AGENT_HOME_DEFAULT";
constexpr const char* kModuleRootSetting = "BRANTEL_MODULE_ROOT";
constexpr const char* kRegistryRootSetting = "BRANTEL_SERVICE_REGISTRY_ROOT";
constexpr const char* kLogDirVariable = "OST_LOG_DIR";

// Exact match only: "T", "true" and "1" all count as off, the same as an unset variable.
bool setting_is_t(const char* name) {
  const std::optional<std::string> value = get_env_string(name);
  return value && *value == "t";
}

// A value that is not valid UTF-8 is reported like an unset one, so callers fall back to their
// default instead of working with a damaged path.
std::optional<std::u16string> wide_setting(const char* name) {
  const std::optional<std::string> value = get_env_string(name);
  if (!value) return std::nullopt;
  std::u16string wide;
  if (!utf8_to_utf16_strict(*value, wide)) return std::nullopt;
  return wide;
}

// A runtime path that fits the runtime's buffer; the empty text otherwise.
std::u16string bounded(std::u16string path) { return path.size() < kRuntimePathUnits ? path : std::u16string(); }

// Compares code units, so case and separators must agree; an empty prefix matches every text.
bool starts_with(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The log folder: OST_LOG_DIR when set and not empty, else the local application data
// folder followed by "OST/Ostrane/Logs/"; empty when neither is known.
std::u16string log_folder() {
  const std::optional<std::u16string> dir = wide_setting(kLogDirVariable);
  if (dir && !dir->empty()) return *dir;
  const std::u16string base = rtl_known_folder_w(kKnownFolderLocalAppData);
  if (base.empty()) return std::u16string();
  return path_join(base, u"OST/Ostrane/Logs/");
}

// The logging configuration of the bootstrap's identity (environment step 5).
void configure_bootstrap_logging(const std::shared_ptr<event_handler>& stop_handler,
                                 module_label_reader& label_reader) {
  // The runtime is given the folder only once it exists. A failure here is not fatal: the steps
  // below still run and can end in the default configuration.
  const std::u16string folder = log_folder();
  if (!folder.empty() && create_folder_with_parents(folder)) rtl_set_log_dir(utf16_to_utf8(folder));

  const std::string program = get_program_name();
  set_traceback_name(program, 1);
  set_default_log_level(0);
  set_log_manager_flag(1);

  std::u16string wide_program;
  utf8_to_utf16_strict(program, wide_program);
  // The first file found wins and the two are not merged: for a program named tool,
  // tool_logging.cfg hides logging.cfg. Both paths are built before the checks, so the emptiness
  // tests below must stay in front of their use.
  const std::u16string own_config = path_join(folder, wide_program + u"_logging.cfg");
  const std::u16string common_config = path_join(folder, u"logging.cfg");
  if (!folder.empty() && !wide_program.empty() && path_is_file(own_config)) {
    configure_logging_from_file(utf16_to_utf8(own_config));
  } else if (!folder.empty() && path_is_file(common_config)) {
    configure_logging_from_file(utf16_to_utf8(common_config));
  } else {
    configure_default_logging();
  }

  // The log root is asked for after configuration and takes precedence; the folder worked out
  // above only stands in when there is none. Tracebacks are redirected only to a directory that
  // already exists.
  std::string traceback_folder;
  if (get_log_root_name(traceback_folder) != E_OK) traceback_folder = utf16_to_utf8(folder);
  std::u16string wide_traceback;
  if (!traceback_folder.empty() && utf8_to_utf16_strict(traceback_folder, wide_traceback) &&
      path_is_directory(wide_traceback)) {
    rtl_set_traceback_dir(traceback_folder);
  }

  label_reader = start_module_label_reader(bounded(rtl_get_loadpoint_w()));
  // Posted last, when the configuration is in place. It is meant for on_logging_config_event, so
  // SetupEnvironment has to create and activate the handler before it calls this function.
  post_event(stop_handler, kLoggingConfigEvent, 0);
}

// Runs the interfaces of a hook category: set-up or clean-up of each that checks out.
void run_hooks(const char* category, bool setup) {
  // One hook cannot stop the others: an interface that is not found, has another type or fails its
  // check is skipped, and the status of setup() or cleanup() is dropped.
  for (const interface_id& id : list_interfaces_in_category(category)) {
    framework_interface* object = nullptr;
    if (get_interface_by_id(id, 0, &object, std::chrono::steady_clock::now()) != E_OK || object == nullptr) continue;
    if (auto* hook = dynamic_cast<app_hook_interface*>(object); hook != nullptr && hook->check() == 0) {
      if (setup) {
        hook->setup();
      } else {
        hook->cleanup();
      }
    }
    // Reached also when the object is no hook or its check refused, so each reference obtained
    // above is given back.
    object->release();
  }
}

// current either borrows the pointer given to set_current_app or points at made_default; only the
// latter is owned. The lock guards both members.
struct current_app_record {
  std::mutex lock;
  liAppBase* current = nullptr;
  std::unique_ptr<liAppBase> made_default;
};

// A function-local static is built on first use, and thread-safely, so it also works when called
// during static initialisation of another source file.
current_app_record& current_app() {
  static current_app_record record;
  return record;
}

// An empty kind means the setting has not been looked at yet, which differs from a stored 0, a
// valid answer.
struct identity_kind_record {
  std::mutex lock;
  std::optional<int> kind;
};

identity_kind_record& identity_kind() {
  static identity_kind_record record;
  return record;
}

}  // namespace

platform_status manifest_publisher::notify(const manifest_set&) {
  ++notifications_;
  return E_OK;
}

// ---------------------------------------------------------------------------------------
// liAppBase

liAppBase::liAppBase() : app_id_(kDefaultAppId) { cache_.fill(E_NOT_INITIALIZED); }

liAppBase::~liAppBase() = default;

// Slots 3 to 18 map to indexes 0 to 15; slots 2 and 19 already give E_INVALID_ARG.
platform_status liAppBase::cached_result(int slot) const {
  if (slot < kFirstCachedSlot || slot >= kFirstCachedSlot + kCachedSlots) return E_INVALID_ARG;
  return cache_[static_cast<size_t>(slot - kFirstCachedSlot)];
}

// E_NOT_INITIALIZED marks a step that has not run, so a step returning that very status would run
// again on the next call. The result is stored after the step returns, without a lock, and the
// slot is not range-checked: callers must pass 3 to 18 and not start the same slot from two
// threads.
template <typename Step>
platform_status liAppBase::cached(int slot, Step step) {
  platform_status& entry = cache_[static_cast<size_t>(slot - kFirstCachedSlot)];
  if (entry == E_NOT_INITIALIZED) entry = step();
  return entry;
}

platform_status liAppBase::Initialize(const std::u16string* argument) {
  bool external_root = false;
  InstallCrashHandlers();
  platform_status status = CheckStartup();
  if (status != E_OK) return status;
  status = cached(4, [this] { return StartLogging(); });
  if (status != E_OK) return status;
  bool ran = false;
  // When the stored result is used, the lambda does not run and external_root keeps its initial
  // false. The ran flag reveals this, and the value is then rebuilt from own_root_. It matters
  // when an overridden CheckEnvironment, which is not cached, fails once and passes on a second
  // call: slot 8 then runs for the first time and still needs the right root.
  status = cached(5, [&] {
    ran = true;
    return SetupEnvironment(argument, external_root);
  });
  if (ran && status == E_OK) own_root_ = !external_root;
  if (!ran) external_root = !own_root_;
  if (status != E_OK) return status;
  status = CheckEnvironment();
  if (status != E_OK) return status;
  status = cached(7, [this] { return StartServiceManager(); });
  if (status != E_OK) return status;
  status = cached(8, [&] { return RegisterComponents(external_root); });
  if (status != E_OK) return status;
  status = cached(9, [this] { return RegisterAgentService(); });
  if (status != E_OK) return status;
  // Not cached: each Initialize that gets this far runs the set-up hooks and notifies the
  // publisher again.
  return RunSetupHooks();
}

// The statuses of the steps are ignored, so one failing step does not keep the rest from running.
// Clean-up hooks go first, while the event handler and the async core are still up. The slot table
// is not cleared: a later Initialize gets the stored results and does not start the cached steps
// again.
platform_status liAppBase::Shutdown() {
  RunCleanupHooks();
  CleanupHook1();
  CleanupHook2();
  CleanupHook3();
  CleanupHook4();
  StopEventHandler();
  StopAsyncCore();
  CleanupHook5();
  FinalCleanup();
  // No thread of the framework outlives its shut-down.
  label_reader_.join();
  return E_OK;
}

platform_status liAppBase::CheckStartup() { return E_OK; }

// The result is that of the async core alone, so slot 4 records whether the core started, whatever
// happened to logging.
platform_status liAppBase::StartLogging() {
  if (setting_is_t(kDefaultLoggingSetting)) configure_default_logging();
  return asyncore_start();
}

platform_status liAppBase::SetupEnvironment(const std::u16string* argument, bool& external_root) {
  // The status is held until the end: the agent home, the event handler and logging are set up
  // even when the installation failed, and only then does Initialize see the failure.
  const platform_status status = setup_installation(*this, argument, external_root);

  if (app_identity_kind() == 0) {
    const std::optional<std::string> home = get_env_string(kAgentHomeVariable);
    const std::optional<std::u16string> folder = wide_setting(kAgentHomeDefaultSetting);
    // A home that is already set is left alone, and the folder is created before the variable is
    // set, so the variable is not pointed at a folder that could not be made.
    if ((!home || home->empty()) && folder && !folder->empty() && create_folder_with_parents(*folder)) {
      set_env_string(kAgentHomeVariable, utf16_to_utf8(*folder));
    }
  }

  // The lambda captures nothing, so the handler does not depend on the lifetime of this object.
  stop_handler_ = create_event_handler([](int32_t kind, int64_t) { on_logging_config_event(kind); },
                                       kStopHandlerFlags, true);
  if (stop_handler_) activate_event_handler(stop_handler_);

  // The full logging set-up needs both identity kind 1 and a root of its own. Kind 1 with an
  // external root therefore lands here too and has logging deactivated, unless the keep setting is
  // "t".
  if (external_root || app_identity_kind() != 1) {
    if (!setting_is_t(kKeepLoggingSetting)) configure_logging_from_file(kLoggingDeactivate);
    return status;
  }
  configure_bootstrap_logging(stop_handler_, label_reader_);
  return status;
}

platform_status liAppBase::CheckEnvironment() { return E_OK; }

platform_status liAppBase::StartServiceManager() {
  std::u16string root = kDefaultServiceRegistryRoot;
  const std::optional<std::u16string> setting = wide_setting(kRegistryRootSetting);
  if (setting && !setting->empty() && *setting != u"default") root = *setting;
  // The transport is held only around svcm_initialize and released whether that succeeds or not;
  // when the transport itself fails there is nothing to release.
  platform_status status = init_message_transport("net");
  if (status == E_OK) {
    status = svcm_initialize(root);
    release_message_transport();
  }
  return status;
}

platform_status liAppBase::RegisterComponents(bool external_root) {
  // The manifest list of this application: the load point's manifest folder when it holds
  // a record (only for an installation of its own).
  auto set = std::make_shared<manifest_set>();
  const std::u16string load_point = bounded(rtl_get_loadpoint_w());
  const std::u16string manifests = path_join(load_point, u"manifests");
  if (!external_root && !load_point.empty() && path_exists(path_join(manifests, u".installed"))) {
    set->folders.push_back(manifests);
  }
  // Both members are filled even when no folder was found, so RunSetupHooks then still sends a
  // notification, with an empty set.
  publisher_ = std::make_shared<manifest_publisher>();
  published_ = std::move(set);
  return E_OK;
}

platform_status liAppBase::RegisterAgentService() {
  if (get_dlm_manager() == nullptr || get_service_manager() == nullptr) return E_ERROR;
  // A registration already held (a second start-up in the process) counts as done.
  auto done = [](platform_status status) { return status == E_ALREADY_EXISTS ? E_OK : status; };
  platform_status status = done(dlm_declare_module_service(u"OstraneAgent", u"OstraneAgent_Service"));
  if (status != E_OK) return status;
  service_registration registration;
  registration.id = kAgentServiceId;
  registration.name = u"OstraneAgent_Service";
  registration.class_id = kAgentServiceClassId;
  registration.extra_id = uuid16{};
  registration.flags = kAgentServiceFlags;
  // The locator keeps a bare pointer to this application, which must stay alive for as long as the
  // service manager may call it.
  registration.locator = [this](void* argument) { return locate_ostrane_agent(this, argument); };
  status = done(svcm_register_service(registration));
  if (status != E_OK) return status;
  // Unlike the two registrations above, this call and the next do not pass through done:
  // E_ALREADY_EXISTS from either one ends the start-up.
  status = svcm_set_version_traits(kAgentServiceId, {u"OstraneAgent", 0, 8});
  if (status != E_OK) return status;
  return svcm_allocate_instance(kAgentServiceId, u"", u"");
}

platform_status liAppBase::RunSetupHooks() {
  run_hooks(kSetupHookCategory, true);
  return NotifyManifestPublisher(publisher_.get(), published_.get());
}

platform_status liAppBase::RunCleanupHooks() {
  run_hooks(kCleanupHookCategory, false);
  return E_OK;
}

platform_status liAppBase::CleanupHook1() { return E_OK; }
platform_status liAppBase::CleanupHook2() { return E_OK; }
platform_status liAppBase::CleanupHook3() { return E_OK; }
platform_status liAppBase::CleanupHook4() { return E_OK; }

platform_status liAppBase::StopEventHandler() {
  // The handler is detached but not dropped, so stop_event_handler() still returns it after
  // Shutdown.
  if (stop_handler_) stop_handler_->detach();
  return E_OK;
}

platform_status liAppBase::StopAsyncCore() {
  asyncore_stop();
  return E_OK;
}

platform_status liAppBase::CleanupHook5() { return E_OK; }

platform_status liAppBase::InstallCrashHandlers() {
  install_crash_handlers();
  return E_OK;
}

void liAppBase::FinalCleanup() {}

platform_status liAppBase::NotifyManifestPublisher(manifest_publisher* publisher, const manifest_set* set) {
  // Missing pointers count as success because an application such as liAsyncTKApp publishes
  // nothing and leaves both null.
  if (publisher == nullptr || set == nullptr) return E_OK;
  return publisher->notify(*set);
}

platform_status liAppBase::LocateAgentFromApp(void*) { return E_MODULE_NOT_FOUND; }

// Initialize with a non-empty argument therefore ends with this status in slot 5, unless a derived
// class overrides the operation.
platform_status liAppBase::SetupFromLoadPoint(const std::u16string&, bool&) { return E_NOT_IMPLEMENTED; }

platform_status liAppBase::GetAppId(uuid16& id) {
  id = app_id_;
  return E_OK;
}

// ---------------------------------------------------------------------------------------
// liAsyncTKApp

platform_status liAsyncTKApp::RegisterComponents(bool) {
  // The base step is not called, so publisher_ and published_ stay null. The category is written
  // into the shared record before the record is registered.
  interface_class_record& record = name_service_class_record();
  record.category = kNameServiceCategory;
  return register_interface_class(record, kNameServiceClassFlags);
}

platform_status liAsyncTKApp::LocateAgentFromApp(void*) {
  const std::u16string& p = app_path_;
  // An application path registers the agent only when the agent's executable is there.
  if (p.empty() || !path_is_file(path_join(p, u"ostraneagent.exe"))) return E_MODULE_NOT_FOUND;
  // The entry comes before the announcement, so a path whose registration failed is not announced.
  // A repeated registration still goes on to announce it.
  platform_status status = register_agent_entry(p, p);
  // The same entry registered by an earlier start-up counts as registered.
  if (status == E_ALREADY_EXISTS) status = E_OK;
  if (status != E_OK) return status;
  return announce_agent_location(p);
}

// Until this is called the path is empty and LocateAgentFromApp answers E_MODULE_NOT_FOUND.
// app_path() returns the normalised form, which can differ from the text given.
void liAsyncTKApp::set_app_path(const std::u16string& path) { app_path_ = path_normalise(path); }

// ---------------------------------------------------------------------------------------

platform_status setup_installation(liAppBase& app, const std::u16string* argument, bool& external_root) {
  // The override takes over the whole job: nothing below runs for it, including the installation
  // into the module manager.
  if (argument != nullptr && !argument->empty()) return app.SetupFromLoadPoint(*argument, external_root);

  // A module path too long for the runtime's buffer counts as none, and the process image path is
  // tried instead.
  std::u16string location = bounded(rtl_get_module_path_w());
  if (location.empty()) location = get_process_image_path();
  if (location.empty()) return E_ERROR;
  location = path_normalise(location);

  bool installed = false;
  const std::optional<std::u16string> candidate = wide_setting(kModuleRootSetting);
  // A candidate that already holds an installation record is passed over and the plain set-up
  // below is used. For the others E_TRY_AGAIN from the platform tree moves on to the program
  // folder. E_NO_CHANGE is no error but does not count as installed: tree E_TRY_AGAIN, then folder
  // E_NO_CHANGE, leaves external_root untouched and falls through to the plain set-up.
  if (candidate && path_is_directory(*candidate) && !path_exists(path_join(*candidate, u"manifests/.installed"))) {
    platform_status status =
        setup_modules_platform_tree(app.app_id(), location, &*candidate, starts_with(location, *candidate));
    if (status == E_TRY_AGAIN) {
      status = setup_modules_program_folder(app.app_id(), location, &*candidate);
      if (status != E_OK && status != E_NO_CHANGE) return status;
    } else if (status != E_OK && status != E_NO_CHANGE) {
      return status;
    }
    if (status == E_OK) {
      external_root = true;
      installed = true;
    }
  }
  if (!installed) {
    platform_status status = setup_modules_platform_tree(app.app_id(), location, nullptr, false);
    if (status == E_TRY_AGAIN) status = setup_modules_program_folder(app.app_id(), location, nullptr);
    if (status != E_OK) return status;
  }

  if (get_dlm_manager() == nullptr) return E_INTERNAL_ERROR;
  uuid16 id{};
  // Read only now, because the set-up routines were handed app_id() by reference and may have
  // replaced the id; an earlier copy could install the application under the default one.
  app.GetAppId(id);
  return dlm_install_application(u"", id);
}

int app_identity_kind() {
  // The product identity is asked for on every call and goes before the setting. Only the
  // setting's answer is kept, 0 included, so changing the variable after the first look has no
  // effect until reset_app_identity_kind.
  const uuid16 identity = current_product_identity();
  if (identity == kAppIdentityKind1) return 1;
  if (identity == kAppIdentityKind2) return 2;
  identity_kind_record& record = identity_kind();
  std::lock_guard<std::mutex> guard(record.lock);
  if (!record.kind) {
    const std::optional<std::string> value = get_env_string(kIdentityKindSetting);
    record.kind = (value && *value == "1") ? 1 : (value && *value == "2") ? 2 : 0;
  }
  return *record.kind;
}

void reset_app_identity_kind() {
  identity_kind_record& record = identity_kind();
  std::lock_guard<std::mutex> guard(record.lock);
  record.kind.reset();
}

void on_logging_config_event(int32_t kind) {
  if (kind != kLoggingConfigEvent) return;
  std::string root;
  if (get_log_root_name(root) != E_OK) root.clear();
  // Avoids a doubled or leading slash: "logs" and "logs/" both give "logs/logging.cfg", and an
  // empty root gives the bare "logging.cfg".
  const auto in_root = [&root](const std::string& name) {
    if (root.empty() || root.back() == '/') return root + name;
    return root + "/" + name;
  };
  const std::string own = in_root(get_program_name() + "_logging.cfg");
  std::u16string wide_own;
  if (utf8_to_utf16_strict(own, wide_own) && path_is_file(wide_own)) {
    add_log_file_config(own);
  } else {
    // Passed on without checking that the file exists, unlike the program's own file.
    add_log_file_config(in_root("logging.cfg"));
  }
}

// The first choice stays: setting the same object again gives true, another object or null gives
// false. A default already made by get_current_app also counts as the choice, so call this before
// it. The object is not owned, and the caller must keep it alive.
bool set_current_app(liAppBase* app) {
  current_app_record& record = current_app();
  std::lock_guard<std::mutex> guard(record.lock);
  if (app == nullptr) return false;
  if (record.current == nullptr) record.current = app;
  return record.current == app;
}

// The default is made under the lock, so two threads cannot each create one. It comes back
// constructed only; Initialize is left to the caller.
liAppBase* get_current_app() {
  current_app_record& record = current_app();
  std::lock_guard<std::mutex> guard(record.lock);
  if (record.current == nullptr) {
    record.made_default = std::make_unique<liAppBase>();
    record.current = record.made_default.get();
  }
  return record.current;
}

// Pointers to the default object obtained earlier are dangling after this call. An application
// given to set_current_app is only forgotten, not destroyed.
void reset_current_app() {
  current_app_record& record = current_app();
  std::lock_guard<std::mutex> guard(record.lock);
  record.current = nullptr;
  record.made_default.reset();
}
