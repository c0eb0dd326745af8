// The simulated host as a process: its start-up event and addresses, the control pipe's
// answers to good and bad commands, a clean exit that leaves no registration behind, and
// a toolkit call carried over the real protocol. The test plays the worker with its own
// message module and callback service; the packets it sends and reads are written and
// read word by word here, not with the host's coders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/session/host_process.h"
#include "sim/session/sim_process.h"
#include "platform/net_mode.h"
#include "sim/common/mm_client.h"
#include "sim/host/host_rpc_server.h"
#include "sim/msg_module/mm_core.h"
#include "toolkit/transport/socket_layer.h"

using nlohmann::json;

namespace {

constexpr int kWait = 15000;
// Network-address bytes of a type 1 address on the wire: 8 in IPv4 mode, 16 in IPv6 mode.
int g_netaddr_units = 8;

uint16_t registered_port(uint32_t program, uint32_t version) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return pmap_getport_address(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, program, version, IPPROTO_TCP);
}

class SimHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    ::setenv("BRANTEL_REGISTRY_DIR", registry_.path().c_str(), 1);
    set_ipv6_mode(kIpv4OnlyMode);
  }
  PrivateRegistry registry_;
};

TEST_F(SimHostTest, StartsWithItsAddressesAndQuitsLeavingNothingRegistered) {
  json ready;
  uint32_t callback_program = 0;
  uint32_t mm_program = 0;
  {
    HostProcess host(registry_.path());
    ASSERT_TRUE(host.started());
    ready = host.next_event(kWait);
    ASSERT_EQ(ready.value("event", ""), "ready") << ready.dump();
    EXPECT_EQ(ready["pid"].get<int>(), host.pid());
    callback_program = ready["callback"]["program"].get<uint32_t>();
    mm_program = ready["mm"]["program"].get<uint32_t>();
    EXPECT_GE(callback_program, 0x40000000u);
    EXPECT_LT(callback_program, 0x60000000u);
    EXPECT_NE(callback_program, mm_program);
    EXPECT_EQ(ready["callback"]["version"], 2);
    EXPECT_EQ(ready["mm"]["address_type"], 1);
    EXPECT_GT(ready["mm"]["incarnation"].get<int64_t>(), 0);
    EXPECT_EQ(ready["mm"]["netaddr"].get<std::string>().size(), 8u);  // 4 bytes as hex
    const std::string id = ready["connection_id"].get<std::string>();
    EXPECT_NE(id.find(":rpcnum:" + std::to_string(static_cast<int32_t>(mm_program)) + ":rpcversion:2:"),
              std::string::npos) << id;
    EXPECT_NE(id.find(":netaddr:" + ready["mm"]["netaddr"].get<std::string>() + "00000000:netaddr_length:4"),
              std::string::npos) << id;
    // Both programs can be found, so a worker can reach them.
    EXPECT_NE(registered_port(callback_program, 2), 0);
    EXPECT_NE(registered_port(mm_program, 2), 0);
    if (!use_real_portmapper()) {
      EXPECT_FALSE(registry_.portmap_values().empty());
    }

    ASSERT_TRUE(host.send(R"({"cmd":"quit","id":"q1"})"));
    json ok = host.wait_for("ok", kWait);
    ASSERT_FALSE(ok.is_null());
    EXPECT_EQ(ok["id"], "q1");
    EXPECT_FALSE(host.wait_for("bye", kWait).is_null());
    EXPECT_EQ(host.wait_exit(kWait), 0);
  }
  EXPECT_EQ(registered_port(callback_program, 2), 0);
  EXPECT_EQ(registered_port(callback_program, 1), 0);
  EXPECT_EQ(registered_port(mm_program, 2), 0);
  for (const auto& value : registry_.portmap_values()) ADD_FAILURE() << "left in the registry: " << value;
}

// End of input and SIGTERM end the host as "quit" does. A last line without its line end
// is still served.
TEST_F(SimHostTest, EndOfInputAndTerminationEndTheHostCleanly) {
  for (bool by_signal : {false, true}) {
    HostProcess host(registry_.path());
    ASSERT_FALSE(host.wait_for("ready", kWait).is_null());
    if (by_signal) {
      ::kill(host.pid(), SIGTERM);
    } else {
      ASSERT_TRUE(host.send_raw(R"({"cmd":"state"})"));
      host.close_input();
      EXPECT_FALSE(host.wait_for("state", kWait).is_null());
    }
    EXPECT_FALSE(host.wait_for("bye", kWait).is_null()) << by_signal;
    EXPECT_EQ(host.wait_exit(kWait), 0) << by_signal;
    for (const auto& value : registry_.portmap_values()) ADD_FAILURE() << "left in the registry: " << value;
  }
}

TEST_F(SimHostTest, BadCommandsGetAnErrorEventAndTheHostGoesOn) {
  HostProcess host(registry_.path());
  ASSERT_FALSE(host.wait_for("ready", kWait).is_null());
  const std::vector<std::string> bad = {
      "not json",
      "[1,2,3]",
      R"({"cmd":"answer","function":598,"mode":"sometimes"})",
      R"({"cmd":"answer","wrong":"colour"})",
      R"({"cmd":"on_request","action":"maybe"})",
      R"({"cmd":"current","name":"NO_SUCH_MODEL"})",
      R"({"cmd":"no_such_command"})",
      R"({"cmd":"send_message","type":"abort"})",  // the worker's module is not known yet
      R"({"cmd":"x","a":{"b":{"c":{"d":{"e":{"f":1}}}}}})",
      R"({"cmd":"x","s":"unterminated)",
      std::string(70000, 'x'),
  };
  for (const auto& line : bad) {
    ASSERT_TRUE(host.send(line));
    json e = host.next_event(kWait);
    EXPECT_EQ(e.value("event", ""), "error") << line.substr(0, 80) << " -> " << e.dump();
  }
  ASSERT_TRUE(host.send(R"({"cmd":"answer","function":598,"mode":"ack_with_reply","id":7})"));
  json ok = host.next_event(kWait);
  EXPECT_EQ(ok.value("event", ""), "ok");
  EXPECT_EQ(ok["id"], "7");
  ASSERT_TRUE(host.send(R"({"cmd":"state"})"));
  json state = host.wait_for("state", kWait);
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["plans"], 1);
  EXPECT_NE(state["models"].get<std::string>().find("BRACKET saves=0 regenerations=0 current"), std::string::npos);
  // Every event carries a time stamp that does not go back.
  double last = 0;
  for (const auto& e : host.seen()) {
    ASSERT_TRUE(e.contains("t")) << e.dump();
    EXPECT_GE(e["t"].get<double>(), last);
    last = e["t"].get<double>();
  }
  ASSERT_TRUE(host.send(R"({"cmd":"quit"})"));
  EXPECT_EQ(host.wait_exit(kWait), 0) << host.stderr_text();
}

