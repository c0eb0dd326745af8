// Black-box tests of the worker process: request lines in, reply bytes out, exit code
// and log file. brantel_fake_worker is the worker linked with the scripted fake host;
// brantel is the production executable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/process_runner.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brantel-worker-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult run(const std::string& input, const std::string& script = "{}",
                    const std::string& exe = BRANTEL_FAKE_WORKER_EXE) {
    ProcessResult r = runProcess(exe, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", script}}, input);
    EXPECT_FALSE(r.timedOut);
    checkReplies(r.out);
    return r;
  }

  // Every reply is one JSON object on its own line, with the members in their order.
  // Every reply is a whole line of its own, even after a toolkit diagnostic.
  static void checkReplies(const std::string& out) {
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "replies end in LF";
    for (const std::string& l : lines(out)) {
      const size_t start = l.find(R"({"id":)");
      if (start == std::string::npos) continue;  // a toolkit diagnostic, not a reply
      EXPECT_EQ(start, 0u) << "a reply starts its own line: " << l;
      nlohmann::ordered_json j;
      EXPECT_NO_THROW(j = nlohmann::ordered_json::parse(l.substr(start))) << l;
      ASSERT_TRUE(j.is_object()) << l;
      ASSERT_EQ(j.size(), 3u) << l;
      auto it = j.begin();
      EXPECT_EQ(it.key(), "id");
      EXPECT_TRUE(it.value().is_string());
      EXPECT_EQ((++it).key(), "ok");
      ASSERT_TRUE(it.value().is_boolean()) << l;
      const bool ok = it.value().get<bool>();
      EXPECT_EQ((++it).key(), ok ? "result" : "error");
      if (ok) continue;
      const auto& error = it.value();
      ASSERT_TRUE(error.is_object() && error.size() == 2) << l;
      EXPECT_EQ(error.begin().key(), "code");
      EXPECT_EQ(std::next(error.begin()).key(), "message");
      EXPECT_TRUE(error["code"].is_string() && error["message"].is_string()) << l;
    }
  }

  std::string logText() const {
    std::string all;
    const fs::path logs = dir_ / "QUELLMAR" / "logs";
    if (!fs::exists(logs)) return all;
    for (const auto& e : fs::directory_iterator(logs)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      all += s.str();
    }
    return all;
  }

  fs::path dir_;
};

const std::string kPong = R"({"pong":true,"workerVersion":"0.1.1"})";
const std::string kNoModel = "没有活动模型（请在 Ostrane 中打开零件或装配）";

std::string okLine(const std::string& id, const std::string& result) {
  return R"({"id":")" + id + R"(","ok":true,"result":)" + result + "}\n";
}
std::string errLine(const std::string& id, const std::string& message) {
  return R"({"id":")" + id + R"(","ok":false,"error":{"code":"E_NATIVE","message":")" + message + "\"}}\n";
}

