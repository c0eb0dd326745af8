// The simulated message module as a separate process: started with the worker's command
// line, reached through the port map front and raw ONC RPC calls whose arguments and
// answers are hand-written XDR words (independent of the module's own coders).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "module_process.h"
#include "platform/named_mutex.h"
#include "sim/msg_module/mm_core.h"
#include "tests/support/forked_child.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/socket_layer.h"

extern char** environ;

namespace {

using Words = std::vector<uint32_t>;
using Clock = std::chrono::steady_clock;

constexpr int32_t kVersion = 2;
constexpr int32_t kParentProgram = 0x40000100;
constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(20);

// ---- hand-written XDR words ----------------------------------------------------------

uint32_t w(int64_t value) { return static_cast<uint32_t>(value); }

void append(Words* out, const Words& more) { out->insert(out->end(), more.begin(), more.end()); }

// A type 1 channel address in IPv4 mode: version, type, number, version, 8 bytes as XDR
// chars (a byte from 0x80 up is a negative char on the wire).
Words address_words(int32_t program, int32_t version, std::initializer_list<int> bytes) {
  Words out{0, 1, w(program), w(version)};
  int count = 0;
  for (int b : bytes) {
    out.push_back(w(static_cast<signed char>(b)));
    ++count;
  }
  for (; count < 8; ++count) out.push_back(0);
  return out;
}

Words message_words(int32_t type, int32_t serial, int32_t rid, int32_t reason = 0, int32_t sid_pid = 4242) {
  Words out{w(type), w(serial), w(sid_pid), 7, 123456, w(rid)};
  append(&out, address_words(0x40000200, 2, {127, 0, 0, 1}));
  append(&out, address_words(0x40000201, 2, {10, 0, 0, 200}));
  out.push_back(w(reason));
  out.push_back(1700000000);
  return out;
}

// ---- raw calls -----------------------------------------------------------------------

struct RawArgs {
  const Words* words;
};

bool_t put_words(XDR* xdrs, RawArgs* args) {
  for (uint32_t word : *args->words) {
    int32_t value = static_cast<int32_t>(word);
    if (!xdr_int32_t(xdrs, &value)) return FALSE;
  }
  return TRUE;
}

// Reads the whole result as words, up to a bound.
bool_t get_words(XDR* xdrs, Words* out) {
  out->clear();
  int32_t value;
  while (out->size() < 200000 && xdr_int32_t(xdrs, &value)) out->push_back(static_cast<uint32_t>(value));
  return TRUE;
}

class RawClient {
 public:
  RawClient(uint16_t port, int32_t program, int32_t version, bool ipv6 = false) {
    sockaddr_storage target{};
    socklen_t len = sizeof(sockaddr_in);
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(port);
      len = sizeof *in6;
    } else {
      *reinterpret_cast<sockaddr_in*>(&target) = ipv4("127.0.0.1", port);
    }
    fd_ = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, sa(&target), len) != 0) return;
    netbuf server{};
    server.buf = &target;
    server.len = server.maxlen = len;
    client_ = clnt_vc_create(fd_, &server, static_cast<uint32_t>(program), static_cast<uint32_t>(version), 0, 0);
  }
  ~RawClient() {
    if (client_ != nullptr) clnt_destroy(client_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return client_ != nullptr; }

  clnt_stat call(uint32_t procedure, const Words& args, Words* reply, int timeout_seconds = 30) {
    RawArgs raw{&args};
    Words ignored;
    if (reply == nullptr) reply = &ignored;
    timeval timeout{timeout_seconds, 0};
    return clnt_call(client_, procedure, reinterpret_cast<xdrproc_t>(put_words), reinterpret_cast<char*>(&raw),
                     reinterpret_cast<xdrproc_t>(get_words), reinterpret_cast<char*>(reply), timeout);
  }
  Words call_ok(uint32_t procedure, const Words& args) {
    Words reply;
    EXPECT_EQ(call(procedure, args, &reply), RPC_SUCCESS) << "procedure " << procedure;
    return reply;
  }
  // The control procedure: an XDR string "key=value"; answers 1 when applied.
  int control(const std::string& setting) {
    Words args{w(setting.size())};
    std::string padded = setting;
    padded.resize((setting.size() + 3) / 4 * 4, '\0');
    for (size_t i = 0; i < padded.size(); i += 4) {
      uint32_t word;
      std::memcpy(&word, padded.data() + i, 4);
      args.push_back(ntohl(word));
    }
    Words reply = call_ok(99, args);
    return reply.size() == 1 ? static_cast<int>(reply[0]) : -1;
  }

 private:
  int fd_ = -1;
  CLIENT* client_ = nullptr;
};

