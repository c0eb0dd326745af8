// The worker's end from outside, end to end: end signals while it waits for a request or
// for the host, a later worker on what an earlier one left in the registry folder, a
// message module killed under it, and a start-up failure from a folder whose name is not
// UTF-8. Each case leaves the registry folder as it was before the worker started.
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

constexpr int kCallMs = 120000;  // generous: a loaded machine, sanitizers
const std::string kPing = R"({"pong":true,"workerVersion":"0.1.1"})";
const std::string kLengthReply = R"({"model":"BRACKET","name":"LENGTH","type":"double","value":120.5})";

// This test program may have been started with SIGINT or SIGHUP ignored (a background
// job), which the worker would inherit and keep.
void default_end_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits up to timeout_ms until the process is gone (a zombie still exists).
bool wait_gone(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The worker waits in "param.get" for the value that the host holds back for 100 s.
void start_held_call(Case& c) {
  ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 100000}}));
  const size_t from = c.session.event_count();
  ASSERT_TRUE(c.worker->send("1\tparam.get\tLENGTH"));
  ASSERT_FALSE(c.session
                   .wait_event(
                       "packet", kCallMs,
                       [](const json& e) { return e.value("dir", "") == "in" && e.value("function", 0) == 3657; },
                       from)
                   .is_null());
}

struct EndSignal {
  const char* name;
  int signal;
  bool mid_call;
};

void PrintTo(const EndSignal& e, std::ostream* out) { *out << e.name; }

class EndSignals : public ::testing::TestWithParam<EndSignal> {};

