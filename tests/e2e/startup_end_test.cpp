// The worker's end by a signal while it starts, end to end: a signal while it waits for a
// slow name server, for its message module to come up or to answer, or for the host's
// answer to its connect call ends it within about a second, without any line on standard
// output, with exit code 0 and nothing left behind; a second signal during the clean-up
// of such an end ends it by that signal, still leaving nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_case.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr int kWaitMs = 60000;  // generous: a loaded machine, sanitizers
// How soon after its (last) signal the worker must have ended: about a second, with room
// for a loaded machine.
constexpr auto kEndWithin = std::chrono::seconds(3);

// This test program may have been started with SIGINT or SIGHUP ignored (a background
// job), which the worker would inherit and keep.
void default_end_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Waits up to timeout_ms for the predicate.
template <typename Predicate>
bool wait_for(Predicate ready, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Where the start-up is when the signal comes.
enum class Phase {
  name_server,     // the name server takes a minute to answer the query
  module_coming,   // the message module's program never comes up (it sleeps)
  module_silent,   // the message module never answers its version check
  connect_call,    // the host holds back its answer to the connect call
  module_stubborn  // the module's program never comes up and ignores SIGTERM
};

struct StartUpEnd {
  const char* name;
  Phase phase;
  int signal;
  int second_signal;  // 0: none
};

void PrintTo(const StartUpEnd& e, std::ostream* out) { *out << e.name; }

// A program in place of the message module that never comes up: it marks its start in
// `started` and then sleeps; with ignore_term it ignores SIGTERM.
std::string sleeping_module(const std::string& folder, bool ignore_term) {
  const std::string path = folder + "/sleeping_module";
  std::ofstream script(path);
  script << "#!/bin/sh\n" << (ignore_term ? "trap '' TERM\n" : "") << "echo up > " << folder
         << "/started\nexec sleep 100\n";
  script.close();
  ::chmod(path.c_str(), 0700);
  return path;
}

class StartUpEnds : public ::testing::TestWithParam<StartUpEnd> {};

TEST_P(StartUpEnds, EndTheWorkerWithinASecondWithoutALineAndLeaveNothingBehind) {
  const StartUpEnd& e = GetParam();
  default_end_signals();
  Case c{Case::SessionOnly{}};
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  const std::string folder = c.session.registry() + "/startup";
  std::filesystem::create_directory(folder);

  std::unique_ptr<SimProcess> slow_name_server;
  std::vector<std::string> env;
  bool module_started = false;
  switch (e.phase) {
    case Phase::name_server:
      slow_name_server = std::make_unique<SimProcess>(
          name_server_exe(), std::vector<std::string>{"--mode", "delay:60000", "--counters", "{dir}/counters"});
      ASSERT_NE(slow_name_server->port(), 0);
      env.push_back("OSTNMSPORT=" + std::to_string(slow_name_server->port()));
      break;
    case Phase::module_coming:
    case Phase::module_stubborn:
      env.push_back("HOST_COMM_MSG_EXE=" + sleeping_module(folder, e.phase == Phase::module_stubborn));
      break;
    case Phase::module_silent:
      env.push_back("BRANTEL_SIM_MM_REPLY=silent");
      env.push_back("BRANTEL_SIM_MM_REPLY_ON=10");
      module_started = true;
      break;
    case Phase::connect_call:
      ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"interface", 4}, {"function", 3}, {"reply_delay_ms", 100000}}));
      module_started = true;
      break;
  }
  c.start_worker(env);
  ASSERT_TRUE(c.ready());
  auto& w = *c.worker;

  // The worker is in the wait.
  switch (e.phase) {
    case Phase::name_server:
      ASSERT_TRUE(slow_name_server->wait_counter("query", 1)) << w.stderr_text();
      break;
    case Phase::module_coming:
    case Phase::module_stubborn:
      ASSERT_TRUE(wait_for([&] { return file_exists(folder + "/started"); }, kWaitMs)) << w.stderr_text();
      break;
    case Phase::module_silent:
      ASSERT_TRUE(c.module_log_has("proc=10 ", kWaitMs)) << w.stderr_text();
      break;
    case Phase::connect_call:
      ASSERT_FALSE(c.session.wait_event("connect", kWaitMs).is_null()) << w.stderr_text();
      break;
  }
  // Its children are known before it ends; the wait has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w.note_children();

  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(w.pid(), e.signal), 0);
  int expected_exit = 0;
  if (e.second_signal != 0) {
    // The clean-up waits for the module that ignores SIGTERM: the second signal hurries it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(w.wait_exit(0), -1) << "the clean-up did not wait for the module";
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), e.second_signal), 0);
    expected_exit = 128 + e.second_signal;
  }
  const int code = w.wait_exit(kWaitMs);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(code, expected_exit) << w.stderr_text();
  EXPECT_LT(took, kEndWithin) << "the worker took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Nothing on standard output.
  EXPECT_TRUE(w.read_to_end(kWaitMs));
  EXPECT_FALSE(w.reply(0).has_value());
  EXPECT_TRUE(w.other_lines().empty()) << w.other_lines().front();

  const std::string log = w.stderr_text();
  const std::string line = std::string(e.signal == SIGTERM ? "SIGTERM" : e.signal == SIGINT ? "SIGINT" : "SIGHUP") +
                           " received during start-up; no requests are taken";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice:\n" << log;
  EXPECT_EQ(log.find("no further requests are taken"), std::string::npos) << log;
  EXPECT_NE(log.find("worker exiting", at), std::string::npos) << log;
  c.expect_clean(module_started);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEndStartUp, StartUpEnds,
    ::testing::Values(StartUpEnd{"DuringTheNameServerWait", Phase::name_server, SIGTERM, 0},
                      StartUpEnd{"WhileTheModuleComesUp", Phase::module_coming, SIGINT, 0},
                      StartUpEnd{"WhileTheModuleDoesNotAnswer", Phase::module_silent, SIGHUP, 0},
                      StartUpEnd{"DuringTheConnectCall", Phase::connect_call, SIGTERM, 0},
                      StartUpEnd{"SecondSignalDuringTheCleanUp", Phase::module_stubborn, SIGTERM, SIGINT}),
    [](const ::testing::TestParamInfo<StartUpEnd>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