// ---- the module process --------------------------------------------------------------

class ModuleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_temp_dir();
    ASSERT_FALSE(work_.empty());
    log_ = work_ + "/mm.log";
    control_ = work_ + "/control";
    program_ = fresh_program();
  }
  void TearDown() override {
    if (module_.started() && !module_.reaped()) {
      module_.kill_and_reap();
      pmap_unset(static_cast<uint32_t>(program_), kVersion);
    }
    remove_tree(work_);
  }

  // Starts the module for a parent process and waits until it is registered.
  void start(pid_t parent, const std::vector<std::string>& extra_args = {},
             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{SIM_MSG_MODULE_PATH, std::to_string(program_), std::to_string(kVersion),
                                  std::to_string(parent), std::to_string(kParentProgram), "1"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env{"BRANTEL_SIM_MM_LOG=" + log_, "BRANTEL_SIM_MM_CONTROL=" + control_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    module_ = spawn(argv, env);
    ASSERT_TRUE(module_.started());
    ASSERT_TRUE(wait_until([&] { return log_has("event=ready"); }, kStartDeadline)) << read_file(log_);
    port_ = nt_reg_pmap_get(program_, kVersion, IPPROTO_TCP);
    ASSERT_NE(port_, 0);
  }
  int finish(std::chrono::seconds limit = kExitDeadline) {
    return wait_exit(module_, limit);
  }
  bool log_has(const std::string& text) const { return read_file(log_).find(text) != std::string::npos; }
  std::string lock_name() const {
    return "-" + std::to_string(program_) + "." + std::to_string(kVersion) + "." + std::to_string(getpid());
  }
  // Writes the control file as a whole (a new file each time, so every change is seen).
  void write_control(const std::string& text) {
    const std::string temp = control_ + ".new";
    FILE* f = std::fopen(temp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(rename(temp.c_str(), control_.c_str()), 0);
  }
  // Whether the module holds the lock now: a take that times out means held.
  bool lock_held(NamedMutex* lock) {
    if (named_mutex_wait(lock, 0) == MutexWait::acquired) {
      named_mutex_release(lock);
      return false;
    }
    return true;
  }
  void expect_gone() {
    EXPECT_EQ(nt_reg_pmap_get(program_, kVersion, IPPROTO_TCP), 0) << "port-map entry left behind";
    NamedMutex* lock = named_mutex_create(lock_name().c_str());
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(lock_held(lock)) << "lock owner left behind";
    named_mutex_close(lock);
  }

  TempRegistryDir registry_;
  std::string work_;
  std::string log_;
  std::string control_;
  int32_t program_ = 0;
  sim_spawn::Child module_;
  uint16_t port_ = 0;
};

// ---- tests ---------------------------------------------------------------------------

TEST_F(ModuleProcess, RegistersAndAnswersTheStartCallsAndRefusesWhatItDoesNotServe) {
  start(getpid(), {"incarnation=777"});
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());

  EXPECT_EQ(client.call_ok(10, {3}), (Words{3}));                  // module version
  EXPECT_EQ(client.call_ok(7, {7, 0, 1700000001, 2}), (Words{7, 1}));  // session number 1
  EXPECT_EQ(client.call_ok(7, {7, 0, 1700000001, 2}), (Words{7, 2}));
  EXPECT_EQ(client.call_ok(2, {2}), (Words{2, 777}));              // incarnation
  EXPECT_EQ(client.call_ok(11, {11, 2}), (Words{11, 2}));          // comm version
  EXPECT_EQ(client.call_ok(9, {10}), (Words{10, 2}));
  EXPECT_EQ(client.call_ok(0, {}), (Words{}));
  // A request of another type than the procedure's is an error reply.
  EXPECT_EQ(client.call_ok(2, {3}), (Words{8, 1}));
  EXPECT_EQ(client.call(13, {}, nullptr), RPC_PROCUNAVAIL);
  EXPECT_EQ(client.call(1, {1, 1}, nullptr), RPC_CANTDECODEARGS);  // a cut message
  EXPECT_EQ(client.call(2, {}, nullptr), RPC_CANTDECODEARGS);
  Words bad_address{1};
  append(&bad_address, message_words(1, 2, -1));
  bad_address[8] = 3;  // a request address of type 3
  EXPECT_EQ(client.call(1, bad_address, nullptr), RPC_CANTDECODEARGS);

  RawClient other_version(port_, program_, kVersion + 1);
  ASSERT_TRUE(other_version.ok());
  EXPECT_EQ(other_version.call(2, {2}, nullptr), RPC_PROGVERSMISMATCH);

  EXPECT_TRUE(log_has("proc=2 type=ARE_YOU_ALIVE reply=ARE_YOU_ALIVE value=777"));
  EXPECT_TRUE(log_has("proc=7 type=INITIALIZE flag=0 inc=1700000001 comm=2 reply=INITIALIZE value=1"));
}

TEST_F(ModuleProcess, QueuesMessagesAndHandsThemOutByKindSessionAndRequestId) {
  start(getpid(), {"incarnation=55"});
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());

  const Words request = message_words(1, 2, -3);        // REQUEST, session serial 2
  const Words accept = message_words(2, 8, 5);          // ACCEPT of request 5, session serial 8
  const Words cancel = message_words(4, 2, 9, 6);       // CANCEL, session serial 2
  const Words reject = message_words(3, 2, -11, 1);     // REJECT of request 11
  for (const Words* m : {&request, &accept, &cancel, &reject}) {
    Words args{1};
    append(&args, *m);
    EXPECT_EQ(client.call_ok(1, args), (Words{1, 55}));
  }

  // Peek: requests, cancels and aborts with their queue ids, nothing removed.
  Words peek{5, 2, 1};
  append(&peek, request);
  peek.push_back(3);
  append(&peek, cancel);
  EXPECT_EQ(client.call_ok(5, {5}), peek);
  EXPECT_EQ(client.call_ok(5, {5}), peek);

  // Next of one session: non-requests only, in queue order.
  Words session2{4, 2, 4242, 7, 123456};
  Words got{4, 3};
  append(&got, cancel);
  EXPECT_EQ(client.call_ok(4, session2), got);
  got = {4, 4};
  append(&got, reject);
  EXPECT_EQ(client.call_ok(4, session2), got);
  EXPECT_EQ(client.call_ok(4, session2), (Words{4, 0}));

  // Next for a request id: by absolute value, never a request.
  EXPECT_EQ(client.call_ok(12, {12, 3}), (Words{12, 0}));
  got = {12, 2};
  append(&got, accept);
  EXPECT_EQ(client.call_ok(12, {12, w(-5)}), got);

  // Delete, and a second delete of the same id.
  EXPECT_EQ(client.call_ok(6, {6, 1}), (Words{6}));
  EXPECT_EQ(client.call_ok(6, {6, 1}), (Words{8, 4}));
  EXPECT_EQ(client.call_ok(5, {5}), (Words{5, 0}));

  // Next of any kind takes the oldest.
  Words args{1};
  append(&args, accept);
  EXPECT_EQ(client.call_ok(1, args), (Words{1, 55}));
  args = {1};
  append(&args, request);
  EXPECT_EQ(client.call_ok(1, args), (Words{1, 55}));
  got = {3, 5};
  append(&got, accept);
  EXPECT_EQ(client.call_ok(3, {3}), got);
  got = {3, 6};
  append(&got, request);
  EXPECT_EQ(client.call_ok(3, {3}), got);
  EXPECT_EQ(client.call_ok(3, {3}), (Words{3, 0}));

  // A message of no known kind is refused.
  args = {1};
  append(&args, message_words(6, 2, 1));
  EXPECT_EQ(client.call_ok(1, args), (Words{8, 3}));
  EXPECT_EQ(client.call_ok(3, {3}), (Words{3, 0}));
}

