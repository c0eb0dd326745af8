// The fallback bootstrap and the process's end: an end signal that arrives while the
// bootstrap waits for the agent (its start, its connect, its answer) ends the bootstrap
// within about a second with failure, its framework shut down (no thread left), and the
// agent it started ended and reaped, while an agent it found running is left alone. Each
// case runs in a child process of its own that receives the signal. Also: a small budget
// from the caller bounds every wait, whatever the agent budget allows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/bootstrap/agent_service_proxy.h"
#include "connect/bootstrap/fallback_bootstrap.h"
#include "connect/bootstrap/framework/event_bus.h"
#include "framework_fixture.h"
#include "platform/end_signals.h"
#include "sim/session/sim_process.h"

namespace {

using steady = std::chrono::steady_clock;

// How long after the signal the bootstrap may still run: about a second, with room for a
// loaded machine.
constexpr auto kEndWithin = std::chrono::milliseconds(1500);
// The waits the signal cuts short would otherwise last this long.
constexpr int kLongBudgetMs = 30000;

int64_t ms_since(steady::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count();
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits (bounded) until the condition holds; false when it never did.
bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Where the agent is when the signal comes.
enum class agent_state {
  started_and_silent,     // the bootstrap started it; it took the request and never answers
  started_never_listens,  // the bootstrap started it; it never opens its socket
  started_deaf,           // the same, and it ignores the request to end (SIGTERM)
  running_and_silent,     // it ran before the bootstrap; it never answers
  running_and_mute,       // it ran before the bootstrap; it never answers the connect
  signal_before_start,    // the signal came before the bootstrap began
};

struct EndCase {
  const char* name;
  agent_state agent;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class BootstrapEnd : public FrameworkTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  std::string control_center() const { return data_dir_ + "/Programs/OST/Ostrane/ControlCenter"; }

  // The bootstrap in this (child) process, the signal sent by a thread once the agent is
  // where the case wants it. Answers 0, or a code of its own with the reason on stderr.
  int run_case(agent_state agent) {
    if (!install_end_signals()) return fail(10, "no end signals");
    set_env("BRANTEL_AGENT_TIMEOUT_MS", std::to_string(kLongBudgetMs).c_str());
    const std::string events = temp_.at("events");
    std::unique_ptr<SimProcess> running;
    std::filesystem::create_directories(control_center());
    const std::string exe = control_center() + "/ostraneagent.exe";
    switch (agent) {
      case agent_state::started_and_silent:
        std::filesystem::create_symlink(SIM_AGENT_EXE, exe);
        set_env("BRANTEL_SIM_AGENT_MODE", "silent");
        set_env("BRANTEL_SIM_AGENT_LOG", events.c_str());
        set_env("BRANTEL_SIM_AGENT_IDLE_MS", "60000");
        break;
      case agent_state::started_never_listens:
      case agent_state::started_deaf:
        temp_.write("data/Programs/OST/Ostrane/ControlCenter/ostraneagent.exe",
                    agent == agent_state::started_deaf ? "#!/bin/sh\ntrap '' TERM\nexec sleep 60\n"
                                                       : "#!/bin/sh\nexec sleep 60\n");
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        break;
      case agent_state::running_and_silent:
      case agent_state::running_and_mute:
        running = std::make_unique<SimProcess>(
            SIM_AGENT_EXE,
            std::vector<std::string>{"--watch-stdin", "--socket", registry_dir_ + "/ostrane-agent.sock", "--mode",
                                     agent == agent_state::running_and_mute ? "mute" : "silent", "--log", events});
        break;
      case agent_state::signal_before_start:
        break;
    }
    const size_t threads = thread_count();

    std::atomic<bool> sent{false};
    std::atomic<int64_t> sent_at_ns{0};
    std::atomic<pid_t> started_agent{-1};
    std::thread killer;
    if (agent == agent_state::signal_before_start) {
      ::kill(::getpid(), SIGTERM);
      sent = true;
      sent_at_ns = steady::now().time_since_epoch().count();
    } else {
      killer = std::thread([&] {
        const bool there = wait_for(
            [&] {
              if (agent == agent_state::started_never_listens || agent == agent_state::started_deaf) {
                // Started, and past its script (so a trap is set).
                const std::vector<pid_t> spawned = spawned_agent_processes();
                return !spawned.empty() &&
                       file_text("/proc/" + std::to_string(spawned.front()) + "/comm") == "sleep\n";
              }
              if (agent == agent_state::running_and_mute) {
                return file_text(events).find("connect unanswered") != std::string::npos;
              }
              return file_text(events).find("request kind=1 id=4736") != std::string::npos;
            },
            20000);
        if (!there) return;
        // The bootstrap now waits: for the answer, or for the agent to listen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<pid_t> spawned = spawned_agent_processes();
        if (!spawned.empty()) started_agent = spawned.front();
        sent_at_ns = steady::now().time_since_epoch().count();
        sent = true;
        ::kill(::getpid(), SIGTERM);
      });
    }

    const bool result = start_name_service(kLongBudgetMs);
    const steady::time_point returned = steady::now();
    if (killer.joinable()) killer.join();
    if (!sent) return fail(11, "the agent never got where the case wants it");
    const steady::time_point signal_time{steady::duration(sent_at_ns.load())};
    if (result) return fail(12, "the bootstrap reported success after the end signal");
    if (returned - signal_time > kEndWithin) {
      return fail(13, "the bootstrap ended " + std::to_string(ms_since(signal_time)) + " ms after the signal");
    }
    if (asyncore_running()) return fail(14, "the framework was not shut down");
    if (settled_thread_count(threads) > threads) return fail(15, "a thread of the framework is left");
    if (!spawned_agent_processes().empty()) return fail(16, "a started agent is still listed");
    if (started_agent > 0 && process_exists(started_agent)) {
      return fail(17, "the started agent still runs or is left a zombie");
    }
    if (agent == agent_state::signal_before_start) {
      if (bootstrap_app().cached_result(4) != E_NOT_INITIALIZED) return fail(18, "the framework was started");
    }
    if (running) {
      if (file_text(events).find("stopped") != std::string::npos) return fail(19, "the running agent was ended");
      running->stop();
    }
    return 0;
  }

  static int fail(int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return code;
  }
};

TEST_P(BootstrapEnd, AnEndSignalEndsTheBootstrapWithinASecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const agent_state agent = GetParam().agent;
  EXPECT_EXIT(std::_Exit(run_case(agent)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    FallbackBootstrap, BootstrapEnd,
    ::testing::Values(EndCase{"StartedAgentWaitingForTheAnswer", agent_state::started_and_silent},
                      EndCase{"StartedAgentThatNeverListens", agent_state::started_never_listens},
                      EndCase{"StartedAgentThatIgnoresTheEndRequest", agent_state::started_deaf},
                      EndCase{"RunningAgentWaitingForTheAnswer", agent_state::running_and_silent},
                      EndCase{"RunningAgentMuteOnTheConnect", agent_state::running_and_mute},
                      EndCase{"SignalBeforeTheBootstrap", agent_state::signal_before_start}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// A start-up that ends after the bootstrap returned: the agent the bootstrap started (which
// a normal bootstrap leaves running) is ended and reaped; one found running is left alone.
class BootstrapAgents : public FrameworkTest {};

TEST_F(BootstrapAgents, TheAgentsTheBootstrapStartedAreEndedOnRequest) {
  std::filesystem::create_directories(data_dir_ + "/Programs/OST/Ostrane/ControlCenter");
  std::filesystem::create_symlink(SIM_AGENT_EXE, data_dir_ + "/Programs/OST/Ostrane/ControlCenter/ostraneagent.exe");
  set_env("BRANTEL_AGENT_TIMEOUT_MS", "10000");
  set_env("BRANTEL_SIM_AGENT_PORT", "4324");
  set_env("BRANTEL_SIM_AGENT_IDLE_MS", "60000");
  ASSERT_TRUE(start_name_service());
  ASSERT_EQ(spawned_agent_processes().size(), 1u);
  const pid_t started = spawned_agent_processes().front();
  EXPECT_TRUE(process_exists(started));
  EXPECT_EQ(end_bootstrap_agents(), 1u);
  EXPECT_FALSE(process_exists(started)) << "the started agent still runs or is left a zombie";
  EXPECT_TRUE(spawned_agent_processes().empty());

  SimProcess running(SIM_AGENT_EXE, {"--watch-stdin", "--socket", registry_dir_ + "/ostrane-agent.sock", "--log",
                                     "{dir}/events"});
  reset_framework_state();
  ASSERT_TRUE(start_name_service());
  EXPECT_EQ(end_bootstrap_agents(), 0u);
  EXPECT_EQ(running.read("events").find("stopped"), std::string::npos);
}

class BootstrapBudget : public FrameworkTest {};

// The caller's small budget bounds the whole bootstrap, start and answer alike, although
// the agent budget would allow far more.
TEST_F(BootstrapBudget, ASmallCallerBudgetBoundsEveryWait) {
  constexpr int kSmallMs = 400;
  constexpr auto kWithin = std::chrono::milliseconds(kSmallMs + 600);
  set_env("BRANTEL_AGENT_TIMEOUT_MS", std::to_string(kLongBudgetMs).c_str());
  {
    SCOPED_TRACE("an agent that answers late");
    SimProcess agent(SIM_AGENT_EXE, {"--watch-stdin", "--socket", registry_dir_ + "/ostrane-agent.sock", "--mode",
                                     "slow", "--delay-ms", "2500", "--log", "{dir}/events"});
    const steady::time_point start = steady::now();
    EXPECT_TRUE(start_name_service(kSmallMs));
    EXPECT_LT(steady::now() - start, kWithin);
    EXPECT_EQ(std::getenv("OSTNMSPORT"), nullptr);
    agent.stop();
    EXPECT_NE(agent.read("events").find("request kind=1 id=4736"), std::string::npos);
  }
  {
    SCOPED_TRACE("an agent that never answers the connect");
    reset_framework_state();
    SimProcess agent(SIM_AGENT_EXE,
                     {"--watch-stdin", "--socket", registry_dir_ + "/ostrane-agent.sock", "--mode", "mute"});
    const steady::time_point start = steady::now();
    EXPECT_FALSE(start_name_service(kSmallMs));
    EXPECT_LT(steady::now() - start, kWithin);
  }
  {
    SCOPED_TRACE("an agent that never listens");
    reset_framework_state();
    temp_.write("data/Programs/OST/Ostrane/ControlCenter/ostraneagent.exe", "#!/bin/sh\nexec sleep 60\n");
    std::filesystem::permissions(data_dir_ + "/Programs/OST/Ostrane/ControlCenter/ostraneagent.exe",
                                 std::filesystem::perms::owner_all);
    const steady::time_point start = steady::now();
    EXPECT_FALSE(start_name_service(kSmallMs));
    EXPECT_LT(steady::now() - start, kWithin);
    ASSERT_EQ(spawned_agent_processes().size(), 1u);
    // Without an end signal the started agent is left running for others.
    const pid_t pid = spawned_agent_processes().front();
    EXPECT_TRUE(process_exists(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reap_spawned_agents();
  }
}

}  // namespace
