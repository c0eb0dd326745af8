// The fallback bootstrap against the simulated agent, run as a separate process: the port
// is published; every answer mode ends within the deadline with its result and nothing
// published on failure; the agent is started when nothing listens; the framework leaves
// no thread or descriptor behind. Also the name-service client's cache and its factory.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/bootstrap/agent_service_proxy.h"
#include "connect/bootstrap/fallback_bootstrap.h"
#include "connect/bootstrap/framework/event_bus.h"
#include "connect/bootstrap/name_service_client.h"
#include "connect/bootstrap/product_identity.h"
#include "connect/host_connect.h"
#include "connect/nms_client.h"
#include "framework_fixture.h"
#include "platform/end_signals.h"
#include "platform/program_location.h"
#include "sim/session/sim_process.h"
#include "toolkit/api/toolkit.h"

namespace {

using steady = std::chrono::steady_clock;

// Budget of the agent waits in these tests, and the slack allowed on top of it.
constexpr int kBudgetMs = 1500;
constexpr auto kSlack = std::chrono::seconds(8);

std::string published_port() {
  const char* value = std::getenv("OSTNMSPORT");
  return value ? value : "<unset>";
}

class FallbackBootstrap : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    install_layers();
    set_env("BRANTEL_AGENT_TIMEOUT_MS", std::to_string(kBudgetMs).c_str());
    socket_ = registry_dir_ + "/ostrane-agent.sock";
    app_dir_ = temp_.at("app");
    temp_.make_dir("app");
  }
  void TearDown() override {
    stop_spawned_agents();
    FrameworkTest::TearDown();
  }

  // The simulated agent, listening on the bootstrap's socket.
  std::unique_ptr<SimProcess> start_agent(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--watch-stdin", "--socket", socket_, "--log", "{dir}/events"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<SimProcess>(SIM_AGENT_EXE, args);
  }

  // Puts the agent executable (the simulated agent) into folder as "ostraneagent.exe".
  void install_agent_in(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(SIM_AGENT_EXE, folder + "/ostraneagent.exe");
  }

  static void stop_spawned_agents() {
    for (pid_t pid : spawned_agent_processes()) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    reap_spawned_agents();
  }

  bool discover() { return discover_name_server_port(std::u16string(app_dir_.begin(), app_dir_.end()).c_str()); }

  std::string socket_;
  std::string app_dir_;
};

TEST_F(FallbackBootstrap, EachAnswerModeEndsInTimeWithItsResult) {
  // Answers that come need little time, but a loaded machine may be slow: they get a long
  // budget. Failures that only the deadline ends get a short one.
  constexpr int kLong = 10000;
  constexpr int kShort = 1200;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int budget_ms;
    bool result;
    std::string published;
  };
  const std::vector<Case> cases = {
      {"port", {"--mode", "port", "--port", "1239"}, kLong, true, "1239"},
      {"intermediate reply", {"--mode", "intermediate", "--port", "4321"}, kLong, true, "4321"},
      {"slow within the deadline", {"--mode", "slow", "--delay-ms", "200", "--port", "2345"}, kLong, true, "2345"},
      {"slow beyond the deadline", {"--mode", "slow", "--delay-ms", "3000", "--port", "2345"}, kShort, true,
       "<unset>"},
      {"port above the range", {"--mode", "port", "--port", "70000"}, kLong, true, "<unset>"},
      {"port 0", {"--mode", "port", "--port", "0"}, kLong, true, "<unset>"},
      {"port -1", {"--mode", "port", "--port", "-1"}, kLong, true, "<unset>"},
      {"another message kind", {"--mode", "other-kind"}, kShort, true, "<unset>"},
      {"wrong message id", {"--mode", "wrong-id"}, kLong, true, "<unset>"},
      {"short body", {"--mode", "short-body"}, kLong, true, "<unset>"},
      {"bad header", {"--mode", "bad-header"}, kShort, true, "<unset>"},
      {"unmatched reply-to", {"--mode", "unmatched"}, kShort, true, "<unset>"},
      {"silence", {"--mode", "silent"}, kShort, true, "<unset>"},
      {"disconnect", {"--mode", "disconnect"}, kLong, true, "<unset>"},
      {"connect refused", {"--mode", "refuse"}, kLong, false, "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_framework_state();
    set_env("OSTNMSPORT", nullptr);
    set_env("BRANTEL_AGENT_TIMEOUT_MS", std::to_string(c.budget_ms).c_str());
    std::unique_ptr<SimProcess> agent = start_agent(c.args);
    const size_t threads = thread_count();
    const size_t descriptors = descriptor_count();
    const steady::time_point start = steady::now();
    EXPECT_EQ(discover(), c.result);
    EXPECT_LT(steady::now() - start, std::chrono::milliseconds(c.budget_ms) + kSlack);
    EXPECT_EQ(published_port(), c.published);
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_EQ(descriptor_count(), descriptors);
    EXPECT_FALSE(asyncore_running());
    agent->stop();
    const std::string events = agent->read("events");
    EXPECT_NE(events.find("connect source=brantel destination=OstraneAgent_Service"), std::string::npos) << events;
    if (c.result) {
      EXPECT_NE(events.find("request kind=1 id=4736 envelope=1 session=1 body=0"), std::string::npos) << events;
    } else {
      EXPECT_EQ(events.find("request"), std::string::npos) << events;
    }
  }
}