TEST_F(ModuleProcess, HoldsTheSharedLockAsTheLockSwitchSays) {
  NamedMutex* lock = named_mutex_create(lock_name().c_str());
  ASSERT_NE(lock, nullptr);
  start(getpid());
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());

  // Default: held while the queue is empty, free while something is queued.
  EXPECT_TRUE(wait_until([&] { return lock_held(lock); }, std::chrono::seconds(10)));
  Words args{1};
  append(&args, message_words(1, 2, -3));
  EXPECT_EQ(client.call_ok(1, args).size(), 2u);
  EXPECT_FALSE(lock_held(lock));  // released before the reply
  EXPECT_EQ(client.call_ok(3, {3}).size(), 2u + message_words(1, 2, -3).size());
  EXPECT_TRUE(wait_until([&] { return lock_held(lock); }, std::chrono::seconds(10)));

  // Never held (switched by the control procedure).
  EXPECT_EQ(client.control("lock=never"), 1);
  EXPECT_TRUE(wait_until([&] { return !lock_held(lock); }, std::chrono::seconds(10)));

  // Always held, even with a message queued (switched by the control file).
  write_control("lock=always\n");
  EXPECT_TRUE(wait_until([&] { return log_has("setting=lock=always result=applied"); }, std::chrono::seconds(10)));
  EXPECT_EQ(client.call_ok(1, args).size(), 2u);
  EXPECT_TRUE(wait_until([&] { return lock_held(lock); }, std::chrono::seconds(10)));

  EXPECT_EQ(client.control("lock=sometimes"), 0);
  EXPECT_EQ(client.control("no_such_switch=1"), 0);
  named_mutex_close(lock);
}

