// Faults end to end: each case ends in one clear reply (or the worker's exit), the worker
// goes on serving where it can, and leaves no process, port-map entry or held lock behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_case.h"

namespace e2e {
namespace {

using nlohmann::json;

const std::string kReadFailed = "读取参数失败：LENGTH";
const std::string kLengthReply = R"({"model":"BRACKET","name":"LENGTH","type":"double","value":120.5})";
constexpr int kCallMs = 120000;  // generous: a loaded machine, sanitizers

// What the case does to the host while the worker's call waits.
enum class During { nothing, kill_host, kill_module, module_not_alive };

struct HostFault {
  const char* name;
  std::vector<std::string> env;
  std::vector<json> plans;  // host commands before the request
  During during;
  std::string request;  // request line after the id
  std::string reply;    // the reply expected for it (id "1")
  bool host_serves_after;
};

void PrintTo(const HostFault& f, std::ostream* out) { *out << f.name; }

// The fault hits the value query of "param.get" (its fourth host call). The module cases
// let the host acknowledge the question first: the worker then waits for the reply in its
// input loop, where it checks the partner's liveness (a question the host never
// acknowledges is bounded by the RPC client time-out instead).
const HostFault kHostFaults[] = {
    {"HostKilledMidCall",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "no_answer"}}},
     During::kill_host,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     false},
    {"HostStallsPastTheCallTimeout",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=3"},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "no_answer"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"HostAcknowledgesThenStalls",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=3"},
     {{{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 20000}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"GarbageAnswer",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "garbage"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"GarbageReplyTransfer",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "garbage_reply"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"TruncatedAnswer",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "truncated"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"TruncatedReplyTransfer",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"mode", "truncated_reply"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"ReplyWithAWrongSessionId",
     {"BRANTEL_RPC_CLIENT_TIMEOUT=3"},
     {{{"cmd", "answer"}, {"function", 3657}, {"wrong", "sid"}}},
     During::nothing,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     true},
    {"AbortMidCall",
     {},
     {{{"cmd", "answer"}, {"function", 593}, {"mode", "abort"}, {"abort_reason", 2}}},
     During::nothing,
     "file.save",
     error_line("1", "保存失败（TkError=-11）"),
     true},
    {"HostModuleKilledMidCall",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 100000}}},
     During::kill_module,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     false},
    {"HostModuleNotAliveMidCall",
     {},
     {{{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 100000}}},
     During::module_not_alive,
     "param.get\tLENGTH",
     error_line("1", kReadFailed),
     false},
};

class HostFaults : public ::testing::TestWithParam<HostFault> {};

