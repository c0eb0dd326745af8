// The application start-up sequence: step order, the cache of step results, the own-root
// flag, the shut-down order, the environment and logging set-up, the service manager and
// the agent service, the application's own registration of the agent, the current
// application, and the crash paths.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/bootstrap/app_base.h"
#include "connect/bootstrap/framework/crash_handlers.h"
#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/event_bus.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/framework/logging_config.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/framework/service_registry.h"
#include "connect/bootstrap/name_service_client.h"
#include "connect/bootstrap/product_identity.h"
#include "framework_fixture.h"
#include "platform/program_location.h"
#include "platform/runtime_folders.h"

namespace {

// An application whose steps only record that they ran and answer what the test says.
class RecordingApp : public liAsyncTKApp {
 public:
  // Names of the steps in the order they ran. Tests clear it between two calls of Initialize so
  // that the second list holds that call alone.
  std::vector<std::string> calls;
  // Result per step name. A name without an entry answers E_OK, so a test lists the failing steps
  // and nothing else.
  std::map<std::string, platform_status> answers;
  bool report_external_root = false;

  // Records the name before looking up the answer, so a step told to fail still appears in calls.
  // That lets a test tell a step that ran and failed from one that was skipped.
  platform_status step(const std::string& name) {
    calls.push_back(name);
    auto it = answers.find(name);
    return it == answers.end() ? E_OK : it->second;
  }
  platform_status CheckStartup() override { return step("CheckStartup"); }
  platform_status StartLogging() override { return step("StartLogging"); }
  // Sets external_root even when the answer is a failure. The own-root test relies on this: it
  // shows that Initialize ignores the reported value when the step fails.
  platform_status SetupEnvironment(const std::u16string*, bool& external_root) override {
    external_root = report_external_root;
    return step("SetupEnvironment");
  }
  platform_status CheckEnvironment() override { return step("CheckEnvironment"); }
  platform_status StartServiceManager() override { return step("StartServiceManager"); }
  // The argument is folded into the recorded name, so comparing the list of calls also checks
  // which root flag Initialize handed on.
  platform_status RegisterComponents(bool external_root) override {
    return step(external_root ? "RegisterComponents(external)" : "RegisterComponents");
  }
  platform_status RegisterAgentService() override { return step("RegisterAgentService"); }
  platform_status RunSetupHooks() override { return step("RunSetupHooks"); }
  platform_status RunCleanupHooks() override { return step("RunCleanupHooks"); }
  platform_status CleanupHook1() override { return step("CleanupHook1"); }
  platform_status CleanupHook2() override { return step("CleanupHook2"); }
  platform_status CleanupHook3() override { return step("CleanupHook3"); }
  platform_status CleanupHook4() override { return step("CleanupHook4"); }
  platform_status StopEventHandler() override { return step("StopEventHandler"); }
  platform_status StopAsyncCore() override { return step("StopAsyncCore"); }
  platform_status CleanupHook5() override { return step("CleanupHook5"); }
  platform_status InstallCrashHandlers() override { return step("InstallCrashHandlers"); }
  // Returns nothing, so an answer set for this step would have no effect; only the call is
  // recorded.
  void FinalCleanup() override { step("FinalCleanup"); }
};

using Steps = std::vector<std::string>;

class StartupSequence : public FrameworkTest {};

// Nine steps run the first time and four the second. The difference of five is the cached ones:
// StartLogging, SetupEnvironment, StartServiceManager, RegisterComponents and
// RegisterAgentService.
TEST_F(StartupSequence, StepsRunInOrderAndCachedStepsRunOnce) {
  RecordingApp app;
  EXPECT_EQ(app.Initialize(nullptr), E_OK);
  EXPECT_EQ(app.calls, (Steps{"InstallCrashHandlers", "CheckStartup", "StartLogging", "SetupEnvironment",
                              "CheckEnvironment", "StartServiceManager", "RegisterComponents",
                              "RegisterAgentService", "RunSetupHooks"}));
  app.calls.clear();
  EXPECT_EQ(app.Initialize(nullptr), E_OK);
  // The two checks, the crash handlers and the set-up hooks run on each call, so their overrides
  // must cope with being repeated in one process.
  EXPECT_EQ(app.calls, (Steps{"InstallCrashHandlers", "CheckStartup", "CheckEnvironment", "RunSetupHooks"}));
  EXPECT_EQ(app.cached_result(5), E_OK);
  EXPECT_EQ(app.cached_result(16), E_NOT_INITIALIZED);  // not a step Initialize caches
}

TEST_F(StartupSequence, AFailedCachedStepFailsAgainWithoutRunning) {
  RecordingApp app;
  app.answers["StartServiceManager"] = E_INIT_FAILED;
  EXPECT_EQ(app.Initialize(nullptr), E_INIT_FAILED);
  // The failing step is the last one recorded: nothing after it in the sequence is started.
  EXPECT_EQ(app.calls.back(), "StartServiceManager");
  app.calls.clear();
  app.answers.erase("StartServiceManager");  // it would succeed now, but it never runs again
  EXPECT_EQ(app.Initialize(nullptr), E_INIT_FAILED);
  // StartLogging and SetupEnvironment are missing because their cached success lets the sequence
  // pass. StartServiceManager is missing because its cached failure ends it, and so RunSetupHooks
  // is not reached.
  EXPECT_EQ(app.calls, (Steps{"InstallCrashHandlers", "CheckStartup", "CheckEnvironment"}));
}

// Counterpart of the cached failure: once the cause is gone, an uncached step lets the next
// Initialize go through.
TEST_F(StartupSequence, AFailingUncachedStepEndsTheSequenceEachTime) {
  RecordingApp app;
  app.answers["CheckStartup"] = E_ERROR;
  EXPECT_EQ(app.Initialize(nullptr), E_ERROR);
  EXPECT_EQ(app.calls, (Steps{"InstallCrashHandlers", "CheckStartup"}));
  app.answers.erase("CheckStartup");
  app.calls.clear();
  EXPECT_EQ(app.Initialize(nullptr), E_OK);
  // All nine steps run because the first attempt stopped at CheckStartup, before any cached step
  // had left a result.
  EXPECT_EQ(app.calls.size(), 9u);
}

// The flag is true before Initialize and turns false when the environment step succeeds and
// reports an external root. RegisterComponents gets the new value in the same run.
TEST_F(StartupSequence, OwnRootFlagFollowsTheEnvironmentStep) {
  RecordingApp app;
  EXPECT_TRUE(app.own_root());
  app.report_external_root = true;
  EXPECT_EQ(app.Initialize(nullptr), E_OK);
  EXPECT_FALSE(app.own_root());
  EXPECT_NE(std::find(app.calls.begin(), app.calls.end(), "RegisterComponents(external)"), app.calls.end());

  // A failed environment step leaves the flag as it was.
  RecordingApp failing;
  // The step reports an external root and fails at once, so own_root() would turn false here if
  // the value were taken over before the result was checked.
  failing.report_external_root = true;
  failing.answers["SetupEnvironment"] = E_ERROR;
  EXPECT_EQ(failing.Initialize(nullptr), E_ERROR);
  EXPECT_TRUE(failing.own_root());
}

// Shutdown is called here without Initialize, so the clean-up order does not depend on a start
// having happened. The first step fails, yet the other eight follow and the result stays E_OK.
TEST_F(StartupSequence, ShutdownRunsTheCleanUpStepsInOrder) {
  RecordingApp app;
  app.answers["RunCleanupHooks"] = E_ERROR;  // results are ignored
  EXPECT_EQ(app.Shutdown(), E_OK);
  EXPECT_EQ(app.calls, (Steps{"RunCleanupHooks", "CleanupHook1", "CleanupHook2", "CleanupHook3", "CleanupHook4",
                              "StopEventHandler", "StopAsyncCore", "CleanupHook5", "FinalCleanup"}));
}

// Any non-null argument ends the start with E_NOT_IMPLEMENTED; callers pass nullptr for a normal
// start.
TEST_F(StartupSequence, AnArgumentIsNotImplementedInBothClasses) {
  const std::u16string argument = u"somewhere";
  liAppBase base;
  liAsyncTKApp async_app;
  EXPECT_EQ(base.Initialize(&argument), E_NOT_IMPLEMENTED);
  EXPECT_EQ(async_app.Initialize(&argument), E_NOT_IMPLEMENTED);
  // The failure is cached: an empty argument later changes nothing.
  EXPECT_EQ(async_app.Initialize(nullptr), E_NOT_IMPLEMENTED);
  // Shutdown is called after a failed start as well, since the steps ahead of the failure have
  // already run.
  base.Shutdown();
  async_app.Shutdown();
}

// Uses the real steps instead of RecordingApp, so it checks what they leave behind in the process
// and that Shutdown takes the threads down again.
TEST_F(StartupSequence, FullStartUpOfTheBootstrapApplication) {
  select_app_identity(1);
  liAsyncTKApp app;
  // Must be read before Initialize: the count after Shutdown is compared with it, and threads
  // started by the application would otherwise be part of the baseline.
  const size_t threads_before = thread_count();
  ASSERT_EQ(app.Initialize(nullptr), E_OK);
  // The installation set-up rooted a module manager, the service manager runs under the
  // default registry root, the name-service class and the agent service are registered.
  ASSERT_NE(get_dlm_manager(), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(get_service_manager(), nullptr);
  EXPECT_EQ(get_service_manager()->registry_root(), u"OST\\Ostrane\\Platform");
  EXPECT_EQ(list_interfaces_in_category("/Core/NameService"), (std::vector<interface_id>{kINameServiceId}));
  EXPECT_TRUE(app.own_root());
  EXPECT_TRUE(asyncore_running());
  app.Shutdown();
  EXPECT_FALSE(asyncore_running());
  EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  EXPECT_FALSE(app.stop_event_handler()->is_attached());
}

// Covers the other outcome of the environment step with the real implementation: the root comes
// from BRANTEL_MODULE_ROOT and not from the folder of the program.
TEST_F(StartupSequence, ACandidateModuleRootMakesTheRootExternal) {
  // The program lies in an ordinary folder; the candidate root has no record of its own.
  temp_.write("bin/prog", "");
  temp_.make_dir("root");
  // Both the program path and the candidate root must be in place before Initialize, because the
  // environment step works out the root from them and its result is cached.
  rtl_set_module_path_w(temp_.wide_at("bin/prog"));
  set_env("BRANTEL_MODULE_ROOT", temp_.at("root").c_str());
  select_app_identity(1);
  liAsyncTKApp app;
  ASSERT_EQ(app.Initialize(nullptr), E_OK);
  EXPECT_FALSE(app.own_root());
  ASSERT_NE(get_dlm_manager(), nullptr);
  // The module manager is rooted at the candidate folder, not at bin, where the program lies.
  EXPECT_EQ(get_dlm_manager()->root(), temp_.wide_at("root"));
  // Outside its own installation the bootstrap keeps logging off.
  EXPECT_FALSE(logging_snapshot().active);
  EXPECT_TRUE(logging_snapshot().log_dir.empty());
  app.Shutdown();
}

// Unlike liAsyncTKApp, the base class leaves the name-service category empty after a complete
// start and has a publisher that counts the notifications.
TEST_F(StartupSequence, TheBaseApplicationPublishesItsManifestsToThePublisher) {
  liAppBase app;
  ASSERT_EQ(app.Initialize(nullptr), E_OK);
  ASSERT_NE(app.publisher(), nullptr);
  EXPECT_EQ(app.publisher()->notifications(), 1u);
  EXPECT_TRUE(list_interfaces_in_category("/Core/NameService").empty());
  // The second Initialize takes the component registration from the cache, so the count rises by
  // one, from 1 to 2, through the uncached hooks alone.
  EXPECT_EQ(app.Initialize(nullptr), E_OK);  // the set-up hooks notify again
  EXPECT_EQ(app.publisher()->notifications(), 2u);
  app.Shutdown();
}

// ---------------------------------------------------------------------------------------
// Environment and logging.

class EnvironmentStep : public FrameworkTest {
 protected:
  // These tests call SetupEnvironment directly and skip the rest of Initialize, so the fixture
  // starts the async core itself. The base set-up comes first, and TearDown undoes the two in
  // reverse order.
  void SetUp() override {
    FrameworkTest::SetUp();
    asyncore_start();
  }
  void TearDown() override {
    asyncore_stop();
    FrameworkTest::TearDown();
  }
  // Initialized when the fixture object is constructed, which is before SetUp runs. The tests
  // build the name of the program's own configuration file from it.
  std::string program_ = get_program_name();
};

TEST_F(EnvironmentStep, LoggingConfigurationPrecedenceForTheBootstrapIdentity) {
  struct Case {
    bool own_file;
    bool common_file;
    std::string expected;  // "" for the built-in default
  };
  // The program's own file wins over the common one when both exist, the common one is used when
  // it is alone, and without either the built-in default applies.
  const std::vector<Case> cases = {
      {true, true, program_ + "_logging.cfg"},
      {false, true, "logging.cfg"},
      {false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Removes the files of the previous round. Without this the second case would still find the
    // program's own file from the first and pick the wrong configuration.
    std::filesystem::remove_all(log_dir_);
    if (c.own_file) temp_.write("logs/" + program_ + "_logging.cfg", "x");
    if (c.common_file) temp_.write("logs/logging.cfg", "x");
    // The logging record is shared by the whole process, so it is reset each round; otherwise
    // configurations of an earlier case would show up in this snapshot.
    reset_logging();
    select_app_identity(1);
    liAsyncTKApp app;
    bool external = false;
    EXPECT_EQ(app.SetupEnvironment(nullptr, external), E_OK);
    EXPECT_FALSE(external);
    const logging_record record = logging_snapshot();
    EXPECT_EQ(record.log_dir, log_dir_);
    EXPECT_EQ(record.traceback_name, program_);
    EXPECT_EQ(record.traceback_flag, 1);
    EXPECT_EQ(record.default_level, 0);
    EXPECT_EQ(record.manager_flag, 1);
    // With the built-in default the traceback folder is the log folder as it stands; with a
    // configuration file it carries a trailing slash. Code that joins file names to it has to
    // handle both forms.
    if (c.expected.empty()) {
      EXPECT_EQ(record.default_configurations, 1);
      EXPECT_TRUE(record.configurations.empty());
      EXPECT_EQ(record.traceback_dir, log_dir_);
    } else {
      EXPECT_EQ(record.configurations, (std::vector<std::string>{log_dir_ + "/" + c.expected}));
      EXPECT_EQ(record.traceback_dir, log_dir_ + "/");
    }
    // Kind 1 leaves the agent home unpublished; the test for kind zero below shows the opposite
    // case.
    EXPECT_EQ(std::getenv("OSTRANE_AGENT_HOME"), nullptr);
    app.Shutdown();
  }
}

// A setting that is present but empty does not mean the current folder: the log folder is placed
// under the user's data folder and created if needed. The recorded path ends in a slash, so the
// check appends one to the expected name.
TEST_F(EnvironmentStep, EmptyLogDirSettingMeansTheUsersDataFolder) {
  set_env("OST_LOG_DIR", "");
  select_app_identity(1);
  liAsyncTKApp app;
  bool external = false;
  app.SetupEnvironment(nullptr, external);
  const std::string expected = data_dir_ + "/OST/Ostrane/Logs";
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(logging_snapshot().log_dir, expected + "/");
  app.Shutdown();
}

TEST_F(EnvironmentStep, OtherIdentitiesSwitchLoggingOffUnlessKept) {
  // The cast gives both list elements the type const char*. With a bare nullptr the types would
  // differ and the loop's list could not be deduced.
  for (const char* keep : {static_cast<const char*>(nullptr), "t"}) {
    SCOPED_TRACE(keep ? keep : "unset");
    set_env("BRANTEL_KEEP_LOGGING", keep);
    reset_logging();
    select_app_identity(2);
    liAsyncTKApp app;
    bool external = false;
    app.SetupEnvironment(nullptr, external);
    const logging_record record = logging_snapshot();
    // Unset gives inactive and "t" gives active. Either way the log folder stays empty, so keeping
    // logging on leaves it as it was rather than configuring it.
    EXPECT_EQ(record.active, keep != nullptr);  // "t" keeps it on
    EXPECT_TRUE(record.log_dir.empty());  // the bootstrap's logging set-up did not run
    app.Shutdown();
  }
}

TEST_F(EnvironmentStep, IdentityKindZeroPublishesTheAgentHome) {
  // Leaves no identity selected, which gives kind zero. The setting for the default agent home is
  // then published as OSTRANE_AGENT_HOME and the folder is created.
  reset_product_identity();
  set_env("BRANTEL_AGENT_HOME_DEFAULT", temp_.at("home/agent").c_str());
  liAsyncTKApp app;
  bool external = false;
  app.SetupEnvironment(nullptr, external);
  // Has to stop the test when the variable is missing, because building a std::string from a null
  // pointer on the next line is undefined.
  ASSERT_NE(std::getenv("OSTRANE_AGENT_HOME"), nullptr);
  EXPECT_EQ(std::string(std::getenv("OSTRANE_AGENT_HOME")), temp_.at("home/agent"));
  EXPECT_TRUE(std::filesystem::is_directory(temp_.at("home/agent")));
  app.Shutdown();
}

TEST_F(EnvironmentStep, LoggingEventPicksTheProgramsOwnConfigurationFirst) {
  temp_.write("logs/logging.cfg", "x");
  configure_logging_from_file(log_dir_ + "/logging.cfg");  // makes logs/ the logging root
  on_logging_config_event(16);  // other kinds are ignored
  EXPECT_TRUE(logging_snapshot().added_file_configs.empty());
  // Only logging.cfg exists at this point, so the first event adds it. The program's own file is
  // written afterwards and the second event adds that one, which shows that the choice is made
  // anew per event.
  on_logging_config_event(kLoggingConfigEvent);
  temp_.write("logs/" + program_ + "_logging.cfg", "x");
  on_logging_config_event(kLoggingConfigEvent);
  EXPECT_EQ(logging_snapshot().added_file_configs,
            (std::vector<std::string>{log_dir_ + "/logging.cfg", log_dir_ + "/" + program_ + "_logging.cfg"}));
}

// The environment step only queues the event. The added configuration is therefore checked after
// the async core has been stopped, which drains the queue and makes the result independent of
// timing.
TEST_F(EnvironmentStep, TheEnvironmentStepPostsTheLoggingEventToItsHandler) {
  temp_.write("logs/logging.cfg", "x");
  select_app_identity(1);
  liAsyncTKApp app;
  bool external = false;
  app.SetupEnvironment(nullptr, external);
  asyncore_stop();  // runs what was queued
  EXPECT_EQ(logging_snapshot().added_file_configs, (std::vector<std::string>{log_dir_ + "/logging.cfg"}));
  // Started again so that Shutdown and the fixture's TearDown meet a running core, as in the other
  // tests.
  asyncore_start();
  app.Shutdown();
}

// ---------------------------------------------------------------------------------------
// Service manager, agent service, the application's own registration.

class ServiceSteps : public FrameworkTest {};

// Unset, empty and "default" all give the built-in root; any other text is taken as the root
// unchanged.
TEST_F(ServiceSteps, RegistryRootComesFromTheSettingUnlessDefault) {
  const std::vector<std::pair<const char*, std::u16string>> cases = {
      {nullptr, u"OST\\Ostrane\\Platform"},
      {"", u"OST\\Ostrane\\Platform"},
      {"default", u"OST\\Ostrane\\Platform"},
      {"Own\\Root", u"Own\\Root"},
  };
  for (const auto& [value, expected] : cases) {
    set_env("BRANTEL_SERVICE_REGISTRY_ROOT", value);
    // Drops the manager of the previous round, so that StartServiceManager builds one from the
    // setting just made.
    reset_service_manager();
    liAppBase app;
    EXPECT_EQ(app.StartServiceManager(), E_OK);
    ASSERT_NE(get_service_manager(), nullptr);
    EXPECT_EQ(get_service_manager()->registry_root(), expected);
    // Starting the manager must leave no reference to the message transport held.
    EXPECT_EQ(message_transport_refs(), 0);
  }
}

TEST_F(ServiceSteps, AgentServiceRegistration) {
  liAppBase app;
  // Registration needs both the module manager and the service manager. Without them it fails
  // cleanly with E_ERROR, and the same application can try again once they exist.
  EXPECT_EQ(app.RegisterAgentService(), E_ERROR);  // no managers yet
  ASSERT_TRUE(create_dlm_manager(temp_.wide(), u"", 0));
  ASSERT_EQ(svcm_initialize(u"OST\\Ostrane\\Platform"), E_OK);
  EXPECT_EQ(app.RegisterAgentService(), E_OK);
  const std::optional<service_registration> registration = svcm_find_service(kAgentServiceId);
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->name, u"OstraneAgent_Service");
  EXPECT_EQ(registration->class_id, kAgentServiceClassId);
  EXPECT_EQ(registration->extra_id, uuid16{});
  EXPECT_EQ(registration->flags, 0x10003u);
  // The service has no load point; a locator is registered instead, so its place is found when it
  // is asked for.
  EXPECT_TRUE(registration->load_point.empty());
  EXPECT_TRUE(registration->locator);
  const std::optional<service_version_traits> traits = svcm_version_traits(kAgentServiceId);
  ASSERT_TRUE(traits.has_value());
  EXPECT_EQ(traits->module, u"OstraneAgent");
  EXPECT_EQ(traits->value16, 0);
  EXPECT_EQ(traits->value, 8);
  EXPECT_EQ(svcm_instance_count(kAgentServiceId), 1u);
  EXPECT_EQ(dlm_module_services(u"OstraneAgent"), (std::vector<std::u16string>{u"OstraneAgent_Service"}));
  // A second application in the same process registers again: what is held counts.
  liAppBase second;
  // The second registration succeeds and adds an instance rather than being refused as a
  // duplicate, so the count goes from 1 to 2.
  EXPECT_EQ(second.RegisterAgentService(), E_OK);
  EXPECT_EQ(svcm_instance_count(kAgentServiceId), 2u);
}

// Walks through the conditions one at a time: the base class, no application path, an empty
// folder, a folder bearing the executable's name, and finally a regular file. Only the last
// registers the agent.
TEST_F(ServiceSteps, ApplicationPathRegistersTheAgentOnlyWithItsExecutable) {
  ASSERT_TRUE(create_dlm_manager(temp_.wide(), u"", 0));
  ASSERT_EQ(svcm_initialize(u"root"), E_OK);
  liAppBase base;
  EXPECT_EQ(base.LocateAgentFromApp(nullptr), E_MODULE_NOT_FOUND);

  liAsyncTKApp app;
  EXPECT_EQ(app.LocateAgentFromApp(nullptr), E_MODULE_NOT_FOUND);  // no path
  temp_.make_dir("app");
  app.set_app_path(temp_.wide_at("app"));
  EXPECT_EQ(app.LocateAgentFromApp(nullptr), E_MODULE_NOT_FOUND);  // no executable there
  // A failed attempt must leave no module entry behind, or a later lookup would find an agent that
  // is not there.
  EXPECT_TRUE(get_dlm_manager()->module_entries().empty());
  temp_.make_dir("app/ostraneagent.exe");
  EXPECT_EQ(app.LocateAgentFromApp(nullptr), E_MODULE_NOT_FOUND);  // a folder is no executable
  // Clears the name so that a regular file can be written under it next.
  std::filesystem::remove(temp_.at("app/ostraneagent.exe"));

  temp_.write("app/ostraneagent.exe", "");
  EXPECT_EQ(app.LocateAgentFromApp(nullptr), E_OK);
  const std::vector<module_entry_record> entries = get_dlm_manager()->module_entries();
  // Guards the access to entries[0] below.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (module_entry_record{u"OstraneAgent", u"executable", u"ostraneagent", temp_.wide_at("app"),
                                             temp_.wide_at("app")}));
  EXPECT_EQ(get_service_manager()->service_location(kAgentServiceId), temp_.wide_at("app"));
  // Registered again (a second bootstrap in the process): still found.
  EXPECT_EQ(app.LocateAgentFromApp(nullptr), E_OK);
  // Repeating the registration finds the existing entry and adds no second one.
  EXPECT_EQ(get_dlm_manager()->module_entries().size(), 1u);
}