TEST_F(FallbackBootstrap, AFailedQueryLeavesAnEarlierPortAlone) {
  set_env("OSTNMSPORT", "2001");
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");
  std::unique_ptr<SimProcess> agent = start_agent({"--mode", "wrong-id"});
  EXPECT_TRUE(discover());
  EXPECT_EQ(published_port(), "2001");
}

TEST_F(FallbackBootstrap, StartsTheAgentFromTheUsersControlCenterFolderAndAgainOnTheSecondRun) {
  const std::string control_center = data_dir_ + "/Programs/OST/Ostrane/ControlCenter";
  install_agent_in(control_center);
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");  // starting a program may be slow under load
  set_env("BRANTEL_SIM_AGENT_PORT", "4321");
  set_env("BRANTEL_SIM_AGENT_LOG", temp_.at("events").c_str());
  set_env("BRANTEL_SIM_AGENT_IDLE_MS", "30000");

  EXPECT_TRUE(start_name_service());
  EXPECT_EQ(published_port(), "4321");
  ASSERT_EQ(spawned_agent_processes().size(), 1u);

  // The agent ends; the second run (cached start-up steps, the agent registered before)
  // starts it again.
  stop_spawned_agents();
  set_env("OSTNMSPORT", nullptr);
  set_env("BRANTEL_SIM_AGENT_PORT", "4322");
  const size_t threads = thread_count();
  EXPECT_TRUE(start_name_service(10000));
  EXPECT_EQ(published_port(), "4322");
  EXPECT_EQ(spawned_agent_processes().size(), 1u);
  EXPECT_EQ(settled_thread_count(threads), threads);
}

// The agent the bootstrap started keeps running for others; when it ends while the worker
// runs, the worker's next look at its signals reaps it: no zombie stays behind.
TEST_F(FallbackBootstrap, AStartedAgentThatEndsIsReaped) {
  ASSERT_TRUE(install_end_signals());
  install_agent_in(data_dir_ + "/Programs/OST/Ostrane/ControlCenter");
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");
  set_env("BRANTEL_SIM_AGENT_PORT", "4323");
  set_env("BRANTEL_SIM_AGENT_IDLE_MS", "100");
  ASSERT_TRUE(start_name_service());
  ASSERT_EQ(spawned_agent_processes().size(), 1u);
  const pid_t agent = spawned_agent_processes().front();
  // The request loop wakes when a child ends and serves the signals.
  const auto deadline = steady::now() + std::chrono::seconds(20);
  bool gone = false;
  while (!gone && steady::now() < deadline) {
    pollfd wake{child_signal_wake_fd(), POLLIN, 0};
    ::poll(&wake, 1, 100);
    serve_child_signal();
    gone = !std::filesystem::exists("/proc/" + std::to_string(agent));
  }
  EXPECT_TRUE(gone) << "the ended agent is left a zombie";
}