TEST_P(HostFaults, OneClearReplyThenTheWorkerServesOn) {
  const HostFault& f = GetParam();
  Case c(f.env);
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  // Descriptors once a host call has been made (its connections are open by then).
  ASSERT_EQ(w.ask("0\tparam.get\tLENGTH"), ok_line("0", kLengthReply));
  const int descriptors = w.descriptor_count();
  const std::string descriptors_before = w.descriptor_list();

  for (const json& plan : f.plans) ASSERT_TRUE(c.session.command(plan)) << plan.dump();
  const size_t from = c.session.event_count();
  ASSERT_TRUE(w.send("1\t" + f.request));
  if (f.during != During::nothing) {
    // The worker's question has reached the host before the fault is made.
    ASSERT_FALSE(c.session
                     .wait_event(
                         "packet", kCallMs,
                         [](const json& e) { return e.value("dir", "") == "in" && e.value("function", 0) == 3657; },
                         from)
                     .is_null());
    if (f.during == During::kill_host) c.session.kill_host();
    if (f.during == During::kill_module) {
      ASSERT_TRUE(c.session.command({{"cmd", "mm_kill"}}));
    }
    if (f.during == During::module_not_alive) {
      ASSERT_TRUE(c.session.command({{"cmd", "mm"}, {"switch", "alive=0"}}));
    }
  }
  EXPECT_EQ(w.reply(kCallMs).value_or("(no reply)"), f.reply) << w.stderr_text();
  EXPECT_EQ(w.ask("2\tping"), ok_line("2", R"({"pong":true,"workerVersion":"0.1.1"})"));
  if (f.host_serves_after) {
    ASSERT_TRUE(c.session.command({{"cmd", "clear_plans"}}));
    EXPECT_EQ(w.ask("3\tparam.get\tLENGTH", kCallMs), ok_line("3", kLengthReply));
    // The failed call left no descriptors behind. Connections the host opens to the
    // worker's callback service come and go (one may still wait to be closed), so a
    // little slack is allowed; a leak per failed call would still show.
    EXPECT_LE(w.descriptor_count(), descriptors + 2) << "before:\n"
                                                     << descriptors_before << "after:\n"
                                                     << w.descriptor_list();
  } else {
    // The session is gone: host calls fail, the tolerant methods still answer.
    EXPECT_EQ(w.ask("3\tmodel.list", kCallMs), ok_line("3", R"({"models":[],"count":0})"));
  }
  EXPECT_EQ(w.ask("4\tquit", kCallMs), ok_line("4", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HostFaults, ::testing::ValuesIn(kHostFaults),
                         [](const ::testing::TestParamInfo<HostFault>& i) { return std::string(i.param.name); });

// A host frozen (SIGSTOP, its message module with it) before or after it acknowledges
// the value query: the request is answered within the RPC client time-out and a few
// seconds; once the host goes on, the next request is served and nothing is left behind.
// Whether the host logged a packet of the value query (function 3657) going `dir` with
// this data_kind, at or after event `from`.
bool value_query_packet(Case& c, const char* dir, int data_kind, size_t from) {
  return !c.session
              .wait_event(
                  "packet", kCallMs,
                  [&](const json& e) {
                    return e.value("dir", "") == dir && e.value("function", 0) == 3657 &&
                           e.value("data_kind", -1) == data_kind;
                  },
                  from)
              .is_null();
}

struct FrozenHost {
  const char* name;
  json plan;
  int data_kind;    // the packet of the value query after which the host freezes
  const char* dir;  // "in": the question arrived; "out": the host acknowledged it
};

void PrintTo(const FrozenHost& f, std::ostream* out) { *out << f.name; }

class FrozenHosts : public ::testing::TestWithParam<FrozenHost> {};

TEST_P(FrozenHosts, AnsweredWithinTheTimeOut) {
  const FrozenHost& f = GetParam();
  constexpr int kTimeoutSeconds = 8;
  Case c({"BRANTEL_RPC_CLIENT_TIMEOUT=" + std::to_string(kTimeoutSeconds)});
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  ASSERT_EQ(w.ask("0\tparam.get\tLENGTH"), ok_line("0", kLengthReply));
  ASSERT_TRUE(c.session.command(f.plan)) << f.plan.dump();
  const size_t from = c.session.event_count();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.send("1\tparam.get\tLENGTH"));
  ASSERT_TRUE(value_query_packet(c, f.dir, f.data_kind, from));
  ASSERT_EQ(kill(c.session.host_pid(), SIGSTOP), 0);
  const std::string reply = w.reply(kCallMs).value_or("(no reply)");
  const auto took = std::chrono::steady_clock::now() - sent;
  kill(c.session.host_pid(), SIGCONT);
  EXPECT_EQ(reply, error_line("1", kReadFailed)) << w.stderr_text();
  EXPECT_LT(took, std::chrono::seconds(kTimeoutSeconds + 5));
  ASSERT_TRUE(c.session.command({{"cmd", "clear_plans"}}));
  EXPECT_EQ(w.ask("2\tparam.get\tLENGTH", kCallMs), ok_line("2", kLengthReply));
  EXPECT_EQ(w.ask("3\tquit", kCallMs), ok_line("3", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, FrozenHosts,
    ::testing::Values(
        FrozenHost{"BeforeTheAck", {{"cmd", "answer"}, {"function", 3657}, {"ack_delay_ms", 3000}}, 0, "in"},
        FrozenHost{"AfterTheAck", {{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 60000}}, 2, "out"}),
    [](const ::testing::TestParamInfo<FrozenHost>& i) { return std::string(i.param.name); });

// While the worker waits for a reply, a session request for its session arrives from a
// requester whose message module is gone: that request ends the call it met, and the
// next request is served (the worker's own module is not given up).
TEST(EndToEnd, ARequesterWhoseModuleIsGoneThenTheNextRequestIsServed) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"function", 3657}, {"reply_delay_ms", 3000}}));
  const size_t from = c.session.event_count();
  ASSERT_TRUE(w.send("1\tparam.get\tLENGTH"));
  ASSERT_TRUE(value_query_packet(c, "in", 0, from));
  ASSERT_TRUE(c.session.command(
      {{"cmd", "send_message"}, {"type", "request"}, {"sid", "last"}, {"request_id", 5}, {"mm", "gone"}}));
  EXPECT_EQ(w.reply(kCallMs).value_or("(no reply)"), error_line("1", kReadFailed)) << w.stderr_text();
  EXPECT_EQ(w.ask("2\tparam.get\tLENGTH", kCallMs), ok_line("2", kLengthReply)) << w.stderr_text();
  EXPECT_EQ(w.ask("3\tquit", kCallMs), ok_line("3", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  c.expect_clean();
}

// No host session in the name server: one failure line with id "0", exit code 2, and
// standard input is never read.
TEST(EndToEndExit, NoHostSessionGivesTheConnectFailureLine) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  // The name server's records file is read again before each query: empty it.
  { std::ofstream(c.session.registry() + "/records", std::ios::trunc); }
  c.worker = std::make_unique<WorkerProcess>(c.session.worker_environment());
  auto& w = *c.worker;
  ASSERT_TRUE(w.started());
  EXPECT_EQ(w.wait_exit(kCallMs), 2) << w.stderr_text();
  EXPECT_TRUE(w.read_to_end(kCallMs));
  EXPECT_EQ(w.reply(0).value_or("(no line)"),
            R"({"id":"0","ok":false,"error":{"code":"E_HOST_CONNECT","message":"无法连接 Ostrane（TkError=-4）。)"
            R"(请确认 Ostrane 已启动，且 HOST_COMM_MSG_EXE 指向 Common Files\\amd64_win\\obj\\host_comm_msg.exe。"}})");
  EXPECT_FALSE(w.reply(0).has_value());
  EXPECT_TRUE(w.other_lines().empty());
  EXPECT_NE(w.stderr_text().find("TkHostConnect failed: -4"), std::string::npos);
  c.expect_clean(false);
}