TEST_F(ModuleProcess, EachReplySwitchChangesTheAnswer) {
  start(getpid(), {"incarnation=31"}, {"BRANTEL_SIM_MM_VERSION=4"});
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());
  Words message{1};
  append(&message, message_words(1, 2, -3));

  // The version switch came from the environment.
  EXPECT_EQ(client.call_ok(10, {3}), (Words{4}));

  struct Case {
    const char* name;
    std::vector<std::string> settings;
    uint32_t procedure;
    Words args;
    Words expected;
  };
  const std::vector<Case> cases = {
      {"not alive: liveness", {"alive=0"}, 2, {2}, {2, 0}},
      {"not alive: message not taken", {"alive=0"}, 1, message, {1, 0}},
      {"incarnation", {"incarnation=1234"}, 2, {2}, {2, 1234}},
      {"error reply", {"reply=error"}, 2, {2}, {8, 99}},
      {"error reply: message not taken", {"reply=error"}, 1, message, {8, 99}},
      {"wrong type", {"reply=wrong_type"}, 2, {2}, {3, 0}},
      {"wrong type after initialise skips the error type", {"reply=wrong_type"}, 7, {7, 0, 1, 2}, {9}},
      {"error only on the procedures named", {"reply=error", "reply_on=5"}, 2, {2}, {2, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& s : c.settings) EXPECT_EQ(client.control(s), 1) << s;
    EXPECT_EQ(client.call_ok(c.procedure, c.args), c.expected);
    for (const char* reset : {"alive=1", "incarnation=31", "reply=normal", "reply_on=all"}) client.control(reset);
  }
  // Nothing that a switched answer refused was queued.
  EXPECT_EQ(client.call_ok(3, {3}), (Words{3, 0}));

  // A count that lies: the entries stay the real ones.
  EXPECT_EQ(client.call_ok(1, message), (Words{1, 31}));
  EXPECT_EQ(client.control("peek_count=1000000"), 1);
  Words peek = client.call_ok(5, {5});
  ASSERT_GE(peek.size(), 3u);
  EXPECT_EQ(peek[0], 5u);
  EXPECT_EQ(peek[1], 1000000u);
  EXPECT_EQ(peek[2], 1u);
  EXPECT_EQ(peek.size(), 3u + message_words(1, 2, -3).size());

  // Silent on liveness only: that call times out, the others are answered.
  EXPECT_EQ(client.control("reply=silent"), 1);
  EXPECT_EQ(client.control("reply_on=2"), 1);
  RawClient second(port_, program_, kVersion);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.call(2, {2}, nullptr, 1), RPC_TIMEDOUT);
  EXPECT_EQ(client.call_ok(10, {3}), (Words{4}));
  EXPECT_TRUE(log_has("proc=2 type=ARE_YOU_ALIVE reply=none"));
}