// A set-up hook that records what ran.
std::vector<std::string> g_hook_calls;
// What check() answers: 0 lets the set-up or clean-up call follow, 1 makes the runner skip it. It
// is global because the hook objects are made by a factory and the test has no handle on them.
int32_t g_hook_check = 0;

// Each method appends its name to g_hook_calls, so one list shows both which calls were made and
// that check came first.
class RecordingHook : public app_hook_interface {
 public:
  framework_interface* query_interface(const interface_id&) override { return nullptr; }
  int32_t check() override {
    g_hook_calls.push_back("check");
    return g_hook_check;
  }
  int32_t setup() override {
    g_hook_calls.push_back("setup");
    return 0;
  }
  int32_t cleanup() override {
    g_hook_calls.push_back("cleanup");
    return 0;
  }
};

class HookFactory : public interface_factory {
 public:
  // Ignores the requested id and makes a new object per call, so nothing a hook should remember
  // may live in the object.
  framework_interface* create(const interface_id&, size_t) override { return new RecordingHook(); }
};

interface_factory* hook_factory() { return new HookFactory(); }

TEST_F(ServiceSteps, SetUpAndCleanUpHooksRunWhenTheirCheckPasses) {
  // Two different ids, so that the set-up and the clean-up hook are separate registrations under
  // their own categories.
  const interface_id setup_id{1}, cleanup_id{2};
  ASSERT_EQ(register_interface_class({setup_id, hook_factory, kSetupHookCategory}, 0), E_OK);
  ASSERT_EQ(register_interface_class({cleanup_id, hook_factory, kCleanupHookCategory}, 0), E_OK);
  liAppBase app;
  // The globals outlive a test, so they are set before use and not assumed to be empty.
  g_hook_calls.clear();
  g_hook_check = 0;
  EXPECT_EQ(app.RunSetupHooks(), E_OK);
  EXPECT_EQ(app.RunCleanupHooks(), E_OK);
  // One hook per category: RunSetupHooks calls check and setup, and RunCleanupHooks calls check
  // and cleanup, without touching the other category.
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"check", "setup", "check", "cleanup"}));
  g_hook_calls.clear();
  g_hook_check = 1;
  app.RunSetupHooks();
  EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"check"}));
}