// The signal ends the worker as end of input does: exit code 0, the reason logged, the
// communication layer shut down (module gone, registrations and lock files removed).
// Mid-call the held call fails at once and the request is answered with the one failure
// of an interrupted request before the worker ends: it does not wait for the host.
TEST_P(EndSignals, EndTheWorkerAsEndOfInputDoes) {
  const EndSignal& e = GetParam();
  default_end_signals();
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  if (e.mid_call) start_held_call(c);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(w.pid(), e.signal), 0);
  EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30)) << "the held call was waited for";
  EXPECT_TRUE(w.read_to_end(kCallMs));
  if (e.mid_call) {
    EXPECT_EQ(w.reply(0).value_or("(no reply)"), error_line("1", "工作进程正在结束，请求未完成"));
  }
  EXPECT_FALSE(w.reply(0).has_value());
  const std::string log = w.stderr_text();
  EXPECT_NE(log.find(std::string(e.name) + " received; no further requests are taken"), std::string::npos) << log;
  EXPECT_NE(log.find("worker exiting"), std::string::npos) << log;
  c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(EndToEndExit, EndSignals,
                         ::testing::Values(EndSignal{"SIGTERM", SIGTERM, false}, EndSignal{"SIGINT", SIGINT, false},
                                           EndSignal{"SIGHUP", SIGHUP, false},
                                           EndSignal{"SIGTERM", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<EndSignal>& i) {
                           return std::string(i.param.name) + (i.param.mid_call ? "MidCall" : "Idle");
                         });

struct EarlierEnd {
  const char* name;
  int signal;
};

void PrintTo(const EarlierEnd& e, std::ostream* out) { *out << e.name; }

class LaterWorker : public ::testing::TestWithParam<EarlierEnd> {};

// A first worker ends by a signal; a SIGKILL leaves its callback service's port-map
// entries, owner entry and lock files behind. A later worker on the same registry folder
// takes those over, serves, and after its quit nothing of either worker is left.
TEST_P(LaterWorker, TakesOverWhatAnEarlierOneLeftAndLeavesNothing) {
  default_end_signals();
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  ASSERT_EQ(::kill(c.worker->pid(), GetParam().signal), 0);
  c.worker->wait_exit(kCallMs);
  // The earlier worker's module ends with it (it watches its parent).
  ASSERT_TRUE(c.module_log_has("event=exit", 30000));
  EXPECT_TRUE(wait_processes_gone(c.worker->seen_children(), 30000).empty());
  if (GetParam().signal == SIGKILL) {
    EXPECT_GT(c.session.portmap_entries().size(), c.portmap_before.size()) << "the killed worker left no entry";
  }

  { std::ofstream(c.module_log(), std::ios::trunc); }
  c.worker = std::make_unique<WorkerProcess>(c.session.worker_environment({"BRANTEL_SIM_MM_LOG=" + c.module_log()}));
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  EXPECT_EQ(w.ask("1\tparam.get\tLENGTH", kCallMs), ok_line("1", kLengthReply));
  EXPECT_EQ(w.ask("2\tquit", kCallMs), ok_line("2", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(EndToEndExit, LaterWorker,
                         ::testing::Values(EarlierEnd{"AfterSigkill", SIGKILL}, EarlierEnd{"AfterSigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<EarlierEnd>& i) { return std::string(i.param.name); });

// The worker's message module killed while the worker waits for a request: it is reaped
// as soon as its end is noticed, never left a zombie, and its port-map entry goes when the
// worker ends normally.
TEST(EndToEndExit, AKilledMessageModuleIsReapedAndItsEntryGoesAtQuit) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  const std::vector<pid_t> children = w.children();
  ASSERT_EQ(children.size(), 1u) << "the worker's one child is its message module";
  const pid_t module = children.front();
  ASSERT_EQ(::kill(module, SIGKILL), 0);
  EXPECT_TRUE(wait_gone(module, 20000)) << "the killed module is left a zombie";
  EXPECT_EQ(w.wait_exit(0), -1) << "the worker still runs";
  // Calls to the host fail without the module; the worker serves on.
  const std::string failed = w.ask("1\tparam.get\tLENGTH", kCallMs);
  EXPECT_EQ(failed.rfind(R"({"id":"1","ok":false,"error":{"code":"E_NATIVE",)", 0), 0u) << failed;
  EXPECT_EQ(w.ask("2\tping"), ok_line("2", kPing));
  EXPECT_EQ(w.ask("3\tquit", kCallMs), ok_line("3", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  // A killed module writes no end to its log: the rest of the checks.
  c.expect_clean(false);
}

// A message module that takes its time to come up (its program starts late, well after
// the worker's first tries to reach it): the worker waits for its registration and
// connects, and everything ends cleanly.
TEST(EndToEnd, AMessageModuleThatComesUpLateIsWaitedFor) {
  char folder[] = "/tmp/brantel-slow-mm-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string late = std::string(folder) + "/late_module";
  {
    std::ofstream script(late);
    script << "#!/bin/sh\nsleep 0.4\nexec " << msg_module_exe() << " \"$@\"\n";
  }
  ::chmod(late.c_str(), 0700);
  Case c({"HOST_COMM_MSG_EXE=" + late});
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  EXPECT_EQ(c.worker->ask("1\tquit", kCallMs), ok_line("1", R"({"bye":true})"));
  EXPECT_EQ(c.worker->wait_exit(kCallMs), 0);
  c.expect_clean();
  std::filesystem::remove_all(folder);
}

// A start-up failure from a folder whose name is not UTF-8 (the fallback bootstrap finds
// no program location after its event thread started): exit code 2 and the one failure
// line, no crash report.
TEST(EndToEndExit, AStartUpFailureFromAFolderNamedWithoutUtf8ExitsTwo) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  // The name server's records file is read again before each query: empty it.
  { std::ofstream(c.session.registry() + "/records", std::ios::trunc); }
  const std::filesystem::path folder = c.session.registry() + "/bin-\xff\xfe";
  std::filesystem::create_directory(folder);
  const std::filesystem::path exe = folder / "brantel";
  std::filesystem::copy_file(worker_exe(), exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  c.worker = std::make_unique<WorkerProcess>(c.session.worker_environment(), Input::pipe, exe.string());
  auto& w = *c.worker;
  ASSERT_TRUE(w.started());
  EXPECT_EQ(w.wait_exit(kCallMs), 2) << w.stderr_text();
  EXPECT_TRUE(w.read_to_end(kCallMs));
  const std::string line = w.reply(0).value_or("(no line)");
  EXPECT_EQ(line.rfind(R"({"id":"0","ok":false,"error":{"code":"E_HOST_CONNECT",)", 0), 0u) << line;
  EXPECT_FALSE(w.reply(0).has_value());
  EXPECT_TRUE(w.other_lines().empty());
  EXPECT_EQ(w.stderr_text().find("Non-handled"), std::string::npos) << w.stderr_text();
  c.expect_clean(false);
}

}  // namespace
}  // namespace e2e