TEST_F(ModuleProcess, InIpv6ModeListensThereAndCarriesSixteenAddressBytes) {
  start(getpid(), {"incarnation=66"}, {"BTK_NET_IPV6_MODE=1"});
  RawClient client(port_, program_, kVersion, true);
  ASSERT_TRUE(client.ok());
  // A message whose two addresses carry 16 XDR chars each.
  Words message{1, 2, 4242, 7, 123456, w(-3)};
  for (int32_t program : {0x40000200, 0x40000201}) {
    append(&message, {0, 1, w(program), 2});
    for (int i = 0; i < 15; ++i) message.push_back(0);
    message.push_back(1);  // ::1
  }
  append(&message, {0, 1700000000});
  Words args{1};
  append(&args, message);
  EXPECT_EQ(client.call_ok(1, args), (Words{1, 66}));
  Words got{3, 1};
  append(&got, message);
  EXPECT_EQ(client.call_ok(3, {3}), got);
}

TEST_F(ModuleProcess, EndsOnShutdownAndLeavesNothingBehind) {
  start(getpid());
  {
    RawClient client(port_, program_, kVersion);
    ASSERT_TRUE(client.ok());
    // A switched answer does not shut it down.
    EXPECT_EQ(client.control("reply=error"), 1);
    EXPECT_EQ(client.call_ok(8, {9, 0}), (Words{8, 99}));
    EXPECT_EQ(client.control("reply=normal"), 1);
    EXPECT_EQ(client.call_ok(8, {9, 0}), (Words{9}));
  }
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(log_has("event=exit reason=shutdown"));
  expect_gone();
}

TEST_F(ModuleProcess, EndsWhenItsParentDies) {
  // The stand-in parent never outlives the test, whatever fails (killed and reaped with it).
  sim_spawn::Child parent = spawn({"/bin/sleep", "600"}, {});
  ASSERT_TRUE(parent.started());
  start(parent.pid());
  // Not reaped until the end: the module must take a zombie parent for a dead one.
  parent.signal(SIGKILL);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(log_has("event=exit reason=parent_died"));
  EXPECT_EQ(nt_reg_pmap_get(program_, kVersion, IPPROTO_TCP), 0);
}