// One query to the name server, written and read by hand: head 64 00 00 00, command 5,
// a map of one entry (every key and value with its length twice); the reply's records as
// key -> value maps.
std::vector<std::map<std::string, std::string>> query_name_server(int port) {
  std::vector<std::map<std::string, std::string>> records;
  std::string q("\x64\x00\x00\x00\x05", 5);
  auto put = [&](int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    q.append(reinterpret_cast<const char*>(&n), 4);
  };
  const std::string key = "_ProcessName", value = "Ostrane/Designer";
  put(0);
  put(1);
  put(static_cast<int32_t>(key.size()));
  put(static_cast<int32_t>(key.size()));
  q += key;
  put(static_cast<int32_t>(value.size()));
  put(static_cast<int32_t>(value.size()));
  q += value;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, q.data(), q.size(), 0) < 0) {
    ::close(fd);
    return records;
  }
  std::string in;
  char chunk[4096];
  ::shutdown(fd, SHUT_WR);
  ssize_t got;
  while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) in.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  size_t pos = 1;
  auto get = [&]() {
    uint32_t n = 0;
    if (pos + 4 <= in.size()) std::memcpy(&n, in.data() + pos, 4);
    pos += 4;
    return static_cast<int32_t>(ntohl(n));
  };
  auto text = [&]() {
    int32_t n = get();
    std::string s = pos + n <= in.size() && n >= 0 ? in.substr(pos, static_cast<size_t>(n)) : "";
    pos += static_cast<size_t>(std::max(n, 0));
    return s;
  };
  if (in.empty() || in[0] != 0) return records;
  const int32_t count = get();
  for (int32_t r = 0; r < count && pos < in.size(); ++r) {
    get();  // process id
    const int32_t entries = get();
    std::map<std::string, std::string> record;
    for (int32_t e = 0; e < entries && pos < in.size(); ++e) {
      get();
      std::string k = text();
      get();
      record[k] = text();
    }
    records.push_back(record);
  }
  return records;
}