TEST_F(FallbackBootstrap, NoAgentAnywhereFailsWithinTheDeadline) {
  const steady::time_point start = steady::now();
  EXPECT_FALSE(discover());
  EXPECT_LT(steady::now() - start, std::chrono::milliseconds(kBudgetMs) + kSlack);
  EXPECT_EQ(published_port(), "<unset>");
  EXPECT_TRUE(spawned_agent_processes().empty());
  EXPECT_FALSE(asyncore_running());  // shut down after the failed interface
}

TEST_F(FallbackBootstrap, AnAgentThatNeverListensEndsAtTheDeadline) {
  // A program that starts and never opens the socket.
  temp_.write("app/ostraneagent.exe", "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(temp_.at("app/ostraneagent.exe"), std::filesystem::perms::owner_all);
  const steady::time_point start = steady::now();
  EXPECT_FALSE(discover());
  const auto elapsed = steady::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(kBudgetMs - 100));
  EXPECT_LT(elapsed, std::chrono::milliseconds(kBudgetMs) + kSlack);
  EXPECT_EQ(spawned_agent_processes().size(), 1u);
}

std::u16string no_image_path() { return std::u16string(); }

TEST_F(FallbackBootstrap, AFailingStartUpReturnsFalseWithoutShuttingDown) {
  set_process_image_path_source(no_image_path);
  EXPECT_FALSE(discover());
  set_process_image_path_source(nullptr);
  EXPECT_EQ(bootstrap_app().cached_result(5), E_ERROR);
  EXPECT_TRUE(asyncore_running());  // Shutdown did not run
  // The next run fails at once with the stored status.
  EXPECT_FALSE(discover());
  bootstrap_app().Shutdown();
  EXPECT_FALSE(asyncore_running());
}

TEST_F(FallbackBootstrap, APositivePortIsAskedForOnce) {
  std::unique_ptr<SimProcess> agent = start_agent({"--mode", "port", "--port", "1555"});
  select_app_identity(1);
  liAsyncTKApp& app = bootstrap_app();
  ASSERT_EQ(app.Initialize(nullptr), E_OK);
  framework_interface* object = nullptr;
  ASSERT_EQ(get_interface_by_id(kINameServiceId, kInterfaceWait, &object, steady::now() + std::chrono::seconds(5)),
            E_OK);
  auto* service = dynamic_cast<INameService*>(object);
  ASSERT_NE(service, nullptr);
  int32_t port = 0;
  EXPECT_EQ(service->GetNMSPort(port), E_OK);
  EXPECT_EQ(port, 1555);
  port = 0;
  EXPECT_EQ(service->GetNMSPort(port), E_OK);
  EXPECT_EQ(port, 1555);
  object->release();
  app.Shutdown();
  agent->stop();
  const std::string events = agent->read("events");
  EXPECT_EQ(events.find("request"), events.rfind("request")) << events;  // one request only
}

TEST(NameServiceFactory, MakesClientsOnlyForItsInterfaceAndIsOneSingleton) {
  interface_factory* factory = NameServiceClntFactory::get();
  interface_factory* again = NameServiceClntFactory::get();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory, again);
  const interface_id other{1, 2, 3};
  EXPECT_EQ(factory->create(other, 0), nullptr);
  framework_interface* client = factory->create(kINameServiceId, 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->origin(), factory);
  EXPECT_EQ(client->query_interface(other), nullptr);
  framework_interface* same = client->query_interface(kINameServiceId);
  EXPECT_EQ(same, client);
  same->release();
  EXPECT_EQ(dynamic_cast<NameServiceClient*>(client)->cached_port(), -1);
  factory->release();
  again->release();
  EXPECT_TRUE(NameServiceClntFactory::exists());  // the client still holds its origin
  client->release();
  EXPECT_FALSE(NameServiceClntFactory::exists());
}