TEST_F(WorkerProcessTest, PingAndQuit) {
  const ProcessResult r = run("1\tping\n2\tquit\textra\n3\tping\n");
  EXPECT_EQ(r.out, okLine("1", kPong) + okLine("2", R"({"bye":true})"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(logText().find(" worker exiting\n"), std::string::npos);
}

TEST_F(WorkerProcessTest, IgnoresEmptyAndTablessLinesAndDropsOneCrBeforeLf) {
  const ProcessResult r = run("\n\r\nno tab here\n1\tping\r\nx\ry\tping\n2\tping\r\r\n3\tping\r");
  // Only the one CR directly before an LF goes; any other CR stays in its field, so
  // "ping" followed by a CR is a method outside the table.
  EXPECT_EQ(r.out, okLine("1", kPong) + okLine("x\\ry", kPong) + errLine("2", kNoModel) + errLine("3", kNoModel));
}

TEST_F(WorkerProcessTest, UndoesFieldEscapesAndEscapesReplies) {
  const ProcessResult r = run(
      "a\\tb\tping\n"
      "end\\\tping\n"
      "i\\\\d\tp\\ing\n"  // both the id and the method with escapes
      "k\tbad\x1f名\n"  // a control byte and UTF-8 in a message
      "q\tqu\\it\n",
      R"({"current": 7, "models": {"7": {"name": "m"}}})");
  EXPECT_EQ(r.out, okLine("a\\tb", kPong) + okLine("end\\\\", kPong) + okLine("i\\\\d", kPong) +
                       errLine("k", "未知方法：bad\\u001f名") + okLine("q", R"({"bye":true})"));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(WorkerProcessTest, EmptyMethodAndTrailingTabAreDispatched) {
  const ProcessResult r = run("1\t\n2\tfile.save\t\n3\tfile.open\t\n4\tfile.open\n", R"({"current": 0})");
  EXPECT_EQ(r.out, errLine("1", kNoModel) + errLine("2", kNoModel) + errLine("3", "path 为空或编码无效") +
                       errLine("4", "file.open 需要 path 参数"));
}

TEST_F(WorkerProcessTest, FailuresBecomeNativeErrorsAndTheLoopGoesOn) {
  const ProcessResult r = run("1\tfile.save\n2\tping\n", R"({"throw": {"TkMdlCurrentGet": "boom \"x\""}})");
  EXPECT_EQ(r.out, errLine("1", "boom \\\"x\\\"") + okLine("2", kPong));
  EXPECT_NE(logText().find(" error in file.save: boom \"x\"\n"), std::string::npos);

  const ProcessResult other = run("1\tfile.save\n2\tping\n", R"({"throwOther": ["TkMdlCurrentGet"]})");
  EXPECT_EQ(other.out, errLine("1", "原生调用发生未知错误") + okLine("2", kPong));
  EXPECT_NE(logText().find(" unknown error in file.save\n"), std::string::npos);
}

TEST_F(WorkerProcessTest, ControlBytesOfAMethodCannotForgeLogLines) {
  const ProcessResult r = run("1\tx\\n2025-01-01 00:00:00 forged\n", R"({"current": 0})");
  ASSERT_EQ(r.out, errLine("1", kNoModel));
  for (const std::string& l : lines(logText())) {
    EXPECT_TRUE(std::regex_match(l, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"))) << l;
    EXPECT_EQ(l.find(" forged"), l.rfind(" forged")) << l;
  }
  EXPECT_NE(logText().find("error in x\\u000a2025-01-01 00:00:00 forged: "), std::string::npos);
}

TEST_F(WorkerProcessTest, ToolkitDiagnosticsNeverLandInsideAReply) {
  // A diagnostic without line end is ended before the reply; one with a line end is left as it is.
  const ProcessResult partial = run("1\tfile.save\n2\tfile.save\n",
                                    R"({"current": 0, "printf": {"TkMdlCurrentGet": "diag"}})");
  EXPECT_EQ(partial.out, "diag\n" + errLine("1", kNoModel) + "diag\n" + errLine("2", kNoModel));
  checkReplies(partial.out);
  const ProcessResult whole = run("1\tfile.save\n", R"({"current": 0, "printf": {"TkMdlCurrentGet": "diag\n"}})");
  EXPECT_EQ(whole.out, "diag\n" + errLine("1", kNoModel));
}

TEST_F(WorkerProcessTest, EndOfInputServesTheLastLineAndExitsWithoutReply) {
  const ProcessResult r = run("1\tping", R"({"sessionId": "host-42"})");
  EXPECT_EQ(r.out, okLine("1", kPong));
  EXPECT_EQ(r.exitCode, 0);
  const std::string log = logText();
  const std::vector<std::string> logLines = lines(log);
  ASSERT_EQ(logLines.size(), 3u) << log;
  EXPECT_TRUE(std::regex_match(logLines[0], std::regex(".{19} brantel 0\\.1\\.1 starting, pid=[1-9][0-9]*")));
  EXPECT_EQ(logLines[1].substr(19), " connected, session=host-42");
  EXPECT_EQ(logLines[2].substr(19), " worker exiting");
  EXPECT_NE(r.err.find("worker exiting\n"), std::string::npos) << "log lines are echoed to stderr";
}

// A controlling program writes one request and waits for its reply before it writes the
// next: each reply must come while the rest of the input is still open.
TEST_F(WorkerProcessTest, AnswersEachRequestBeforeTheNextLineArrives) {
  ChildProcess worker(BRANTEL_FAKE_WORKER_EXE, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}});
  ASSERT_TRUE(worker.started());
  const std::pair<std::string, std::string> steps[] = {
      {"1\tping\n", okLine("1", kPong)},
      {"2\tfile.save\n", errLine("2", kNoModel)},
      {"3\tquit\n", okLine("3", R"({"bye":true})")},
  };
  for (const auto& [request, reply] : steps) {
    ASSERT_TRUE(worker.write(request));
    const std::string line = worker.readLine(10000);
    ASSERT_EQ(line, reply);
    checkReplies(line);
  }
  EXPECT_EQ(worker.wait(10000), 0) << "quit ends the worker while its input stays open";
}

// Every log line is echoed to standard error; a reader that has gone away must not end
// the worker, and the file line is still written.
TEST_F(WorkerProcessTest, ClosedStandardErrorDoesNotStopTheWorker) {
  ChildProcess worker(BRANTEL_FAKE_WORKER_EXE, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}},
                      /*closedStderr=*/true);
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.write("1\tfile.save\n2\tquit\n"));
  std::string out = worker.readLine(10000);
  out += worker.readLine(10000);
  EXPECT_EQ(out, errLine("1", kNoModel) + okLine("2", R"({"bye":true})"));
  checkReplies(out);
  EXPECT_EQ(worker.wait(10000), 0);
  EXPECT_NE(logText().find(" error in file.save: "), std::string::npos);
  EXPECT_NE(logText().find(" worker exiting\n"), std::string::npos);
}