// The host publishes its session at the name server with the keys the worker's search
// reads (its module's address among them) and withdraws it when it ends.
TEST_F(SimHostTest, EscapedUnitsOfCommandsAreDecodedAsUtf16) {
  HostProcess host(registry_.path());
  ASSERT_FALSE(host.wait_for("ready", kWait).is_null());
  // The command name comes back in its error event: a plain unit, a surrogate pair and an
  // ASCII unit decode to their UTF-8 forms; a lone or broken surrogate fails the line.
  struct Case {
    const char* line;
    const char* cmd;  // nullptr: the line is refused before it is a command
  };
  const Case cases[] = {
      {R"({"cmd":"\u00c6\ud83d\ude00\u0041"})", "\xC3\x86\xF0\x9F\x98\x80" "A"},
      {R"({"cmd":"\u20ac"})", "\xE2\x82\xAC"},
      {R"({"cmd":"\ud83d"})", nullptr},
      {R"({"cmd":"\ude00"})", nullptr},
      {R"({"cmd":"\ud83d\u0041"})", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(host.send(c.line));
    json e = host.next_event(kWait);
    EXPECT_EQ(e.value("event", ""), "error") << c.line << " -> " << e.dump();
    if (c.cmd != nullptr) {
      EXPECT_EQ(e.value("cmd", ""), c.cmd) << c.line;
      EXPECT_NE(e.value("message", "").find(std::string("unknown command ") + c.cmd), std::string::npos) << e.dump();
    } else {
      EXPECT_FALSE(e.contains("cmd") && !e["cmd"].get<std::string>().empty()) << c.line << " -> " << e.dump();
    }
  }
  ASSERT_TRUE(host.send(R"({"cmd":"quit"})"));
  EXPECT_EQ(host.wait_exit(kWait), 0) << host.stderr_text();
}

TEST_F(SimHostTest, PublishesItsSessionAtTheNameServerAndWithdrawsItAtTheEnd) {
  SimProcess name_server(SIM_NAME_SERVER_EXE, {});
  ASSERT_NE(name_server.port(), 0);
  HostProcess host(registry_.path());
  json ready = host.wait_for("ready", kWait);
  ASSERT_FALSE(ready.is_null());
  ASSERT_TRUE(host.send(json{{"cmd", "publish"}, {"port", name_server.port()}, {"user", "tester"},
                             {"keys", {{"_Datecode", nullptr}, {"_Extra", "x"}}}}.dump()));
  ASSERT_FALSE(host.wait_for("ok", kWait).is_null()) << host.seen().back().dump();
  auto records = query_name_server(name_server.port());
  ASSERT_EQ(records.size(), 1u);
  auto& r = records[0];
  EXPECT_EQ(r["_RPC_number"], std::to_string(ready["mm"]["program"].get<uint32_t>()));
  EXPECT_EQ(r["_RPC_version"], "2");
  EXPECT_EQ(r["_RPC_Peer_channel_address_type"], "1");
  EXPECT_EQ(r["_RPC_inetaddr"], ready["mm"]["netaddr"].get<std::string>() + "00000000");
  EXPECT_EQ(r["_Adr1"], ready["connection_id"]);
  EXPECT_EQ(r["_UserID"], "TESTER");
  EXPECT_EQ(r.count("_Display"), 0u);  // not given: any display matches
  EXPECT_EQ(r["_PeerType"], "1");
  EXPECT_EQ(r["_Version"], "44.0");
  EXPECT_EQ(r.count("_Datecode"), 0u);  // left out on purpose
  EXPECT_EQ(r["_Extra"], "x");
  ASSERT_TRUE(host.send(R"({"cmd":"quit"})"));
  EXPECT_EQ(host.wait_exit(kWait), 0);
  EXPECT_TRUE(query_name_server(name_server.port()).empty());
}

// ---- the test as the worker ----------------------------------------------------------------

// Hand-written XDR: big-endian 4-byte units.
struct Words {
  std::string bytes;
  Words& i32(int32_t v) {
    uint32_t n = htonl(static_cast<uint32_t>(v));
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
  }
  // A type 1 address: version, type, number, version, then the address bytes each as one
  // unit (8 in IPv4 mode, the last 4 zero; 16 in IPv6 mode).
  Words& address(int32_t program, const uint8_t* netaddr) {
    i32(0).i32(1).i32(program).i32(2);
    for (int i = 0; i < g_netaddr_units; ++i) i32(g_netaddr_units == 16 || i < 4 ? netaddr[i] : 0);
    return *this;
  }
  Words& sid(int32_t serial, int32_t pid) { return i32(serial).i32(pid).i32(0).i32(0); }
  // 8 bytes as they lie in memory (little-endian): handles, presence words, visit slots.
  Words& le64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

struct Reader {
  const std::string& bytes;
  size_t pos = 0;
  bool ok = true;
  int32_t i32() {
    if (pos + 4 > bytes.size()) {
      ok = false;
      return 0;
    }
    uint32_t n;
    std::memcpy(&n, bytes.data() + pos, 4);
    pos += 4;
    return static_cast<int32_t>(ntohl(n));
  }
  void raw(size_t n) {
    if (pos + n > bytes.size()) ok = false;
    else pos += n;
  }
  // Counted wide text: units with terminator, then little-endian units padded to 4.
  std::u16string wide() {
    int32_t n = i32();
    std::u16string out;
    if (n < 0 || pos + static_cast<size_t>(n) * 2 > bytes.size()) {
      ok = false;
      return out;
    }
    for (int32_t k = 0; k < n; ++k) {
      char16_t u = static_cast<char16_t>(static_cast<uint8_t>(bytes[pos + 2 * k]) |
                                         (static_cast<uint8_t>(bytes[pos + 2 * k + 1]) << 8));
      if (u != 0) out.push_back(u);
    }
    raw((static_cast<size_t>(n) * 2 + 3) / 4 * 4);
    return out;
  }
  void skip_address() {
    i32();
    if (i32() == 1) {
      for (int i = 0; i < 2 + g_netaddr_units; ++i) i32();
    }
  }
};

bool_t put_bytes(XDR* xdrs, std::string* bytes) {
  return xdr_opaque(xdrs, bytes->data(), static_cast<u_int>(bytes->size()));
}

struct AckHead {
  int32_t words[8] = {};
  int32_t sid[4] = {};
  // ACK_WITH_REPLY of 598: reply flag, procedure word, handle (2 units), status.
  int32_t payload[5] = {};
};

// Reads an acknowledgement header (comm version 2: the id is present) field by field.
bool_t get_ack(XDR* xdrs, AckHead* head) {
  for (int32_t& w : head->words)
    if (!xdr_int(xdrs, &w)) return FALSE;
  for (int a = 0; a < 2; ++a) {
    int32_t version = 0, type = 0;
    if (!xdr_int(xdrs, &version) || !xdr_int(xdrs, &type)) return FALSE;
    if (type == 1)
      for (int i = 0; i < 2 + g_netaddr_units; ++i)
        if (!xdr_int(xdrs, &version)) return FALSE;
  }
  for (int32_t& w : head->sid)
    if (!xdr_int(xdrs, &w)) return FALSE;
  if (head->words[5] == 1 && head->words[3] == 598)
    for (int32_t& w : head->payload)
      if (!xdr_int(xdrs, &w)) return FALSE;
  return TRUE;
}

// The worker's side: its own message module and callback service.
class FakeWorker {
 public:
  explicit FakeWorker(uint32_t base) {
    simmm::Config config;
    config.program = static_cast<int32_t>(base + 1);
    config.version = 2;
    config.switches.lock = simmm::LockMode::never;
    module_ = std::make_unique<simmm::Module>(config);
    std::string error;
    ok_ = module_->open(&error) && module_->start();
    ok_ = ok_ && server_.start(base, 2, [this](simhost::RpcCall& call) { on_call(call); }, &error) &&
          pmap_set(base, 2, IPPROTO_TCP, server_.port());
    program_ = base;
    simwire::local_channel_address(static_cast<int32_t>(base), 2, &callback_);
  }
  ~FakeWorker() {
    server_.stop();
    pmap_unset(program_, 2);
    module_->stop();
  }
  bool ok() const { return ok_; }
  simwire::ChannelAddress mm() const { return module_->address(); }
  const simwire::ChannelAddress& callback() const { return callback_; }

  // The next message in its module's queue, within the time.
  bool next_message(simwire::SessionMessage* out, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    CLIENT* client = simwire::client_for_address(mm());
    if (client == nullptr) return false;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      simwire::MmRequest request;
      request.type = simwire::kTypeGetNext;
      simwire::MmReply reply;
      if (simwire::call_module(client, simwire::kProcGetNext, &request, &reply, 5) == RPC_SUCCESS &&
          reply.type == simwire::kTypeGetNext && reply.queued.queue_id != 0) {
        *out = reply.queued.message;
        got = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    clnt_destroy(client);
    return got;
  }

  // The next packet the host sent to this callback service (its raw argument bytes).
  bool next_packet(std::string* out, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !packets_.empty(); })) return false;
    *out = packets_.front();
    packets_.erase(packets_.begin());
    return true;
  }

 private:
  void on_call(simhost::RpcCall& call) {
    std::string bytes = call.args_bytes();
    // Acknowledge with the packet's own header words and addresses as received: the
    // first 8 words, both addresses and the session id (everything before the payload).
    Reader r{bytes};
    for (int i = 0; i < 8; ++i) r.i32();
    r.skip_address();
    r.skip_address();
    for (int i = 0; i < 4; ++i) r.i32();
    std::string head = bytes.substr(0, r.ok ? r.pos : 0);
    if (head.size() >= 24) {
      uint32_t ack = htonl(2);
      std::memcpy(head.data() + 20, &ack, 4);  // data_kind
    }
    call.reply(reinterpret_cast<xdrproc_t>(put_bytes), &head);
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(bytes);
    cv_.notify_all();
  }

  std::unique_ptr<simmm::Module> module_;
  simhost::RpcServer server_;
  simwire::ChannelAddress callback_;
  uint32_t program_ = 0;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> packets_;
};