// The host ends the session with its terminate call while a request waits: the worker
// ends with exit code 0 and writes no reply.
TEST(EndToEndExit, TerminateCallMidRequestEndsTheWorkerWithoutReply) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  ASSERT_TRUE(c.session.command(
      {{"cmd", "answer"}, {"function", 3657}, {"during_interface", 10}, {"during_function", 3}, {"during_mrc", 0}}));
  ASSERT_TRUE(w.send("1\tparam.get\tLENGTH"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  EXPECT_TRUE(w.read_to_end(kCallMs));
  EXPECT_FALSE(w.reply(0).has_value());
  c.expect_clean();
}

// Standard input closed while a call waits: the call's reply still comes, then the worker
// ends as at end of input.
TEST(EndToEndExit, InputClosedMidCallAnswersThenEnds) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  ASSERT_TRUE(c.session.command({{"cmd", "answer"}, {"function", 593}, {"reply_delay_ms", 1500}}));
  const size_t from = c.session.event_count();
  ASSERT_TRUE(w.send("1\tfile.save"));
  ASSERT_FALSE(c.session
                   .wait_event(
                       "packet", kCallMs,
                       [](const json& e) { return e.value("dir", "") == "in" && e.value("function", 0) == 593; }, from)
                   .is_null());
  w.close_input();
  EXPECT_EQ(w.reply(kCallMs).value_or("(no reply)"), ok_line("1", R"({"saved":"BRACKET","path":"/models/parts/"})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  EXPECT_TRUE(w.read_to_end(kCallMs));
  EXPECT_FALSE(w.reply(0).has_value());
  EXPECT_NE(w.stderr_text().find("worker exiting"), std::string::npos);
  c.expect_clean();
}

// Standard input that cannot be read ends the requests as end of input does.
struct UnreadableInput {
  const char* name;
  Input input;
};

void PrintTo(const UnreadableInput& u, std::ostream* out) { *out << u.name; }

class UnreadableInputs : public ::testing::TestWithParam<UnreadableInput> {};

TEST_P(UnreadableInputs, EndAsAtEndOfInput) {
  Case c({}, GetParam().input);
  ASSERT_TRUE(c.ready()) << c.session.failure();
  auto& w = *c.worker;
  EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  EXPECT_TRUE(w.read_to_end(kCallMs));
  EXPECT_FALSE(w.reply(0).has_value());
  const std::string log = w.stderr_text();
  EXPECT_NE(log.find("connected, session="), std::string::npos) << log;
  EXPECT_NE(log.find("standard input cannot be read"), std::string::npos) << log;
  EXPECT_NE(log.find("worker exiting"), std::string::npos) << log;
  c.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(EndToEndExit, UnreadableInputs,
                         ::testing::Values(UnreadableInput{"Directory", Input::directory},
                                           UnreadableInput{"NonBlockingPipe", Input::nonblocking_empty_pipe}),
                         [](const ::testing::TestParamInfo<UnreadableInput>& i) { return std::string(i.param.name); });

// The parent stops reading: the worker takes no further request and ends as at end of
// input, its log saying why.
TEST(EndToEndExit, OutputClosedByTheParentEndsTheWorker) {
  Case c;
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  w.close_output();
  const size_t from = c.session.event_count();
  ASSERT_TRUE(w.send("1\tparam.get\tLENGTH"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  // The request was served (its host calls made) before its reply could not be written.
  EXPECT_FALSE(c.session
                   .wait_event(
                       "toolkit_call", 15000, [](const json& e) { return e.value("function", 0) == 3657; }, from)
                   .is_null());
  const std::string log = w.stderr_text();
  EXPECT_NE(log.find("standard output cannot be written; no further requests are taken"), std::string::npos) << log;
  EXPECT_NE(log.find("worker exiting"), std::string::npos) << log;
  c.expect_clean();
}

// The worker's own message module stops answering its queue peeks: the peek of a request's
// session request, cut short by the request's budget, fails that request only. The module
// is not given up: once it answers again the next request is served.
TEST(EndToEnd, ASlowOwnModuleFailsOneRequestThenTheNextIsServed) {
  constexpr int kTimeoutSeconds = 3;
  char dir[] = "/tmp/brantel-e2e-mm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string control = std::string(dir) + "/control";
  auto write_control = [&](const std::string& text) {
    std::ofstream out(control, std::ios::trunc);
    out << text;
  };
  write_control("");
  Case c({"BRANTEL_RPC_CLIENT_TIMEOUT=" + std::to_string(kTimeoutSeconds), "BRANTEL_SIM_MM_CONTROL=" + control});
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  ASSERT_EQ(w.ask("0\tparam.get\tLENGTH", kCallMs), ok_line("0", kLengthReply));
  // The worker asks its module's queue itself (the lock never says it is empty), and the
  // module leaves every peek unanswered.
  write_control("lock=never\nreply=silent\nreply_on=5\n");
  const auto sent = std::chrono::steady_clock::now();
  // The request's first host call fails: one failure reply.
  const json failed = json::parse(w.ask("1\tparam.get\tLENGTH", kCallMs), nullptr, false);
  EXPECT_EQ(failed.value("ok", true), false) << failed.dump();
  EXPECT_EQ(failed.value("/error/code"_json_pointer, std::string()), "E_NATIVE") << failed.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(kTimeoutSeconds + 5));
  EXPECT_TRUE(c.module_log_has("proc=5", 0)) << "the worker never asked its module's queue";
  write_control("lock=empty\nreply=normal\nreply_on=all\n");
  EXPECT_EQ(w.ask("2\tparam.get\tLENGTH", kCallMs), ok_line("2", kLengthReply)) << w.stderr_text();
  EXPECT_EQ(w.ask("3\tquit", kCallMs), ok_line("3", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0);
  c.expect_clean();
  std::remove(control.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace e2e