// Standard input that cannot be read ends the requests as end of input does: exit 0,
// "worker exiting" logged with the reason before it, never an abort.
TEST_F(WorkerProcessTest, UnreadableStandardInputEndsAsEndOfInput) {
  const std::map<std::string, std::string> env{{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}};
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);

  const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(runWithStreams(BRANTEL_FAKE_WORKER_EXE, env, directory, sink), 0) << "a directory as standard input";
  ::close(directory);

  // A non-blocking pipe with nothing in it while the writer still holds it open.
  int emptyPipe[2];
  ASSERT_EQ(::pipe2(emptyPipe, O_CLOEXEC), 0);
  ::fcntl(emptyPipe[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(runWithStreams(BRANTEL_FAKE_WORKER_EXE, env, emptyPipe[0], sink), 0) << "an empty non-blocking pipe";
  ::close(emptyPipe[0]);
  ::close(emptyPipe[1]);
  ::close(sink);

  const std::string log = logText();
  size_t reasons = 0;
  for (size_t at = 0; (at = log.find(" standard input cannot be read: ", at)) != std::string::npos; ++at) ++reasons;
  EXPECT_EQ(reasons, 2u) << log;
  EXPECT_NE(log.find(" worker exiting\n"), std::string::npos);
}

// Once the parent has closed the reading end of standard output nobody reads replies: the
// worker takes no further request and ends as at end of input while its input stays open.
TEST_F(WorkerProcessTest, ClosedStandardOutputStopsTakingRequests) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const std::string input = "1\tping\n2\tfile.save\n3\tping\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  const int code = runWithStreams(BRANTEL_FAKE_WORKER_EXE,
                                  {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}}, in[0], out[1]);
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  EXPECT_EQ(code, 0) << "the worker ends by itself although its input is still open";
  const std::string log = logText();
  EXPECT_NE(log.find(" standard output cannot be written; no further requests are taken\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" error in file.save"), std::string::npos) << "the second request is not run";
  EXPECT_NE(log.find(" worker exiting\n"), std::string::npos);
}

// A parent or a terminal ending the worker: SIGTERM, SIGINT and SIGHUP while it waits
// for a request end it as end of input does, with exit code 0 and the reason logged.
TEST_F(WorkerProcessTest, EndSignalsWhileIdleEndAsAtEndOfInput) {
  // Started as a background job, this test program may have SIGINT or SIGHUP ignored,
  // which the worker would inherit and keep.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_ / "QUELLMAR");
    ChildProcess worker(BRANTEL_FAKE_WORKER_EXE, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}});
    ASSERT_TRUE(worker.started());
    ASSERT_TRUE(worker.write("1\tping\n"));
    ASSERT_EQ(worker.readLine(10000), okLine("1", kPong));
    ASSERT_EQ(::kill(worker.pid(), signal), 0);
    EXPECT_EQ(worker.wait(10000), 0);
    const std::vector<std::string> logLines = lines(logText());
    ASSERT_GE(logLines.size(), 2u) << logText();
    EXPECT_EQ(logLines[logLines.size() - 2].substr(19), std::string(" ") + name + " received; no further requests are taken");
    EXPECT_EQ(logLines.back().substr(19), " worker exiting");
  }
}

