// End signals while the worker is busy, end to end: a signal while a request waits on the
// host (its session request, its acknowledgement, its reply) or on the worker's own
// message module ends the wait within about a second, and the request gets one failure
// reply; the clean-up waits on a module that does not answer for about a second at most,
// and a second signal during the clean-up hurries it, the worker then ending killed by that
// signal. Each case leaves nothing behind (processes, port-map entries, named
// locks) and a request served before the signal keeps its reply.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_case.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr int kCallMs = 120000;  // generous: a loaded machine, sanitizers
// "About a second" after the signal, with room for a loaded machine.
constexpr auto kEndWithin = std::chrono::seconds(3);
const std::string kEnding = "工作进程正在结束，请求未完成";
const std::string kLengthReply = R"({"model":"BRACKET","name":"LENGTH","type":"double","value":120.5})";

// This test program may have been started with SIGINT or SIGHUP ignored (a background
// job), which the worker would inherit and keep.
void default_end_signals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

// Where the worker is when the (first) signal comes.
enum class At {
  value_query,   // a request waits on the host's value query (function 3657)
  session,       // a request waits for the host to take up its session request
  module_call,   // a request waits on a call to the worker's own message module
  module_stop,   // idle; a second signal follows once the clean-up waits on the module
  module_frozen, // idle; the module never answers the clean-up, and no second signal comes
};

struct CallEnd {
  const char* name;
  std::vector<std::string> env;
  json plan;            // host command before the request (null: none)
  std::string request;  // request line after the id "2" (empty: none)
  const char* dir;      // the value-query packet to wait for: "in" or "out" (the ACK)
  int data_kind;
  At at;
  const char* module_switches;  // switched on in the worker's module after the first request
};

void PrintTo(const CallEnd& c, std::ostream* out) { *out << c.name; }

const CallEnd kCases[] = {
    // The host holds its acknowledgement well past the signal; the RPC client time-out
    // is long, so only the signal can end the wait.
    {"BeforeTheAck",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=60"},
     {{"cmd", "answer"}, {"function", 3657}, {"ack_delay_ms", 60000}},
     "param.get\tLENGTH",
     "in",
     0,
     At::value_query,
     nullptr},
    // Acknowledged, the reply held back: the worker waits in its input loop.
    {"AfterTheAck",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=60"},
     {{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 60000}},
     "param.get\tLENGTH",
     "out",
     2,
     At::value_query,
     nullptr},
    // A request of several calls (the visit and a value query per parameter): the
    // refused calls after the signal must not make an empty list.
    {"DuringParamList",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=60"},
     {{"cmd", "answer"}, {"function", 3657}, {"ack_delay_ms", 60000}},
     "param.list",
     "in",
     0,
     At::value_query,
     nullptr},
    // The host never answers the session request of the request's first call: the worker
    // waits on the lock its module holds while nothing is queued.
    {"WhileTheHostIgnoresTheSessionRequest",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=60"},
     {{"cmd", "on_request"}, {"action", "ignore"}},
     "param.get\tLENGTH",
     "",
     0,
     At::session,
     nullptr},
    // The worker's own module never answers its query for the next message of its session
    // (the host's answer to its session request). The signal shuts that call's connection; the clean-up's shut-down request must
    // take a new one, else the module is not told and the clean-up waits for its end.
    {"DuringAModuleCall",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=60"},
     nullptr,
     "param.get\tLENGTH",
     "",
     0,
     At::module_call,
     "reply=silent\nreply_on=4\n"},
    // The worker's own message module never answers its shut-down request: the clean-up
    // gives it about a second, then ends it with its process.
    {"FrozenModuleDuringCleanUp",
     {"BRANTEL_SIM_MM_REPLY=silent", "BRANTEL_SIM_MM_REPLY_ON=8"},
     nullptr,
     "",
     "",
     0,
     At::module_frozen,
     nullptr},
    // The same, with a second signal while the clean-up waits on the module: it hurries the
    // clean-up.
    {"SecondSignalDuringCleanUp",
     {"BRANTEL_SIM_MM_REPLY=silent", "BRANTEL_SIM_MM_REPLY_ON=8"},
     nullptr,
     "",
     "",
     0,
     At::module_stop,
     nullptr},
};