simwire::ChannelAddress address_of(const json& a) {
  simwire::ChannelAddress out;
  out.address_type = 1;
  out.rpcnum = static_cast<int32_t>(a["program"].get<uint32_t>());
  out.rpcversion = a["version"].get<int32_t>();
  const std::string hex = a["netaddr"].get<std::string>();
  out.netaddr_length = static_cast<int32_t>(std::min<size_t>(hex.size() / 2, 16));
  for (int i = 0; i < out.netaddr_length; ++i) out.netaddr[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

class SimHostCallTest : public SimHostTest {
 protected:
  // IPv6 address mode for the host and this process (16-byte addresses on the wire).
  virtual bool ipv6() const { return false; }
  void SetUp() override {
    SimHostTest::SetUp();
    std::vector<std::string> env;
    if (ipv6()) {
      set_ipv6_mode(kIpv6Mode);
      g_netaddr_units = 16;
      env.push_back("BTK_NET_IPV6_MODE=1");
    }
    host_ = std::make_unique<HostProcess>(registry_.path(), env);
    ready_ = host_->wait_for("ready", kWait);
    ASSERT_FALSE(ready_.is_null());
    worker_ = std::make_unique<FakeWorker>(0x4C000000u + ((static_cast<uint32_t>(::getpid()) * 8u) & 0x00FFFFF8u));
    ASSERT_TRUE(worker_->ok());
  }
  void TearDown() override {
    worker_.reset();
    if (host_) {
      host_->send(R"({"cmd":"quit"})");
      // A clean exit: no sanitizer report, no call left behind.
      EXPECT_EQ(host_->wait_exit(kWait), 0) << host_->stderr_text();
    }
    host_.reset();
    set_ipv6_mode(kIpv4OnlyMode);
    g_netaddr_units = 8;
  }

  // Asks the host's module for a session; answers the id the host accepted with.
  bool open_session(int32_t serial, simwire::SessionId* accepted) {
    simwire::SessionMessage m;
    m.msg_type = simwire::kMsgRequest;
    m.session = {serial, static_cast<int32_t>(::getpid()), 0, 0};
    m.request_id = -1;
    m.request_address = worker_->callback();
    m.mm_address = worker_->mm();
    simwire::MmReply reply;
    if (simwire::send_message_to(address_of(ready_["mm"]), m, &reply, 10) != RPC_SUCCESS) return false;
    simwire::SessionMessage answer;
    if (!worker_->next_message(&answer, kWait) || answer.msg_type != simwire::kMsgAccept) return false;
    *accepted = answer.session;
    return answer.request_id == 1;
  }

  // A packet header from the worker: comm version 2, its two addresses, its session.
  Words head(int32_t interface_number, int32_t function, int32_t data_kind, int32_t serial, int32_t id) {
    uint8_t local[16];
    std::memcpy(local, worker_->callback().netaddr, 16);
    Words w;
    w.i32(2).i32(0).i32(interface_number).i32(function).i32(0).i32(data_kind).i32(id).i32(0);
    w.address(worker_->callback().rpcnum, local).address(worker_->mm().rpcnum, local);
    w.sid(serial, static_cast<int32_t>(::getpid()));
    return w;
  }

  clnt_stat send_to_host(int32_t function, std::string* bytes, AckHead* ack) {
    CLIENT* client = simwire::client_for_address(address_of(ready_["callback"]));
    if (client == nullptr) return RPC_CANTSEND;
    timeval timeout{10, 0};
    clnt_stat status = clnt_call(client, static_cast<rpcproc_t>(function), reinterpret_cast<xdrproc_t>(put_bytes),
                                 reinterpret_cast<char*>(bytes), reinterpret_cast<xdrproc_t>(get_ack),
                                 reinterpret_cast<char*>(ack), timeout);
    clnt_destroy(client);
    return status;
  }

  // The same QUESTION in a session whose id the host chose.
  clnt_stat send_question_in(const simwire::SessionId& sid, int32_t id, AckHead* ack) {
    Words w = head(0, 598, 0, sid.serial, id);
    // Replace the session id words (the last four of the header) with the host's id.
    w.bytes.resize(w.bytes.size() - 16);
    w.i32(sid.serial).i32(sid.process_id).i32(sid.host_number).i32(static_cast<int32_t>(sid.microseconds));
    w.i32(0).i32(0x1234).i32(0).i32(0).i32(0).i32(598);
    return send_to_host(598, &w.bytes, ack);
  }

  // Sends the QUESTION of a procedure without arguments (598) and answers the RPC status.
  clnt_stat send_question(int32_t serial, int32_t id, AckHead* ack) {
    Words w = head(0, 598, 0, serial, id);
    // Request head: empty host text, RPC number, three zero header words, procedure word.
    w.i32(0).i32(0x1234).i32(0).i32(0).i32(0).i32(598);
    return send_to_host(598, &w.bytes, ack);
  }

  std::unique_ptr<HostProcess> host_;
  json ready_;
  std::unique_ptr<FakeWorker> worker_;
};

TEST_F(SimHostCallTest, CurrentModelCallIsAcknowledgedThenAnsweredAsATransferOfItsOwn) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(4, &sid));
  EXPECT_EQ(sid.serial, 4);  // accepted keeping the worker's id
  AckHead ack;
  ASSERT_EQ(send_question(4, 9, &ack), RPC_SUCCESS);
  EXPECT_EQ(ack.words[2], 0);    // interface
  EXPECT_EQ(ack.words[3], 598);  // function
  EXPECT_EQ(ack.words[5], 2);    // ACK
  EXPECT_EQ(ack.words[6], 9);    // id

  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));
  Reader r{packet};
  EXPECT_EQ(r.i32(), 2);    // comm version
  EXPECT_EQ(r.i32(), 0);    // reserved
  EXPECT_EQ(r.i32(), 0);    // interface
  EXPECT_EQ(r.i32(), 598);  // function
  EXPECT_EQ(r.i32(), 0);    // interface version
  EXPECT_EQ(r.i32(), 3);    // REPLY_TRANSFER
  EXPECT_EQ(r.i32(), 9);    // the question's id
  EXPECT_EQ(r.i32(), 0);    // may_return_callback
  r.skip_address();
  r.skip_address();
  EXPECT_EQ(r.i32(), 4);  // session id: the worker's
  EXPECT_EQ(r.i32(), static_cast<int32_t>(::getpid()));
  r.i32();
  r.i32();
  // Reply: flag 0, procedure word, then the result: model handle (8-byte memory image), status.
  EXPECT_EQ(r.i32(), 0);
  EXPECT_EQ(r.i32(), 598);
  const uint32_t low = static_cast<uint32_t>(r.i32());
  const uint32_t high = static_cast<uint32_t>(r.i32());
  EXPECT_EQ(ntohl(low), 0x00001000u);
  EXPECT_EQ(ntohl(high), 0x00005EEDu);
  EXPECT_EQ(r.i32(), 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pos, packet.size());

  json call = host_->wait_for("toolkit_call", kWait);
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["function"], 598);
  EXPECT_EQ(call["name"], "TkMdlCurrentGet");
  EXPECT_FALSE(host_->wait_for("answered", kWait, [](const json& e) { return e["outcome"] == "delivered"; }).is_null());
  bool saw_question = false;
  for (const auto& e : host_->seen())
    if (e.value("event", "") == "packet" && e["dir"] == "in" && e["kind"] == "QUESTION") {
      saw_question = true;
      EXPECT_EQ(e["sid"], "4." + std::to_string(::getpid()) + ".0.0");
      EXPECT_EQ(e["procedure"], 598);
    }
  EXPECT_TRUE(saw_question);
}