// SIGTERM while thousands of requests wait in the input: the worker answers in order, every
// reply a whole line, takes no further line once the signal is seen (its input still open)
// and ends as at end of input.
TEST_F(WorkerProcessTest, EndSignalWithManyRequestsBufferedStopsAfterWholeReplies) {
  ChildProcess worker(BRANTEL_FAKE_WORKER_EXE, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}});
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.write("0\tping\n"));
  ASSERT_EQ(worker.readLine(10000), okLine("0", kPong));
  // The requests fit in the input pipe at once; their replies do not fit in the output
  // pipe, so the worker is still answering when the signal comes.
  constexpr int kBuffered = 4000;
  std::string requests;
  for (int i = 1; i <= kBuffered; ++i) requests += std::to_string(i) + "\tping\n";
  ASSERT_TRUE(worker.write(requests));
  ASSERT_EQ(worker.readLine(10000), okLine("1", kPong));
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  int answered = 1;
  for (std::string line; !(line = worker.readLine(10000)).empty() && line.back() == '\n';) {
    ASSERT_EQ(line, okLine(std::to_string(++answered), kPong));
  }
  EXPECT_EQ(worker.wait(10000), 0);
  EXPECT_LT(answered, kBuffered) << "the requests after the signal are not taken";
  const std::vector<std::string> logLines = lines(logText());
  ASSERT_GE(logLines.size(), 2u) << logText();
  EXPECT_EQ(logLines[logLines.size() - 2].substr(19), " SIGTERM received; no further requests are taken");
  EXPECT_EQ(logLines.back().substr(19), " worker exiting");
}

TEST_F(WorkerProcessTest, FailingSessionIdQueryLeavesItEmpty) {
  const ProcessResult r = run("1\thello\n", R"({"connectIdStatus": -11, "release": 31})");
  EXPECT_NE(r.out.find(R"(,"toolkitMajor":31,"sessionId":"",)"), std::string::npos) << r.out;
  EXPECT_NE(logText().find(" connected, session=\n"), std::string::npos);
}