// ---------------------------------------------------------------------------------------
// Current application and identity kind.

class CurrentApp : public FrameworkTest {};

// set_current_app succeeds for the first application and for the same one again, and refuses a
// different one without replacing the first.
TEST_F(CurrentApp, TheFirstChoiceHolds) {
  liAsyncTKApp first, second;
  EXPECT_TRUE(set_current_app(&first));
  EXPECT_FALSE(set_current_app(&second));
  EXPECT_TRUE(set_current_app(&first));
  EXPECT_EQ(get_current_app(), &first);

  reset_current_app();
  // With nothing chosen, asking for the current application creates a default one. That counts as
  // the first choice, so a later set_current_app is refused; an application must be set before
  // anything asks for it.
  liAppBase* made = get_current_app();
  ASSERT_NE(made, nullptr);
  uuid16 id{};
  made->GetAppId(id);
  EXPECT_EQ(id, kDefaultAppId);
  EXPECT_FALSE(set_current_app(&first));
  EXPECT_EQ(get_current_app(), made);
}

// A non-zero identity decides the kind directly. With identity 0 the kind comes from the setting,
// read once: "2" stays in force after the setting changes to "1", until reset_app_identity_kind().
TEST_F(CurrentApp, IdentityKindFromTheIdentityOrTheSettingOnce) {
  select_app_identity(1);
  EXPECT_EQ(app_identity_kind(), 1);
  select_app_identity(2);
  EXPECT_EQ(app_identity_kind(), 2);
  select_app_identity(0);
  set_env("BRANTEL_APP_IDENTITY_KIND", "2");
  EXPECT_EQ(app_identity_kind(), 2);
  set_env("BRANTEL_APP_IDENTITY_KIND", "1");
  EXPECT_EQ(app_identity_kind(), 2);  // taken once, then kept
  reset_app_identity_kind();
  set_env("BRANTEL_APP_IDENTITY_KIND", "other");
  // A text that is not a known kind counts as 0 instead of failing.
  EXPECT_EQ(app_identity_kind(), 0);
}