class CallEnds : public ::testing::TestWithParam<CallEnd> {};

TEST_P(CallEnds, EndWithinASecondLeavingNothingBehind) {
  const CallEnd& e = GetParam();
  default_end_signals();
  // The worker's module reads its switches from this file whenever it changes.
  char control[] = "/tmp/brantel-mm-control-XXXXXX";
  const int control_fd = ::mkstemp(control);
  ASSERT_GE(control_fd, 0);
  ::close(control_fd);
  std::vector<std::string> env = e.env;
  env.push_back(std::string("BRANTEL_SIM_MM_CONTROL=") + control);
  Case c(env);
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  // A request served before the signal keeps its reply.
  ASSERT_EQ(w.ask("1\tparam.get\tLENGTH", kCallMs), ok_line("1", kLengthReply)) << w.stderr_text();
  if (e.module_switches != nullptr) {
    std::ofstream(control) << e.module_switches;
    ASSERT_TRUE(c.module_log_has("event=switch", kCallMs));
  }
  if (!e.plan.is_null()) {
    ASSERT_TRUE(c.session.command(e.plan)) << e.plan.dump();
  }
  const size_t from = c.session.event_count();
  if (!e.request.empty()) {
    ASSERT_TRUE(w.send("2\t" + e.request));
  }

  std::chrono::steady_clock::time_point sent;
  if (e.at == At::value_query) {
    ASSERT_FALSE(c.session
                     .wait_event(
                         "packet", kCallMs,
                         [&](const json& p) {
                           return p.value("dir", "") == e.dir && p.value("function", 0) == 3657 &&
                                  p.value("data_kind", -1) == e.data_kind;
                         },
                         from)
                     .is_null());
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  } else if (e.at == At::session) {
    ASSERT_FALSE(c.session.wait_event("session_ignored", kCallMs, nullptr, from).is_null());
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  } else if (e.at == At::module_call) {
    // The worker waits for its module's answer to that query.
    ASSERT_TRUE(c.module_log_has("reply=none", kCallMs)) << w.stderr_text();
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  } else if (e.at == At::module_frozen) {
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
    EXPECT_TRUE(c.module_log_has("proc=8", 0)) << "the clean-up asked the module to shut down";
  } else {
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    // The clean-up has asked the module to shut down and waits for its answer.
    ASSERT_TRUE(c.module_log_has("proc=8", kCallMs)) << w.stderr_text();
    EXPECT_EQ(w.wait_exit(300), -1) << "the clean-up did not wait for the module";
    sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(w.pid(), SIGTERM), 0);
    EXPECT_EQ(w.wait_exit(kCallMs), 128 + SIGTERM) << w.stderr_text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kEndWithin) << w.stderr_text();

  EXPECT_TRUE(w.read_to_end(kCallMs));
  if (!e.request.empty()) {
    EXPECT_EQ(w.reply(0).value_or("(no reply)"), error_line("2", kEnding));
  }
  EXPECT_FALSE(w.reply(0).has_value());
  const std::string log = w.stderr_text();
  EXPECT_NE(log.find("SIGTERM received; no further requests are taken"), std::string::npos) << log;
  EXPECT_NE(log.find("worker exiting"), std::string::npos) << log;
  c.expect_clean();
  // The module ended on its shut-down request where one was answered.
  if (e.at == At::module_call) {
    EXPECT_TRUE(c.module_log_has("event=exit reason=shutdown", 0));
  }
  ::unlink(control);
}

INSTANTIATE_TEST_SUITE_P(EndToEndExit, CallEnds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallEnd>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