// A timed run switches the events off: commands are still answered, a whole call leaves
// no event, and switching them on again brings them back.
TEST_F(SimHostCallTest, EventsSwitchedOffLeaveOnlyTheCommandAnswers) {
  const auto call_events = [this](size_t from) {
    size_t n = 0;
    for (size_t i = from; i < host_->seen().size(); ++i) {
      const std::string name = host_->seen()[i].value("event", "");
      n += name == "packet" || name == "toolkit_call" || name == "session_message" || name == "answered";
    }
    return n;
  };
  ASSERT_TRUE(host_->send(R"({"cmd":"settings","events":false,"id":"off"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait, [](const json& e) { return e.value("id", "") == "off"; }).is_null());
  const size_t quiet_from = host_->seen().size();
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(30, &sid));
  AckHead ack;
  ASSERT_EQ(send_question(30, 1, &ack), RPC_SUCCESS);
  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));  // the reply came
  // Events are written in order: once "state" is read, everything before it has been.
  ASSERT_TRUE(host_->send(R"({"cmd":"state"})"));
  ASSERT_FALSE(host_->wait_for("state", kWait).is_null());
  EXPECT_EQ(call_events(quiet_from), 0u);

  ASSERT_TRUE(host_->send(R"({"cmd":"settings","events":true,"id":"on"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait, [](const json& e) { return e.value("id", "") == "on"; }).is_null());
  const size_t loud_from = host_->seen().size();
  ASSERT_TRUE(open_session(31, &sid));
  ASSERT_EQ(send_question(31, 2, &ack), RPC_SUCCESS);
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));
  EXPECT_FALSE(host_->wait_for("answered", kWait).is_null());
  EXPECT_GT(call_events(loud_from), 0u);
}

TEST_F(SimHostCallTest, ReplyInsideTheAcknowledgementWithAForcedStatus) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(20, &sid));
  ASSERT_TRUE(host_->send(R"({"cmd":"answer","function":598,"mode":"ack_with_reply","status":-4})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  AckHead ack;
  ASSERT_EQ(send_question(20, 23, &ack), RPC_SUCCESS);
  EXPECT_EQ(ack.words[5], 1);  // ACK_WITH_REPLY
  EXPECT_EQ(ack.words[6], 23);
  EXPECT_EQ(ack.sid[0], 20);
  EXPECT_EQ(ack.payload[0], 0);
  EXPECT_EQ(ack.payload[1], 598);
  EXPECT_EQ(ack.payload[4], -4);
  // Nothing follows as a transfer of its own.
  std::string packet;
  EXPECT_FALSE(worker_->next_packet(&packet, 300));
}

// Wrong fields on the acknowledgement, one per call: each lands in the ACK as asked.
TEST_F(SimHostCallTest, WrongFieldsOnTheAcknowledgement) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(24, &sid));
  const struct {
    const char* wrong;
    int index;         // header word (8: session serial)
    int32_t expected;  // what the ACK carries there
  } cases[] = {
      {"sid", 8, 26}, {"id", 6, 61 + 7}, {"function", 3, 599}, {"data_kind", 5, 3}, {"interface", 2, 7},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(host_->send(json{{"cmd", "answer"}, {"function", 598}, {"wrong_ack", c.wrong}}.dump()));
    ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
    AckHead ack;
    ASSERT_EQ(send_question(24, 61, &ack), RPC_SUCCESS) << c.wrong;
    const int32_t got = c.index == 8 ? ack.sid[0] : ack.words[c.index];
    EXPECT_EQ(got, c.expected) << c.wrong;
  }
}

// The liveness switches of the host's module, as the worker's liveness check sees them.
TEST_F(SimHostCallTest, ModuleLivenessFaults) {
  const simwire::ChannelAddress mm = address_of(ready_["mm"]);
  auto alive_answer = [&](int32_t* value) {
    CLIENT* client = simwire::client_for_address(mm);
    if (client == nullptr) return RPC_CANTSEND;
    simwire::MmRequest request;
    request.type = simwire::kTypeAreYouAlive;
    simwire::MmReply reply;
    clnt_stat status = simwire::call_module(client, simwire::kProcAreYouAlive, &request, &reply, 5);
    clnt_destroy(client);
    *value = reply.value;
    return status;
  };
  int32_t value = 0;
  ASSERT_EQ(alive_answer(&value), RPC_SUCCESS);
  EXPECT_EQ(value, ready_["mm"]["incarnation"].get<int32_t>());
  const struct {
    const char* command;
    bool answers;
    int32_t expected;
  } steps[] = {
      {R"({"cmd":"mm","switch":"incarnation=77"})", true, 77},
      {R"({"cmd":"mm","switch":"alive=0"})", true, 0},
      {R"({"cmd":"mm","switch":"alive=1"})", true, 77},
      {R"({"cmd":"mm_kill"})", false, 0},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(host_->send(step.command));
    ASSERT_FALSE(host_->wait_for("ok", kWait).is_null()) << step.command;
    clnt_stat status = alive_answer(&value);
    if (step.answers) {
      ASSERT_EQ(status, RPC_SUCCESS) << step.command;
      EXPECT_EQ(value, step.expected) << step.command;
    } else {
      EXPECT_NE(status, RPC_SUCCESS) << step.command;
    }
  }
}