// A killed program closes its files thread by thread: its main thread can already show as
// a zombie while another of its threads still holds its files and the locks on them. The
// module ends only once the last thread is gone, so the lock files it removes at its end
// are no longer held by the parent. Here the parent's main thread ends on its own while a
// second thread waits for the end of its input.
TEST_F(ModuleProcess, WaitsForTheLastThreadOfItsParent) {
  ForkOptions options;
  options.name = "the stand-in parent";
  options.pipe_in = true;
  ForkedChild parent = start_child(
      [] {
        std::thread([] {
          char byte;
          while (::read(0, &byte, 1) > 0) {
          }
          _exit(0);
        }).detach();
        // Ends the main thread alone, without unwinding the test's frames.
        ::syscall(SYS_exit, 0);
        return 1;
      },
      options);
  ASSERT_TRUE(parent.started());
  start(parent.pid());
  const auto main_thread_ended = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(parent.pid()) + "/stat");
    const size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.compare(close_paren, 3, ") Z") == 0;
  };
  ASSERT_TRUE(wait_until(main_thread_ended, std::chrono::seconds(10)));
  // Several of the module's checks (every 100 ms) see the zombie main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(log_has("event=exit")) << read_file(log_);
  parent.close_in();
  EXPECT_TRUE(parent.wait(10000).exited_with(0));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(log_has("event=exit reason=parent_died"));
}

TEST_F(ModuleProcess, EndsOnTheExitSwitch) {
  start(getpid());
  write_control("# ends at once\nexit=now\n");
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(log_has("event=exit reason=exit_switch"));
  expect_gone();

  // Abrupt: ends with code 3 and cleans nothing up.
  std::remove(control_.c_str());
  std::remove(log_.c_str());
  start(getpid(), {"exit=abrupt"});
  EXPECT_EQ(finish(), 3);
  pmap_unset(static_cast<uint32_t>(program_), kVersion);
}

TEST_F(ModuleProcess, RefusesMessagesBeyondItsQueueBoundAndListsAFullQueue) {
  start(getpid(), {"incarnation=12"});
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());
  Words args{1};
  append(&args, message_words(1, 2, -3));
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(client.call_ok(1, args), (Words{1, 12})) << i;
  EXPECT_EQ(client.call_ok(1, args), (Words{8, 2}));
  const Words peek = client.call_ok(5, {5});
  ASSERT_GE(peek.size(), 2u);
  EXPECT_EQ(peek[1], 1024u);
  EXPECT_EQ(peek.size(), 2u + 1024u * (1u + message_words(1, 2, -3).size()));
}

TEST_F(ModuleProcess, TakesOverTheNumberItsLauncherReservedInTheRegistryMap) {
  // The launcher reserves the number with a port of its own, then gives up its ownership.
  ASSERT_TRUE(nt_reg_pmap_set(program_, kVersion, IPPROTO_TCP, 5678));
  nt_reg_pmap_release_owner(program_, kVersion);
  start(getpid(), {"incarnation=3"});
  EXPECT_NE(port_, 5678);
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.call_ok(2, {2}), (Words{2, 3}));
}

TEST(ModuleWithRealPortmapper, TakesOverAReservedNumberAndUnregisters) {
  const int code = run_in_network_namespace(SIM_MSG_MODULE_NS_TESTS_PATH, "InsideRealPortmapper*", "rpcbind",
                                            {"/usr/sbin/rpcbind", "-f"}, 120000);
  if (code == kNamespaceUnavailable) {
    GTEST_SKIP() << "cannot create an isolated network namespace with rpcbind here";
  }
  EXPECT_EQ(code, 0) << "the test inside the namespace failed; its output is above";
}

TEST_F(ModuleProcess, SurvivesGarbageOnTheWire) {
  start(getpid(), {"incarnation=9"});
  auto raw_send = [&](const std::vector<uint8_t>& bytes) {
    sockaddr_in target = ipv4("127.0.0.1", port_);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, sa(&target), sizeof target), 0);
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closed_by_peer(fd, 10000));
    close(fd);
  };
  // A fragment that claims 2 GiB is refused before anything is read into it.
  raw_send({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
  // A whole record that is no call.
  raw_send({0x80, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1});
  // A call whose message claims a peek list it cannot hold does not matter to the module;
  // a call with a body cut short gets GARBAGE_ARGS and the connection goes on.
  RawClient client(port_, program_, kVersion);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.call(6, {6}, nullptr), RPC_CANTDECODEARGS);
  EXPECT_EQ(client.call(99, {100000}, nullptr), RPC_CANTDECODEARGS);  // control text too long
  EXPECT_EQ(client.call_ok(2, {2}), (Words{2, 9}));
}

}  // namespace

