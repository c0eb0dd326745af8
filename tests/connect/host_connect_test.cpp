// The connection road as a whole, run in programs of its own (the worker, or a probe that
// calls the road once) against the simulated name server, message module and host as
// separate processes: which session the search takes and why it refuses one, what a
// failed start of the message module says and leaves behind, and a worker that connects,
// serves and ends with everything it started.
#include <dirent.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/host_connect.h"
#include "platform/named_mutex.h"
#include "platform/user_info.h"
#include "sim/session/host_process.h"
#include "sim/session/sim_process.h"
#include "tests/support/process_runner.h"
#include "tests/support/scoped_env.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/session/comm_layer_start.h"

using nlohmann::json;

namespace {

constexpr int kWait = 20000;
constexpr int kRunLimitMs = 90000;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A session record line of the simulated name server.
std::string record_line(const Fields& fields) {
  std::string line = "4711";
  for (const auto& [key, value] : fields) line += "\t" + key + "=" + value;
  return line;
}

// A complete record naming a message module at program `program` on 127.0.0.1.
Fields session_fields(int64_t program, const std::string& adr = "host:test") {
  return {{"_ProcessName", "Ostrane/Designer"}, {"_PeerType", "1"}, {"_Version", "44"}, {"_Datecode", "2025102"},
          {"_Adr1", adr}, {"_RPC_Peer_address_version", "0"}, {"_RPC_Peer_channel_address_type", "1"},
          {"_RPC_number", std::to_string(program)}, {"_RPC_version", "2"}, {"_RPC_inetaddrlen", "4"},
          {"_RPC_inetaddr", "7F00000100000000"}};
}

Fields without(Fields fields, const std::string& key) {
  Fields out;
  for (auto& f : fields)
    if (f.first != key) out.push_back(f);
  return out;
}

Fields with(Fields fields, const std::string& key, const std::string& value) {
  for (auto& f : fields)
    if (f.first == key) f.second = value;
  return fields;
}

// The record of a running simulated host, from its ready event.
Fields host_fields(const json& ready) {
  const json& mm = ready["mm"];
  return with(with(session_fields(mm["program"].get<int64_t>(), ready["connection_id"].get<std::string>()),
                   "_RPC_inetaddr", mm["netaddr"].get<std::string>() + "00000000"),
              "_RPC_number", std::to_string(static_cast<int32_t>(mm["program"].get<int64_t>())));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Simulated message modules started for this test's registry folder that still exist.
std::vector<pid_t> modules_of(const std::string& registry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string marker = std::string("BRANTEL_REGISTRY_DIR=") + registry;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    const std::string cmdline = read_file(base + "/cmdline");
    if (cmdline.rfind(SIM_MSG_MODULE_EXE, 0) != 0) continue;
    const std::string environ_text = read_file(base + "/environ");
    if (environ_text.find(marker + '\0') != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// True when no module of the registry folder exists within a generous time.
bool no_module_left(const std::string& registry) {
  for (int i = 0; i < 200; ++i) {
    if (modules_of(registry).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string host_connect_line(int status) {
  return R"({"id":"0","ok":false,"error":{"code":"E_HOST_CONNECT","message":"无法连接 Ostrane（TkError=)" +
         std::to_string(status) +
         R"(）。请确认 Ostrane 已启动，且 HOST_COMM_MSG_EXE 指向 Common Files\\amd64_win\\obj\\host_comm_msg.exe。"}})" + "\n";
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    ::setenv("BRANTEL_REGISTRY_DIR", registry_.path().c_str(), 1);
    env_ = {{"BRANTEL_REGISTRY_DIR", registry_.path()},
            {"HOST_COMM_MSG_EXE", SIM_MSG_MODULE_EXE},
            {"BRANTEL_MSG_MODULE_START_TIMEOUT", "5"},
            {"BRANTEL_MM_CALL_TIMEOUT", "20"},
            {"BRANTEL_SIM_MM_LOG", mm_log()},
            {"PROGRAMDATA", registry_.path()},
            {"OSTNMSPORT", "1"},
            {"TKDEV_OST_DEBUG", kUnset},
            {"HOSTTK_OST_DEBUG", kUnset},
            {"BRANTEL_COMM_LOG", kUnset},
            {"BRANTEL_MSG_MODULE_GUARDED_START", kUnset},
            {"BRANTEL_DEFAULT_DISPLAY", kUnset}};
  }
  void TearDown() override { EXPECT_TRUE(no_module_left(registry_.path())); }

  // Starts the simulated name server with the records; OSTNMSPORT names it.
  void name_server(const std::vector<Fields>& records) {
    std::vector<std::string> args{"--counters", "{dir}/counters", "--capture", "{dir}/capture"};
    for (const Fields& r : records) {
      args.push_back("--record");
      args.push_back(record_line(r));
    }
    ns_ = std::make_unique<SimProcess>(SIM_NAME_SERVER_EXE, args);
    ASSERT_NE(ns_->port(), 0);
    env_["OSTNMSPORT"] = std::to_string(ns_->port());
  }

  // Starts the simulated host and publishes its record; answers its ready event.
  json host() {
    host_ = std::make_unique<HostProcess>(registry_.path());
    EXPECT_TRUE(host_->started());
    json ready = host_->wait_for("ready", kWait);
    EXPECT_FALSE(ready.is_null());
    if (!ready.is_null()) name_server({host_fields(ready)});
    return ready;
  }

  ProcessResult probe(std::map<std::string, std::string> args) {
    std::map<std::string, std::string> env = env_;
    for (const char* name : {"PROBE_HOST_ID", "PROBE_DISPLAY", "PROBE_USER", "PROBE_WORKSPACE", "PROBE_TEXTPATH",
                             "PROBE_ALLOW_RANDOM", "PROBE_TIMEOUT"}) {
      env[name] = kUnset;
    }
    for (const auto& [k, v] : args) env[k] = v;
    return runProcess(CONNECT_PROBE_EXE, env, "", kRunLimitMs);
  }

  ProcessResult worker(const std::string& input) { return runProcess(BRANTEL_EXE, env_, input, kRunLimitMs); }

  std::string mm_log() const { return registry_.path() + "/mm.log"; }

  PrivateRegistry registry_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<SimProcess> ns_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(RoadTest, TwoSessionsWithoutRandomChoiceAreAmbiguousAfterFourQueries) {
  name_server({session_fields(0x40000101), session_fields(0x40000202, "host:other")});
  const ProcessResult r = probe({{"PROBE_DISPLAY", ""}, {"PROBE_USER", ""}, {"PROBE_TEXTPATH", ""}});
  EXPECT_EQ(r.out, "status -36 random 0 handle -1 -1\n");
  EXPECT_EQ(ns_->counter("query"), 4);
  EXPECT_EQ(ns_->counter("ping"), 4);
}

TEST_F(RoadTest, WithRandomChoiceTheFirstRecordIsTakenAndTheTraceShowsIt) {
  name_server({session_fields(0x40000101), session_fields(0x40000202, "host:other")});
  env_["HOST_COMM_MSG_EXE"] = registry_.path() + "/no-module";
  env_["TKDEV_OST_DEBUG"] = "3";
  const ProcessResult r = probe({{"PROBE_ALLOW_RANDOM", "1"}, {"PROBE_DISPLAY", "wks:0"}, {"PROBE_TEXTPATH", "/opt"}});
  // The module cannot start, but the session chosen is the first record's.
  EXPECT_NE(r.out.find("status -48 random 1 "), std::string::npos) << r.out;
  EXPECT_EQ(ns_->counter("query"), 1);
  EXPECT_NE(r.out.find("Foreign program : [TkHostConnectWS] (Running)\n"), std::string::npos);
  EXPECT_NE(r.out.find("Data...\n\thost_id: 'NULL'\n\tdisplay: 'wks:0'\n\tuser: 'NULL'\n\tworkspace: 'NULL'\n"
                       "\ttextpath: '/opt'\n\tallow_random: TRUE\n\ttimeout_sec: 60\nDone displaying data\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Data...\n\tstatus: -48\n\trandom_choice: TRUE\n\taddress (derived):\n"
                       "\t\taddress_version: 0\n\t\taddress:\n\t\t\ttype: 1\n\t\t\taddress: 1\n"
                       "\t\t\t\trpcnum: 1073742081\n\t\t\t\tversion: 2\n\t\t\t\tinetaddr: '7F000001'\n"
                       "\t\t\t\tnetaddr_length: 4\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Foreign program : [TkHostConnectWS] (Done)\n----------------------------------------------\n"),
            std::string::npos);
}

TEST_F(RoadTest, ARecordTheRoadCannotUseIsRefusedWithItsStatus) {
  const Fields good = session_fields(0x40000101);
  struct Case {
    const char* name;
    Fields record;
    int status;
  };
  const std::vector<Case> cases = {
      {"no _Datecode", without(good, "_Datecode"), -4},
      {"no _Version", without(good, "_Version"), -4},
      {"no _Adr1", without(good, "_Adr1"), -4},
      {"address not hexadecimal", with(good, "_RPC_inetaddr", "7F0000G100000000"), -10},
      {"no RPC number", without(good, "_RPC_number"), -10},
      {"older major release", with(good, "_Version", "43"), -98},
      {"same release, older build", with(good, "_Datecode", "2020010"), -96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    name_server({c.record});
    const ProcessResult r = probe({{"PROBE_DISPLAY", ""}, {"PROBE_USER", ""}, {"PROBE_TEXTPATH", ""}});
    EXPECT_EQ(r.out, "status " + std::to_string(c.status) + " random 0 handle -1 -1\n");
    // Refused at the first search, and again after the agent was asked.
    EXPECT_EQ(ns_->counter("query"), 2);
    EXPECT_FALSE(std::ifstream(mm_log()).good()) << "no module may start for a refused session";
  }
}

// The hex text of one search-map entry as the query carries it: each text with its length twice.
std::string entry_hex(const std::string& key, const std::string& value) {
  auto text = [](const std::string& t) {
    char length[9];
    std::snprintf(length, sizeof length, "%08x", static_cast<unsigned>(t.size()));
    std::string out = std::string(length) + length;
    for (unsigned char c : t) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", c);
      out += byte;
    }
    return out;
  };
  return text(key) + text(value);
}

TEST_F(RoadTest, TheSearchNamesDisplayUserAndWorkspaceUpperCasedAndBoundsTheTextPath) {
  char host_name[256] = {};
  ASSERT_EQ(gethostname(host_name, sizeof host_name - 1), 0);
  std::string host_upper(host_name, std::strcspn(host_name, "."));
  for (char& c : host_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env_["HOST_COMM_MSG_EXE"] = registry_.path() + "/no-module";  // a found session ends at -48
  struct Case {
    const char* name;
    const char* default_display;  // setting, nullptr: unset
    std::map<std::string, std::string> args;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const std::vector<Case> cases = {
      {"empty texts: the local host and the current user", nullptr,
       {{"PROBE_DISPLAY", ""}, {"PROBE_USER", ""}, {"PROBE_TEXTPATH", ""}},
       {{"_Display", host_upper}, {"_ProcessName", "Ostrane/Designer"}, {"_PeerType", "1"}, {"_ContactFlag", "1"}}},
      {"the default display setting up to its colon", "wks:0.0", {{"PROBE_DISPLAY", ""}}, {{"_Display", "WKS"}}},
      {"a display argument is only upper-cased", "wks:0.0",
       {{"PROBE_DISPLAY", "host:0.0"}, {"PROBE_USER", "someone"}, {"PROBE_WORKSPACE", "Werkstatt-\xC3\xA4"}},
       {{"_Display", "HOST:0.0"}, {"_UserID", "SOMEONE"}, {"_Workspace", "Werkstatt-\xC3\xA4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    name_server({session_fields(0x40000101)});
    env_["BRANTEL_DEFAULT_DISPLAY"] = c.default_display != nullptr ? c.default_display : kUnset;
    const ProcessResult r = probe(c.args);
    EXPECT_NE(r.out.find("status -48 "), std::string::npos) << r.out;
    const std::string capture = ns_->read("capture");
    for (const auto& [key, value] : c.sent) EXPECT_NE(capture.find(entry_hex(key, value)), std::string::npos) << key;
    if (c.args.count("PROBE_USER") != 0 && c.args.at("PROBE_USER").empty()) {
      EXPECT_EQ(capture.find(entry_hex("_UserID", "")), std::string::npos) << "the current user's name is sent";
    }
    EXPECT_EQ(capture.find(entry_hex("_Workspace", "")), std::string::npos);
  }

  // A text path that grows beyond its bound through a variable cannot be made a full path.
  name_server({session_fields(0x40000101)});
  env_["BIG_TEXT_ROOT"] = std::string(5000, 'x');
  const ProcessResult r = probe({{"PROBE_TEXTPATH", "$BIG_TEXT_ROOT/text"}});
  EXPECT_EQ(r.out, "status -15 random 0 handle -1 -1\n");
}

// The message module's start fails: the worker reports -48, the module's lines are on
// standard error, and neither a module nor a port-map entry is left.
TEST_F(RoadTest, AFailedModuleStartEndsWithMinus48AndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // on standard error
    const char* log_line;            // in the module's event log, or nullptr
  };
  const std::string missing = registry_.path() + "/no-such-module";
  const std::vector<Case> cases = {
      {"missing", {{"HOST_COMM_MSG_EXE", missing}},
       // The path ends the text: no line end follows it.
       {" could not start message module ", "tk_start_background_process exec_path = : " + missing},
       nullptr},
      // Reached before it ends, the module fails the version check; reached after, no
      // client can be made: either way the start fails.
      {"ends at once", {{"BRANTEL_SIM_MM_EXIT", "now"}}, {}, nullptr},
      {"version 2",
       {{"BRANTEL_SIM_MM_VERSION", "2"}},
       {"ERROR: version check failed: clnt_call status 0\n\tlocal ver 2 \n\thost_comm_msg ver 3 -> 2\n"
        "ERROR  : host_comm_msg at ",
        " 2 not started. \n"},
       "type=SHUTDOWN reply=SHUTDOWN"},
      {"initialisation refused",
       {{"BRANTEL_SIM_MM_REPLY", "error"}, {"BRANTEL_SIM_MM_REPLY_ON", "7"}},
       {"ERROR  : error response to session_initialize. (error = 99)\n"},
       "type=SHUTDOWN reply=SHUTDOWN"},
      {"initialisation answered with another type",
       {{"BRANTEL_SIM_MM_REPLY", "wrong_type"}, {"BRANTEL_SIM_MM_REPLY_ON", "7"}},
       {"ERROR  : unexpected response to session_initialize. (type = "},
       "type=SHUTDOWN reply=SHUTDOWN"},
  };
  name_server({session_fields(0x40000101)});
  const auto base = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base;
    for (const auto& [k, v] : c.env) env_[k] = v;
    std::remove(mm_log().c_str());
    const ProcessResult r = worker("1\tping\n");
    EXPECT_EQ(r.out, host_connect_line(-48));
    EXPECT_EQ(r.exitCode, 2);
    for (const std::string& line : c.lines) {
      const size_t at = r.err.find(line);
      EXPECT_NE(at, std::string::npos) << r.err;
      if (at != std::string::npos && line.back() != '\n') {
        EXPECT_NE(r.err[at + line.size()], '\n') << r.err;
      }
    }
    if (c.lines.empty()) {
      EXPECT_TRUE(r.err.find("init_message_module_2: RPC: ") != std::string::npos ||
                  r.err.find("ERROR: version check failed: ") != std::string::npos)
          << r.err;
    }
    const std::string log = read_file(mm_log());
    if (c.log_line != nullptr) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
      EXPECT_NE(log.find("event=exit"), std::string::npos) << log;
    }
    EXPECT_TRUE(no_module_left(registry_.path()));
    EXPECT_EQ(registry_.portmap_values(), std::vector<std::string>{});
  }
}

TEST_F(RoadTest, TheWorkerConnectsServesAndEndsWithEverythingItStarted) {
  const json ready = host();
  ASSERT_FALSE(ready.is_null());
  const ProcessResult r = worker("1\tping\n2\tsession.info\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string ping, info;
  std::getline(lines, ping);
  std::getline(lines, info);
  ASSERT_FALSE(ping.empty()) << r.out << r.err;
  EXPECT_EQ(json::parse(ping)["result"]["pong"], true);
  ASSERT_FALSE(info.empty()) << r.out << r.err;
  EXPECT_EQ(json::parse(info)["result"]["sessionId"], ready["connection_id"]);

  // The connect call carried the text path "." (mode -2) and the host's user_initialize ran.
  const json request = host_->wait_for("connect_request", kWait);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["mode"], -2);
  EXPECT_EQ(request["text"], ".");
  // The module was told to shut down at the worker's end and ended.
  const std::string log = read_file(mm_log());
  EXPECT_NE(log.find("type=INITIALIZE"), std::string::npos) << log;
  EXPECT_NE(log.find("type=SHUTDOWN reply=SHUTDOWN"), std::string::npos) << log;
  EXPECT_NE(log.find("event=exit"), std::string::npos) << log;
  EXPECT_TRUE(no_module_left(registry_.path()));
  // Once the host has gone too, no program of either side is left in the port map.
  ASSERT_TRUE(host_->send(R"({"cmd":"quit"})"));
  EXPECT_EQ(host_->wait_exit(kWait), 0);
  EXPECT_EQ(registry_.portmap_values(), std::vector<std::string>{});
}

TEST_F(RoadTest, ANonZeroInitStatusReplacesASuccessfulConnect) {
  ASSERT_FALSE(host().is_null());
  // The host refuses the text path during user_initialize.
  ASSERT_TRUE(host_->send(R"({"cmd":"answer","function":5359,"status":-92,"id":"p"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  const ProcessResult r = worker("1\tping\n");
  EXPECT_EQ(r.out, host_connect_line(-92));
  EXPECT_EQ(r.exitCode, 2);
}

TEST_F(RoadTest, AConnectionIdNeedsNoNameServerAndABadOneFallsBackToTheSearch) {
  host_ = std::make_unique<HostProcess>(registry_.path());
  const json ready = host_->wait_for("ready", kWait);
  ASSERT_FALSE(ready.is_null());
  const std::string id = ready["connection_id"].get<std::string>();
  ProcessResult r = probe({{"PROBE_HOST_ID", id}, {"PROBE_TEXTPATH", ""}});
  EXPECT_NE(r.out.find("status 0 random 0 handle "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("session " + id + "\n"), std::string::npos) << r.out;

  // No name server answers the fallback search.
  r = probe({{"PROBE_HOST_ID", "host:x:rpcnum:notanumber"}, {"PROBE_TEXTPATH", ""}});
  EXPECT_EQ(r.out, "status -4 random 0 handle -1 -1\n");
}

TEST_F(RoadTest, AConnectCallWithoutAnswerTimesOut) {
  ASSERT_FALSE(host().is_null());
  ASSERT_TRUE(host_->send(R"({"cmd":"answer","interface":4,"function":3,"mode":"no_answer","id":"p"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  const ProcessResult r = probe({{"PROBE_TEXTPATH", ""}, {"PROBE_TIMEOUT", "2"}});
  EXPECT_NE(r.out.find("status -11 "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("TIMEOUT occurred!! \n"), std::string::npos) << r.err;
}

// A name server that trickles its answer (a byte every 3 s, never done) holds the search
// no longer than the caller's time-out: the whole road, the second search after the
// fallback bootstrap included, ends within it.
TEST_F(RoadTest, ATricklingNameServerEndsTheSearchWithinTheConnectTimeout) {
  ns_ = std::make_unique<SimProcess>(SIM_NAME_SERVER_EXE,
                                     std::vector<std::string>{"--mode", "trickle:3000", "--counters", "{dir}/counters"});
  ASSERT_NE(ns_->port(), 0);
  env_["OSTNMSPORT"] = std::to_string(ns_->port());
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = probe({{"PROBE_TEXTPATH", ""}, {"PROBE_TIMEOUT", "2"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.out.find("status -4 random 0 handle -1 -1\n"), std::string::npos) << r.out << r.err;
  EXPECT_GE(ns_->counter("query"), 1);
  EXPECT_LT(took, std::chrono::milliseconds(2000 + 1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(RoadTest, AGuardedStartWaitsForTheStartLockWithinItsLimit) {
  ASSERT_FALSE(host().is_null());
  env_["BRANTEL_MSG_MODULE_GUARDED_START"] = "1";
  env_["BRANTEL_MSG_MODULE_START_TIMEOUT"] = "2";
  {
    // Another start holds the lock: this one gives up.
    NamedMutex* other = named_mutex_create(kStartLockName);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(named_mutex_wait(other, 1000), MutexWait::acquired);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = probe({{"PROBE_TEXTPATH", ""}});
    EXPECT_EQ(r.out, "status -48 random 0 handle -1 -1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    named_mutex_close(other);
  }
  // Free: the guarded start goes through.
  const ProcessResult r = probe({{"PROBE_TEXTPATH", ""}});
  EXPECT_NE(r.out.find("status 0 random 0 "), std::string::npos) << r.out << r.err;
}

TEST_F(RoadTest, TheHostsTerminateCallEndsTheWorkerWithExitZero) {
  ASSERT_FALSE(host().is_null());
  ChildProcess worker_process(BRANTEL_EXE, env_);
  ASSERT_TRUE(worker_process.started());
  ASSERT_TRUE(worker_process.write("1\tping\n"));
  const std::string pong = worker_process.readLine(kRunLimitMs);
  ASSERT_NE(pong.find("\"pong\":true"), std::string::npos) << pong;
  // The host ends the session while it serves the worker's next call: the terminate call
  // comes back in the worker's own session, without an answer expected.
  ASSERT_TRUE(host_->send(
      R"({"cmd":"answer","function":1137,"during_function":3,"during_interface":10,"during_mrc":2,"id":"t"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  ASSERT_TRUE(worker_process.write("2\tmodel.list\n"));
  EXPECT_EQ(worker_process.wait(kRunLimitMs), 0);
  EXPECT_EQ(worker_process.readLine(1000), "");
  // The module was told to shut down by the terminate handler.
  const std::string log = read_file(mm_log());
  EXPECT_NE(log.find("type=SHUTDOWN reply=SHUTDOWN"), std::string::npos) << log;
  EXPECT_TRUE(no_module_left(registry_.path()));
}

}  // namespace

// ---- the road's pieces decided inside this process ----------------------------------------

namespace {

TEST(ConnectStatus, CommStatusesAndSetUpAnswersMapToToolkitStatuses) {
  struct Case {
    int32_t in;
    TkError out;
  };
  for (const Case& c : {Case{0, 0}, Case{1, -37}, Case{2, -4}, Case{7, -38}, Case{9, -11}, Case{3, -11},
                        Case{-1, -11}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(connect_status_of_comm_status(c.in), c.out);
  }
  for (const Case& c : {Case{101, -33}, Case{102, -23}, Case{103, -39}, Case{104, -25}, Case{105, -48},
                        Case{106, -24}, Case{107, -25}, Case{108, -11}, Case{0, -11}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(setup_status_of_result(c.in), c.out);
  }
}

// Encodes a connect request through the getter of function 3 and returns the bytes.
std::string encode_connect(int32_t mode, const char* text, bool* ok) {
  char buffer[1024] = {};
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
  connect_request request{mode, const_cast<char*>(text)};
  connect_request* slot = &request;
  *ok = connect_req_xdr_getter(kConnectFunction)(&xdrs, &slot) != 0;
  const std::string bytes(buffer, xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  return bytes;
}

TEST(ConnectInterfaces, TheConnectRequestCarriesItsModeAndOnlyThenItsTextPath) {
  bool ok = false;
  EXPECT_EQ(encode_connect(-1, "ignored", &ok), std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_TRUE(ok);
  EXPECT_EQ(encode_connect(-2, ".", &ok), std::string("\xFF\xFF\xFF\xFE\0\0\0\x01.\0\0\0", 12));
  EXPECT_TRUE(ok);
  const std::string long_path(261, 'p');
  encode_connect(-2, long_path.c_str(), &ok);
  EXPECT_FALSE(ok);

  // Function 4 transfers nothing; the reply of 3 and 4 is empty; other functions have none.
  EXPECT_NE(connect_req_xdr_getter(kConnectNothingFunction), nullptr);
  EXPECT_NE(connect_reply_xdr_getter(kConnectFunction), nullptr);
  EXPECT_NE(connect_reply_xdr_getter(kConnectNothingFunction), nullptr);
  EXPECT_EQ(connect_req_xdr_getter(5), nullptr);
  EXPECT_EQ(connect_reply_xdr_getter(2), nullptr);
  char buffer[16] = {};
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
  int dummy = 0;
  EXPECT_TRUE(connect_reply_xdr_getter(kConnectFunction)(&xdrs, &dummy));
  EXPECT_EQ(xdr_getpos(&xdrs), 0u);
  xdr_destroy(&xdrs);
}

TEST(DefaultDisplay, TheSettingUpToItsColonElseTheLocalHostName) {
  char host[kLocalHostNameBytes + 1] = {};
  ASSERT_TRUE(get_local_host_name(host, sizeof host));
  struct Case {
    const char* setting;  // nullptr: unset
    std::string expected;
  };
  const std::string long_value(400, 'd');
  for (const Case& c : {Case{"host:0.0", "host"}, Case{"plain", "plain"}, Case{"unix:0", host}, Case{"unix", host},
                        Case{":0", host}, Case{"", host}, Case{nullptr, host}, Case{"Unix:0", "Unix"},
                        Case{long_value.c_str(), std::string(255, 'd')}}) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(unset)");
    EnvSetting setting(kDefaultDisplaySetting, c.setting);
    ASSERT_NE(default_session_display(), nullptr);
    EXPECT_EQ(std::string(default_session_display()), c.expected);
  }
}

TEST(TextPath, IsKeptUpTo255BytesAndNeverCutInsideACharacter) {
  set_text_path("/work/models");
  EXPECT_STREQ(get_text_path(), "/work/models");
  // 254 ASCII bytes and then a two-byte character: the character does not fit.
  const std::string text = std::string(254, 'a') + "\xC3\xA9" + "tail";
  set_text_path(text.c_str());
  EXPECT_EQ(std::string(get_text_path()), std::string(254, 'a'));
  set_text_path(nullptr);
  EXPECT_STREQ(get_text_path(), "");
}

TEST(UserFacts, TextsAreUpperCasedBoundedAndStayUtf8) {
  EXPECT_EQ(to_upper_case("host:0.0", 100), "HOST:0.0");
  EXPECT_EQ(to_upper_case("\xC3\xA9t\xC3\xA9", 100), "\xC3\xA9T\xC3\xA9");
  EXPECT_EQ(to_upper_case("ab\xC3\xA9", 3), "AB");
  const std::string user = get_user_name_upper(kSearchUserBytes);
  EXPECT_FALSE(user.empty());
  EXPECT_LE(user.size(), kSearchUserBytes);
  EXPECT_EQ(user.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
}

}  // namespace