TEST_F(SimHostCallTest, FaultyAnswersAndUnknownSessionsFailTheRpcCall) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(6, &sid));
  struct Case {
    const char* plan;
    int32_t serial;
    clnt_stat expected;
  } cases[] = {
      {R"({"cmd":"answer","function":598,"mode":"system_error"})", 6, RPC_SYSTEMERROR},
      {R"({"cmd":"answer","function":598,"mode":"garbage"})", 6, RPC_CANTDECODERES},
      {R"({"cmd":"answer","function":598,"mode":"truncated"})", 6, RPC_CANTDECODERES},
      {nullptr, 8, RPC_SYSTEMERROR},  // a session the host never accepted
  };
  for (const auto& c : cases) {
    if (c.plan != nullptr) {
      ASSERT_TRUE(host_->send(c.plan));
      ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
    }
    AckHead ack;
    EXPECT_EQ(send_question(c.serial, 11, &ack), c.expected) << (c.plan ? c.plan : "unknown session");
  }
  EXPECT_FALSE(host_->wait_for("skip", kWait).is_null());

  // A reply cut in the middle of its result: the header whole, the result not.
  ASSERT_TRUE(host_->send(R"({"cmd":"answer","function":598,"mode":"truncated_reply"})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  AckHead ack;
  ASSERT_EQ(send_question(6, 13, &ack), RPC_SUCCESS);
  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));
  Reader r{packet};
  for (int i = 0; i < 8; ++i) r.i32();
  r.skip_address();
  r.skip_address();
  for (int i = 0; i < 4; ++i) r.i32();
  ASSERT_TRUE(r.ok);
  const size_t payload = packet.size() - r.pos;
  EXPECT_GT(payload, 0u);
  EXPECT_LT(payload, 20u);  // flag, procedure word, handle (8), status
  EXPECT_EQ(payload % 4, 0u);
}

TEST_F(SimHostCallTest, GarbageFromTheWorkerIsRefusedAndTheHostStaysUp) {
  for (size_t n : {0u, 4u, 44u, 400u}) {
    std::string junk(n, '\xEE');
    CLIENT* client = simwire::client_for_address(address_of(ready_["callback"]));
    ASSERT_NE(client, nullptr);
    AckHead ack;
    timeval timeout{10, 0};
    clnt_stat status = clnt_call(client, 598, reinterpret_cast<xdrproc_t>(put_bytes), reinterpret_cast<char*>(&junk),
                                 reinterpret_cast<xdrproc_t>(get_ack), reinterpret_cast<char*>(&ack), timeout);
    clnt_destroy(client);
    EXPECT_EQ(status, RPC_SYSTEMERROR) << n;
  }
  // A valid visit question cut short at every word: each cut is refused on its own and
  // leaves nothing decoded behind (the host's clean exit is checked at tear-down).
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(18, &sid));
  Words visit = head(0, 690, 0, 18, 41);
  visit.i32(0).i32(0x1234).i32(0).i32(0).i32(0).i32(690);
  visit.le64(1).i32(2).i32(0x1000).le64(0x00005EED00001000ull).le64(0xFFFFFFFFull).le64(5);
  for (size_t cut = 4; cut < visit.bytes.size(); cut += 4) {
    std::string part = visit.bytes.substr(0, cut);
    AckHead ack;
    EXPECT_EQ(send_to_host(690, &part, &ack), RPC_SYSTEMERROR) << cut;
  }
  ASSERT_TRUE(host_->send(R"({"cmd":"state"})"));
  json state = host_->wait_for("state", kWait);
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["jobs"], 0);
}

// A call of the host outside any call of the worker: it asks the worker's module for a
// session of its own (an odd serial outranks the worker's even ones), waits for the
// ACCEPT, and sends its QUESTION in the session the worker accepted.
TEST_F(SimHostCallTest, HostCallOnANewSessionWaitsForTheWorkersAccept) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(12, &sid));  // the host learns where the worker's module is
  ASSERT_TRUE(host_->send(R"({"cmd":"call","session":"new","function":97,"mrc":2,"slot":3,"tag":"t1"})"));
  simwire::SessionMessage request;
  ASSERT_TRUE(worker_->next_message(&request, kWait));
  EXPECT_EQ(request.msg_type, simwire::kMsgRequest);
  EXPECT_EQ(request.session.serial % 2, 1);
  EXPECT_LT(request.request_id, 0);  // a new session
  EXPECT_EQ(request.request_address.rpcnum, static_cast<int32_t>(ready_["callback"]["program"].get<uint32_t>()));
  EXPECT_EQ(request.mm_address.rpcnum, static_cast<int32_t>(ready_["mm"]["program"].get<uint32_t>()));
  EXPECT_EQ(request.incarnation, ready_["mm"]["incarnation"].get<int32_t>());

  // The worker accepts with a session id of its own choosing.
  simwire::SessionMessage accept;
  accept.msg_type = simwire::kMsgAccept;
  accept.session = {14, static_cast<int32_t>(::getpid()), 0, 0};
  accept.request_id = -request.request_id;
  accept.request_address = worker_->callback();
  accept.mm_address = worker_->mm();
  simwire::MmReply reply;
  ASSERT_EQ(simwire::send_message_to(address_of(ready_["mm"]), accept, &reply, 10), RPC_SUCCESS);

  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));
  Reader r{packet};
  r.i32();
  r.i32();
  EXPECT_EQ(r.i32(), 10);  // interface
  EXPECT_EQ(r.i32(), 97);  // function
  r.i32();
  EXPECT_EQ(r.i32(), 0);  // QUESTION
  r.i32();
  EXPECT_EQ(r.i32(), 2);  // may_return_callback
  r.skip_address();
  r.skip_address();
  EXPECT_EQ(r.i32(), 14);  // the accepted session
  json result = host_->wait_for("host_call_result", kWait, [](const json& e) { return e["tag"] == "t1"; });
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["outcome"], "answer ACK");
}

// ABORT while the worker serves a call-back: the host sends the ABORT to the worker's
// module after the call-back's ACK, stops waiting for that call-back and sends no reply
// for the visit, whose session is gone.
TEST_F(SimHostCallTest, AbortWhileTheWorkerServesACallBackEndsTheVisitWithoutAReply) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(16, &sid));
  ASSERT_TRUE(host_->send(R"({"cmd":"answer","function":690,"callback_abort":5})"));
  ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  Words visit = head(0, 690, 0, 16, 31);
  visit.i32(0).i32(0x1234).i32(0).i32(0).i32(0).i32(690);
  visit.le64(1).i32(2).i32(0x1000).le64(0x00005EED00001000ull).le64(0xFFFFFFFFull).le64(5);
  AckHead ack;
  ASSERT_EQ(send_to_host(690, &visit.bytes, &ack), RPC_SUCCESS);

  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));  // the first call-back, acknowledged
  simwire::SessionMessage abort;
  ASSERT_TRUE(worker_->next_message(&abort, kWait));
  EXPECT_EQ(abort.msg_type, simwire::kMsgAbort);
  EXPECT_EQ(abort.session.serial, 16);
  EXPECT_EQ(abort.reason, 5);
  json answered = host_->wait_for("answered", kWait, [](const json& e) { return e["function"] == 690; });
  ASSERT_FALSE(answered.is_null());
  EXPECT_EQ(answered["outcome"], "aborted during a call-back");
  EXPECT_FALSE(worker_->next_packet(&packet, 300));  // no reply for the visit
}