TEST_F(WorkerProcessTest, OverlongLineGetsAnErrorAndTheNextLineIsServed) {
  const std::string huge(2 * 1024 * 1024, 'x');
  // The input is larger than a pipe holds, so it goes through a file.
  const fs::path in = dir_ / "in";
  // The second request's first TAB lies beyond the kept part: it is answered all the same
  // (with the id as far as it was kept), so the controlling program is not left waiting.
  std::ofstream(in, std::ios::binary) << "big\tping\t" << huge << "\n" << huge << "\tping\n2\tping\n"
                                      << huge << "\n3\tping\n";
  const ProcessResult r = runProcess("/bin/sh", {{"PROGRAMDATA", dir_.string()}},
                                     "exec " BRANTEL_FAKE_WORKER_EXE " < " + in.string() + "\n");
  checkReplies(r.out);
  const std::string tooLong = "请求行过长（上限 1048576 字节）";
  const std::vector<std::string> replies = lines(r.out);
  ASSERT_EQ(replies.size(), 4u) << "a TAB-less line stays without reply";
  EXPECT_EQ(replies[0] + "\n", errLine("big", tooLong));
  const nlohmann::json second = nlohmann::json::parse(replies[1]);
  EXPECT_GT(second["id"].get<std::string>().size(), 1000000u);
  EXPECT_EQ(second["id"].get<std::string>().find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(second["error"]["message"], tooLong);
  EXPECT_EQ(replies[2] + "\n", okLine("2", kPong));
  EXPECT_EQ(replies[3] + "\n", okLine("3", kPong));
}

// Lines longer than one read of standard input: an escape cut apart by a read boundary is
// still undone, a line of exactly the bound is served (also with a CR before its LF), and
// one byte more is too long.
TEST_F(WorkerProcessTest, LinesLongerThanOneReadAndLinesOfTheFullLength) {
  constexpr size_t kMax = 1024 * 1024;
  std::string escapedId = "x", id = "x", jsonId = "x";
  for (int i = 0; i < 40000; ++i) {  // escape pairs on both sides of every 64 KiB boundary
    escapedId += "\\t";
    id += '\t';
    jsonId += "\\t";
  }
  const auto fullLength = [](std::string line, size_t length) { return line.append(length - line.size(), 'a'); };
  const fs::path in = dir_ / "in";
  std::ofstream(in, std::ios::binary) << escapedId << "\tping\n"
                                      << fullLength("2\tping\t", kMax) << "\n"
                                      << fullLength("3\tping\t", kMax) << "\r\n"
                                      << fullLength("4\tping\t", kMax + 1) << "\n"
                                      << "5\tping\n";
  const ProcessResult r = runProcess("/bin/sh", {{"PROGRAMDATA", dir_.string()}},
                                     "exec " BRANTEL_FAKE_WORKER_EXE " < " + in.string() + "\n");
  checkReplies(r.out);
  EXPECT_EQ(r.out, okLine(jsonId, kPong) + okLine("2", kPong) + okLine("3", kPong) +
                       errLine("4", "请求行过长（上限 1048576 字节）") + okLine("5", kPong));
}

// A request line costs a small multiple of its own length, however many fields it has.
TEST_F(WorkerProcessTest, ALineOfTabsCostsLittleMemory) {
  const auto statusKb = [](int pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
    }
    return -1L;
  };
  ChildProcess worker(BRANTEL_FAKE_WORKER_EXE, {{"PROGRAMDATA", dir_.string()}, {"BRANTEL_FAKE_TOOLKIT", "{}"}});
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.write("1\tping\n"));
  ASSERT_EQ(worker.readLine(10000), okLine("1", kPong));
  const long rest = statusKb(worker.pid(), "VmRSS:");
  std::string tabs = "2\tping";
  tabs.append(1024 * 1024 - tabs.size(), '\t');
  ASSERT_TRUE(worker.write(tabs + "\n"));
  ASSERT_EQ(worker.readLine(10000), okLine("2", kPong));
  const long peak = statusKb(worker.pid(), "VmHWM:");
  ASSERT_GT(rest, 0);
  EXPECT_LE(peak - rest, 16 * 1024) << "kB above the resting worker";
  worker.closeInput();
  EXPECT_EQ(worker.wait(10000), 0);
}

TEST_F(WorkerProcessTest, ServesModelMethodsAgainstTheHostSession) {
  const ProcessResult r = run("1\tmodel.list\n2\tfile.save\n",
                              R"({"current": 2, "models": {"1": {"name": "bolt", "dir": "/p"},
                                  "2": {"name": "frame", "dir": "/a", "type": 1}},
                                  "parts": [1], "assemblies": [2]})");
  EXPECT_EQ(r.out, okLine("1", R"({"models":[{"name":"bolt","type":"part","path":"/p"},)"
                               R"({"name":"frame","type":"assembly","path":"/a"}],"count":2})") +
                       okLine("2", R"({"saved":"frame","path":"/a"})"));
}

std::string hostConnectLine(int status) {
  return R"({"id":"0","ok":false,"error":{"code":"E_HOST_CONNECT","message":"无法连接 Ostrane（TkError=)" +
         std::to_string(status) +
         R"(）。请确认 Ostrane 已启动，且 HOST_COMM_MSG_EXE 指向 Common Files\\amd64_win\\obj\\host_comm_msg.exe。"}})" + "\n";
}

TEST_F(WorkerProcessTest, ConnectionFailureWritesOneLineExitsTwoAndReadsNoInput) {
  const std::string input = "1\tping\n2\tquit\n";
  const ProcessResult real = run(input, "{}", BRANTEL_EXE);
  EXPECT_EQ(real.out, hostConnectLine(-4));
  EXPECT_EQ(real.exitCode, 2);
  EXPECT_EQ(real.unreadInput, input);
  EXPECT_NE(logText().find(" TkHostConnect failed: -4\n"), std::string::npos);

  const ProcessResult fake = run(input, R"({"connect": -36})");
  EXPECT_EQ(fake.out, hostConnectLine(-36));
  EXPECT_EQ(fake.exitCode, 2);
  EXPECT_EQ(fake.unreadInput, input);
}

}  // namespace