// ---- the core inside a process of its own choosing (as a simulated host embeds it) ----

namespace {

TEST(ModuleInProcess, TakesATransientNumberServesOnItsOwnThreadAndCleansUpOnStop) {
  TempRegistryDir registry;
  const std::string work = make_temp_dir();
  simmm::Config config;
  config.program = 0;
  config.version = 2;
  config.parent_pid = getpid();
  config.lock_name = "inproc-" + std::to_string(getpid());
  config.log_path = work + "/mm.log";
  config.switches.incarnation = 4711;
  int32_t program = 0;
  {
    simmm::Module module(config);
    std::string error;
    ASSERT_TRUE(module.open(&error)) << error;
    program = module.program();
    EXPECT_GE(program, 0x40000000);
    EXPECT_LE(program, 0x5FFFFFFF);
    EXPECT_EQ(module.address().rpcnum, program);
    const uint16_t port = nt_reg_pmap_get(program, 2, IPPROTO_TCP);
    ASSERT_EQ(port, module.port());
    ASSERT_TRUE(module.start());

    RawClient client(port, program, 2);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.call_ok(2, {2}), (Words{2, 4711}));
    EXPECT_TRUE(module.set_switch("alive=0"));
    EXPECT_FALSE(module.set_switch("alive=maybe"));
    EXPECT_TRUE(wait_until([&] { return client.call_ok(2, {2}) == Words{2, 0}; }, std::chrono::seconds(10)));

    // The module's lock is held while its queue is empty.
    NamedMutex* lock = named_mutex_create(config.lock_name.c_str());
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(named_mutex_wait(lock, 0), MutexWait::timeout);
    module.stop();
    EXPECT_EQ(module.exit_reason(), simmm::ExitReason::stopped);
    EXPECT_EQ(named_mutex_wait(lock, 0), MutexWait::acquired);
    named_mutex_close(lock);
  }
  EXPECT_EQ(nt_reg_pmap_get(program, 2, IPPROTO_TCP), 0);
  remove_tree(work);
}

}  // namespace

namespace {

TEST(ModuleCommandLine, ReadsTheLaunchLineAndRefusesMalformedOnes) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int32_t program;
  };
  const std::vector<Case> cases = {
      {{"1073741829", "2", "4242", "1073741824", "1"}, true, 0x40000005},
      // A number printed as a signed 32-bit value, and one printed unsigned.
      {{"-1073741829", "2", "4242", "1", "1"}, true, -1073741829},
      {{"3221225467", "2", "4242", "1", "1"}, true, static_cast<int32_t>(3221225467u)},
      {{"1073741829", "2", "4242", "1", "1", "lock=never", "incarnation=5"}, true, 0x40000005},
      {{"1073741829", "2", "4242", "1"}, false, 0},
      {{"1073741829", "2", "42x", "1", "1"}, false, 0},
      {{"1073741829", "2", "-5", "1", "1"}, false, 0},
      {{"99999999999", "2", "4242", "1", "1"}, false, 0},
      {{"1073741829", "2", "4242", "1", "1", "lock=sometimes"}, false, 0},
      {{"1073741829", "2", "4242", "1", "1", "no_equals"}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words{"sim_msg_module"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    simmm::Config config;
    std::string error;
    const bool ok = simmm::parse_command_line(static_cast<int>(argv.size()), argv.data(), &config, &error);
    EXPECT_EQ(ok, c.ok) << words[1] << " ... " << words.back() << ": " << error;
    if (ok) {
      EXPECT_EQ(config.program, c.program);
      EXPECT_EQ(config.parent_pid, 4242);
    }
  }
  EXPECT_EQ(simmm::shared_lock_name(0x40000005, 2, 4242), "-1073741829.2.4242");
}

}  // namespace