// The worker aborts the session while the host waits for its reply to a call-back: the
// host stops waiting at once (not after its call-back wait of 300 s).
TEST_F(SimHostCallTest, AnAbortOfTheWorkerEndsTheHostsWait) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(22, &sid));
  ASSERT_TRUE(host_->send(R"({"cmd":"call","function":98,"slot":1,"tag":"t2"})"));
  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));  // acknowledged, no reply follows
  simwire::SessionMessage abort;
  abort.msg_type = simwire::kMsgAbort;
  abort.session = {22, static_cast<int32_t>(::getpid()), 0, 0};
  abort.reason = 3;
  abort.request_address = worker_->callback();
  abort.mm_address = worker_->mm();
  simwire::MmReply reply;
  ASSERT_EQ(simwire::send_message_to(address_of(ready_["mm"]), abort, &reply, 10), RPC_SUCCESS);
  json result = host_->wait_for("host_call_result", kWait, [](const json& e) { return e["tag"] == "t2"; });
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["outcome"], "aborted by the worker");
  EXPECT_FALSE(result["answered"].get<bool>());
}

// Session requests as the script says: rejected with the deadlock reason, ignored and
// then accepted late by command, accepted under an id the host chose.
TEST_F(SimHostCallTest, ScriptedAnswersToSessionRequests) {
  ASSERT_TRUE(host_->send(R"({"cmd":"on_request","action":"reject"})"));
  ASSERT_TRUE(host_->send(R"({"cmd":"on_request","action":"ignore"})"));
  ASSERT_TRUE(host_->send(R"({"cmd":"on_request","action":"accept_new_id"})"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(host_->wait_for("ok", kWait).is_null());
  auto request = [&](int32_t serial, int32_t request_id) {
    simwire::SessionMessage m;
    m.msg_type = simwire::kMsgRequest;
    m.session = {serial, static_cast<int32_t>(::getpid()), 0, 0};
    m.request_id = request_id;
    m.request_address = worker_->callback();
    m.mm_address = worker_->mm();
    simwire::MmReply reply;
    return simwire::send_message_to(address_of(ready_["mm"]), m, &reply, 10) == RPC_SUCCESS;
  };
  simwire::SessionMessage answer;
  ASSERT_TRUE(request(30, -3));
  ASSERT_TRUE(worker_->next_message(&answer, kWait));
  EXPECT_EQ(answer.msg_type, simwire::kMsgReject);
  EXPECT_EQ(answer.reason, 1);  // SM_REJECT_DEADLOCK
  EXPECT_EQ(answer.request_id, 3);

  ASSERT_TRUE(request(32, -4));
  EXPECT_FALSE(worker_->next_message(&answer, 300));
  ASSERT_TRUE(host_->send(R"({"cmd":"send_message","type":"accept","sid":"request"})"));
  ASSERT_TRUE(worker_->next_message(&answer, kWait));
  EXPECT_EQ(answer.msg_type, simwire::kMsgAccept);
  EXPECT_EQ(answer.session.serial, 32);
  EXPECT_EQ(answer.request_id, 4);

  ASSERT_TRUE(request(34, -5));
  ASSERT_TRUE(worker_->next_message(&answer, kWait));
  EXPECT_EQ(answer.msg_type, simwire::kMsgAccept);
  EXPECT_EQ(answer.request_id, 5);
  EXPECT_EQ(answer.session.serial % 2, 1);  // the host's own id
  EXPECT_EQ(answer.session.process_id, host_->pid());
  // Packets of the session the host chose are served.
  AckHead ack;
  EXPECT_EQ(send_question_in(answer.session, 51, &ack), RPC_SUCCESS);
}

// Crossing requests under the "auto" answer: while the host's own request (odd serial)
// waits, the worker's request (even serial) is rejected with the deadlock reason; once the
// host's request is settled, the worker's next request is accepted.
TEST_F(SimHostCallTest, CrossingRequestsTheHostsOwnGoesFirst) {
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(40, &sid));  // the host learns the worker's module
  ASSERT_TRUE(host_->send(R"({"cmd":"on_request","action":"auto","default":true})"));
  ASSERT_TRUE(host_->send(R"({"cmd":"request_session","timeout_s":20})"));
  simwire::SessionMessage host_request;
  ASSERT_TRUE(worker_->next_message(&host_request, kWait));
  ASSERT_EQ(host_request.msg_type, simwire::kMsgRequest);

  auto worker_request = [&](int32_t serial, int32_t request_id) {
    simwire::SessionMessage m;
    m.msg_type = simwire::kMsgRequest;
    m.session = {serial, static_cast<int32_t>(::getpid()), 0, 0};
    m.request_id = request_id;
    m.request_address = worker_->callback();
    m.mm_address = worker_->mm();
    simwire::MmReply reply;
    return simwire::send_message_to(address_of(ready_["mm"]), m, &reply, 10) == RPC_SUCCESS;
  };
  simwire::SessionMessage answer;
  ASSERT_TRUE(worker_request(42, -7));
  ASSERT_TRUE(worker_->next_message(&answer, kWait));
  EXPECT_EQ(answer.msg_type, simwire::kMsgReject);
  EXPECT_EQ(answer.reason, 1);

  // The worker accepts the host's request; the host's next answer is an accept again.
  simwire::SessionMessage accept = host_request;
  accept.msg_type = simwire::kMsgAccept;
  accept.request_id = -host_request.request_id;
  accept.request_address = worker_->callback();
  accept.mm_address = worker_->mm();
  simwire::MmReply reply;
  ASSERT_EQ(simwire::send_message_to(address_of(ready_["mm"]), accept, &reply, 10), RPC_SUCCESS);
  json result = host_->wait_for("host_request_result", kWait);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["outcome"], "ACCEPT");
  ASSERT_TRUE(worker_request(44, -8));
  ASSERT_TRUE(worker_->next_message(&answer, kWait));
  EXPECT_EQ(answer.msg_type, simwire::kMsgAccept);
  EXPECT_EQ(answer.request_id, 8);
}

class SimHostIpv6Test : public SimHostCallTest {
 protected:
  bool ipv6() const override { return true; }
};