// ---------------------------------------------------------------------------------------
// Crash paths: each ends the process with exit code 3 and says why on standard error.

// Recurses until the stack runs out; the use of the result after the call keeps the
// compiler from turning it into a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int overflow_stack(int depth) {
  // Volatile, so the writes and reads of the block are kept and each level uses up at least 4096
  // bytes of stack.
  volatile char block[4096];
  block[0] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + block[0];
}
#pragma GCC diagnostic pop

TEST(CrashHandlers, EveryCrashPathEndsWithExitCodeThree) {
  // In this style googletest runs the statement in a freshly started process, so threads and
  // signal handlers of earlier tests do not reach it. The exit code is compared and the text is
  // matched as a pattern against standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(3), "Fatal signal 11");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        raise(SIGFPE);
      },
      ::testing::ExitedWithCode(3), "Fatal signal 8");
  // abort() reaches the crash operation once; the handler never aborts again.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        std::abort();
      },
      ::testing::ExitedWithCode(3), "Abort called: program requested explicit termination");
  // An exception nobody caught, on another thread: no resume, exit code 3.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        std::thread([] { throw std::runtime_error("lost"); }).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "Non-handled C\\+\\+ exception in a secondary thread \\(globalExceptionFilter, liappbase:128\\)");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// When the stack is exhausted a handler has no room to run on it, so this passes only if the
// signal is delivered on a stack of its own. Builds with the address or thread sanitizer leave the
// test out.
TEST(CrashHandlers, StackOverflowIsHandledOnTheAlternateStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_handlers();
        overflow_stack(0);
      },
      ::testing::ExitedWithCode(3), "Fatal signal 11");
}
#endif

}  // namespace