// The name server on a port other than the default, known only to the agent: after the
// bootstrap the name-server client reaches it.
TEST_F(FallbackBootstrap, TheNameServerIsReachedOnThePortTheAgentTold) {
  SimProcess name_server(SIM_NAME_SERVER_EXE, {});
  ASSERT_GT(name_server.port(), 0);
  ASSERT_NE(name_server.port(), 1239);
  std::unique_ptr<SimProcess> agent = start_agent({"--mode", "port", "--port", std::to_string(name_server.port())});
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");
  EXPECT_TRUE(discover());
  EXPECT_EQ(published_port(), std::to_string(name_server.port()));
  nms_client* client = nms_client_new(nullptr);
  ASSERT_NE(client, nullptr);
  nms_error* error = nms_client_ping(client);
  EXPECT_EQ(error, nullptr);
  if (error != nullptr) nms_free_string(&error);
  nms_client_free(&client);
  nms_drop_pooled_connections();
}

// The worker's road end to end: no OSTNMSPORT, the name server on a port only the agent
// knows. The first search fails, the bootstrap asks the agent, and the second search
// reaches the name server (which holds no session, so the connect reports not found).
TEST_F(FallbackBootstrap, TheConnectionRoadSearchesAgainOnThePortTheAgentTold) {
  SimProcess name_server(SIM_NAME_SERVER_EXE, {"--counters", "{dir}/counters"});
  ASSERT_GT(name_server.port(), 0);
  ASSERT_NE(name_server.port(), 1239);
  std::unique_ptr<SimProcess> agent = start_agent({"--mode", "port", "--port", std::to_string(name_server.port())});
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");
  tk_boolean random_choice = 1;
  peer_handle handle{};
  EXPECT_EQ(TkHostConnect("", "", "", "", 0, 60, &random_choice, &handle), TK_E_NOT_FOUND);
  EXPECT_EQ(published_port(), std::to_string(name_server.port()));
  EXPECT_GE(name_server.counter("query"), 1);
  agent->stop();
  EXPECT_NE(agent->read("events").find("request kind=1 id=4736"), std::string::npos);
}

// The road's bootstrap waits for the agent no longer than the caller's connect time-out
// leaves, even when the agent budget allows more.
TEST_F(FallbackBootstrap, TheRoadCutsTheAgentsWaitToTheCallersTimeOut) {
  std::unique_ptr<SimProcess> agent = start_agent({"--mode", "silent"});
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "30000");
  set_env("OSTNMSPORT", "1");  // no name server: the first search fails at once
  tk_boolean random_choice = 1;
  peer_handle handle{};
  const steady::time_point start = steady::now();
  EXPECT_EQ(TkHostConnect("", "", "", "", 0, 1, &random_choice, &handle), TK_E_NOT_FOUND);
  EXPECT_LT(steady::now() - start, std::chrono::seconds(1) + kSlack);
  agent->stop();
  EXPECT_NE(agent->read("events").find("request kind=1 id=4736"), std::string::npos);
}

// Without HOME and XDG_DATA_HOME the user's data folder is unknown: the road hands the
// bootstrap no folder rather than one made from the bare "/Programs/OST/..." tail.
TEST_F(FallbackBootstrap, TheRoadHandsNoAgentFolderWhenTheUsersDataFolderIsUnknown) {
  set_env("XDG_DATA_HOME", nullptr);
  set_env("HOME", nullptr);
  set_env("OSTNMSPORT", "1");
  tk_boolean random_choice = 1;
  peer_handle handle{};
  EXPECT_EQ(TkHostConnect("", "", "", "", 0, 5, &random_choice, &handle), TK_E_NOT_FOUND);
  EXPECT_EQ(bootstrap_app().app_path(), u"");
}

}  // namespace