// The same road in IPv6 address mode: 16-byte addresses in the ready event, the session
// messages and every packet.
TEST_F(SimHostIpv6Test, ACallIsAnsweredInIpv6AddressMode) {
  EXPECT_EQ(ready_["mm"]["netaddr"].get<std::string>().size(), 32u);
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(50, &sid));
  AckHead ack;
  ASSERT_EQ(send_question(50, 71, &ack), RPC_SUCCESS);
  EXPECT_EQ(ack.words[5], 2);
  std::string packet;
  ASSERT_TRUE(worker_->next_packet(&packet, kWait));
  Reader r{packet};
  for (int i = 0; i < 5; ++i) r.i32();
  EXPECT_EQ(r.i32(), 3);   // REPLY_TRANSFER
  EXPECT_EQ(r.i32(), 71);  // id
  r.i32();
  r.skip_address();
  r.skip_address();
  EXPECT_EQ(r.i32(), 50);
  r.i32();
  r.i32();
  r.i32();
  EXPECT_EQ(r.i32(), 0);
  EXPECT_EQ(r.i32(), 598);
  r.raw(8);
  EXPECT_EQ(r.i32(), 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pos, packet.size());
}

struct VisitCase {
  const char* name;
  std::vector<int32_t> action_answers;  // what the worker's action answers, call by call
  size_t expected_calls;
  int32_t expected_status;
};

class SimHostVisitTest : public SimHostCallTest, public ::testing::WithParamInterface<VisitCase> {};

// The visit: per parameter the host calls the action back (reversed 98, interface 10) in
// the worker's session and waits for its reply; meanwhile it serves a nested call of the
// worker. The action's first non-zero answer ends the visit with that status.
TEST_P(SimHostVisitTest, VisitCallsTheActionBackPerParameterAndServesNestedCalls) {
  const VisitCase& c = GetParam();
  simwire::SessionId sid;
  ASSERT_TRUE(open_session(10, &sid));
  // 690: presence word, owner item (type, id, handle of BRACKET), filter slot -1, action slot 5.
  Words visit = head(0, 690, 0, 10, 21);
  visit.i32(0).i32(0x1234).i32(0).i32(0).i32(0).i32(690);
  visit.le64(1).i32(2).i32(0x1000).le64(0x00005EED00001000ull).le64(0xFFFFFFFFull).le64(5);
  AckHead ack;
  ASSERT_EQ(send_to_host(690, &visit.bytes, &ack), RPC_SUCCESS);
  EXPECT_EQ(ack.words[5], 2);

  std::vector<std::u16string> names;
  int32_t final_status = 12345;
  int nested_id = 500;
  bool nested_answered = false;
  for (int round = 0; round < 20 && final_status == 12345; ++round) {
    std::string packet;
    ASSERT_TRUE(worker_->next_packet(&packet, kWait));
    Reader r{packet};
    r.i32();
    r.i32();
    const int32_t interface_number = r.i32();
    const int32_t function = r.i32();
    r.i32();
    const int32_t kind = r.i32();
    const int32_t id = r.i32();
    const int32_t mrc = r.i32();
    r.skip_address();
    r.skip_address();
    EXPECT_EQ(r.i32(), 10);  // always the worker's session
    r.i32();
    r.i32();
    r.i32();
    if (kind == 3 && function == 690) {
      EXPECT_EQ(id, 21);
      EXPECT_EQ(r.i32(), 0);    // reply flag
      EXPECT_EQ(r.i32(), 690);  // procedure word
      final_status = r.i32();
      break;
    }
    if (kind == 3 && function == 598) {
      EXPECT_EQ(id, nested_id);
      nested_answered = true;
      continue;
    }
    ASSERT_EQ(kind, 0) << "function " << function;
    ASSERT_EQ(interface_number, 10);
    ASSERT_EQ(function, 98);
    EXPECT_EQ(mrc, 0);
    // Reversed call head: host text, RPC number, three header words, procedure word, slot.
    const int32_t host_text = r.i32();
    r.raw((static_cast<size_t>(std::max(host_text, 0)) + 3) / 4 * 4);
    for (int i = 0; i < 4; ++i) r.i32();
    EXPECT_EQ(r.i32(), 98);
    EXPECT_EQ(r.i32(), 5);  // the action's slot
    r.raw(8);               // presence word
    r.i32();                // parameter type
    names.push_back(r.wide());
    EXPECT_EQ(r.i32(), 1);  // owner: an item
    r.i32();
    r.i32();
    r.raw(8);
    EXPECT_EQ(r.i32(), 0);  // the status handed to the action
    ASSERT_TRUE(r.ok);

    if (names.size() == 1) {
      // A nested call while the host waits for the action: it must be answered first.
      ++nested_id;
      AckHead nested_ack;
      ASSERT_EQ(send_question(10, nested_id, &nested_ack), RPC_SUCCESS);
    }
    const size_t index = names.size() - 1;
    const int32_t answer = index < c.action_answers.size() ? c.action_answers[index] : 0;
    Words reply = head(10, 98, 3, 10, id);
    reply.i32(0).i32(98).i32(answer);
    AckHead reply_ack;
    ASSERT_EQ(send_to_host(98, &reply.bytes, &reply_ack), RPC_SUCCESS);
    EXPECT_EQ(reply_ack.words[5], 2);
  }
  EXPECT_EQ(final_status, c.expected_status);
  EXPECT_TRUE(nested_answered);
  ASSERT_EQ(names.size(), c.expected_calls);
  const std::vector<std::u16string> order = {u"LENGTH", u"MATERIAL", u"HOLES", u"VISIBLE", u"NOTE_REF", u"MARKER"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(names[i] == order[i]) << i;
  // The event tells what the worker sent with the visit.
  json call = host_->wait_for("toolkit_call", kWait, [](const json& e) { return e["function"] == 690; });
  ASSERT_FALSE(call.is_null());
  EXPECT_EQ(call["model"], "0x00005EED00001000");
  EXPECT_EQ(call["filter_slot"], 0xFFFFFFFFll);
  EXPECT_EQ(call["action_slot"], 5);
  EXPECT_EQ(call["status"], c.expected_status);
}

INSTANTIATE_TEST_SUITE_P(Answers, SimHostVisitTest,
                         ::testing::Values(VisitCase{"EveryActionGoesOn", {}, 6, 0},
                                           VisitCase{"SecondActionStops", {0, -5}, 2, -5}),
                         [](const ::testing::TestParamInfo<VisitCase>& info) { return std::string(info.param.name); });

}  // namespace
