// The worker's end during the fallback bootstrap, end to end: the session's name server
// holds no session, so the first search fails and the worker asks the agent for the name
// server's port; the agent (which the worker starts itself from the user's ControlCenter
// folder) is slow. A SIGTERM while the worker waits for the agent ends the worker within
// about a second, with nothing left behind: no agent still running, none left a zombie,
// and no success line on standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_case.h"

namespace e2e {
namespace {

// The worker ends this soon after the signal: about a second, with room for a loaded machine.
constexpr auto kEndWithin = std::chrono::milliseconds(3000);
constexpr int kStartMs = 60000;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the agent the worker starts does.
enum class agent_kind {
  silent,         // takes the name-service request and never answers
  never_listens,  // starts and never opens its socket
};

struct SlowAgent {
  const char* name;
  agent_kind kind;
};

void PrintTo(const SlowAgent& a, std::ostream* out) { *out << a.name; }

class BootstrapEnd : public ::testing::TestWithParam<SlowAgent> {};

TEST_P(BootstrapEnd, ASigtermDuringTheAgentWaitEndsTheWorkerWithNothingLeft) {
  // This test program may have been started with SIGTERM's companions ignored (a
  // background job); the worker would inherit that.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  // The worker's orphans come to this process: an agent the worker left running, or left a
  // zombie, is seen here after the worker ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  SimSession session;
  ASSERT_TRUE(session.ok()) << session.failure();
  // The name server reads its records file before each query: no session to be found.
  { std::ofstream(session.registry() + "/records", std::ios::trunc); }

  const std::string data = session.registry() + "/data";
  const std::string control_center = data + "/Programs/OST/Ostrane/ControlCenter";
  const std::string events = session.registry() + "/agent-events";
  std::filesystem::create_directories(control_center);
  const std::string agent_exe = control_center + "/ostraneagent.exe";
  if (GetParam().kind == agent_kind::silent) {
    std::filesystem::create_symlink(SIM_AGENT_EXE, agent_exe);
  } else {
    std::ofstream(agent_exe) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(agent_exe.c_str(), 0700);
  }
  WorkerProcess w(session.worker_environment({"XDG_DATA_HOME=" + data, "BRANTEL_AGENT_TIMEOUT_MS=30000",
                                              "BRANTEL_SIM_AGENT_MODE=silent", "BRANTEL_SIM_AGENT_LOG=" + events,
                                              "BRANTEL_SIM_AGENT_IDLE_MS=60000"}));
  ASSERT_TRUE(w.started());

  // The worker now waits for the agent: for its answer, or for it to listen.
  ASSERT_TRUE(wait_for(
      [&] {
        if (w.wait_exit(0) != -1) return true;
        if (GetParam().kind == agent_kind::never_listens) return !w.children().empty();
        return file_text(events).find("request kind=1 id=4736") != std::string::npos;
      },
      kStartMs))
      << "the worker never waited for the agent\n"
      << w.stderr_text();
  ASSERT_EQ(w.wait_exit(0), -1) << "the worker ended before the signal\n" << w.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w.note_children();
  const std::vector<pid_t> agents = w.children();
  ASSERT_EQ(agents.size(), 1u) << "the worker's one child is the agent it started";
  const pid_t agent = agents.front();

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
  const int code = w.wait_exit(static_cast<int>(kEndWithin.count()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_NE(code, -1) << "the worker still runs " << took.count() << " ms after the signal\n" << w.stderr_text();
  EXPECT_LT(took, kEndWithin) << w.stderr_text();

  // Nothing left behind: the agent the worker started was ended and reaped before the
  // worker ended (it would be this process's now, running or a zombie).
  EXPECT_FALSE(process_exists(agent)) << "the agent the worker started was left behind\n" << w.stderr_text();
  EXPECT_TRUE(wait_processes_gone(w.seen_children(), 10000).empty()) << "a process of the worker is left behind";
  if (GetParam().kind == agent_kind::silent) {
    EXPECT_NE(file_text(events).find("stopped"), std::string::npos) << "the agent was not asked to end";
  }

  // The start-up ends as the signal asked: exit code 0, nothing on standard output, the
  // signal named once in the log.
  EXPECT_EQ(code, 0) << w.stderr_text();
  EXPECT_TRUE(w.read_to_end(10000));
  EXPECT_FALSE(w.reply(0).has_value()) << "a line on standard output";
  const std::string log = w.stderr_text();
  const std::string line = "SIGTERM received during start-up; no requests are taken";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

INSTANTIATE_TEST_SUITE_P(EndToEndExit, BootstrapEnd,
                         ::testing::Values(SlowAgent{"SilentAgent", agent_kind::silent},
                                           SlowAgent{"AgentThatNeverListens", agent_kind::never_listens}),
                         [](const ::testing::TestParamInfo<SlowAgent>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
