// The communication-layer start: transient program numbers, the registry reads and port
// map it relies on that must never block, the start between its network and process
// edges, the guarded start and the end of a start by an end signal, the message-module
// session it stores, and the process start that launches the module.
#include <fcntl.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/end_signals.h"
#include "platform/named_mutex.h"
#include "platform/process_start.h"
#include "platform/reg_store.h"
#include "sim/session/host_process.h"
#include "tests/support/forked_child.h"
#include "tests/support/scoped_env.h"
#include "tests/trace/support/capture.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/transport_state.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransientNumbers, SeedAndNextStayInTheTransientRangeWithUnsignedArithmetic) {
  struct Case {
    uint32_t pid;
    uint32_t seed;
  };
  for (const Case& c : {Case{0x10000000u, 0x40000000u}, Case{1u, 0x40000014u}, Case{0x01999999u, 0x5FFFFFF4u},
                        Case{0xFFFFFFFFu, 0x40000000u + static_cast<uint32_t>((0xFFFFFFFFull * 20u) % 0x20000000u)},
                        Case{4242u, 0x40000000u + 4242u * 20u}}) {
    SCOPED_TRACE(c.pid);
    const uint32_t seed = transient_seed(c.pid);
    EXPECT_EQ(seed, c.seed);
    EXPECT_GE(seed, kTransientFirst);
    EXPECT_LE(seed, kTransientLast);
  }
  // A pid of 0x10000000 seeds 0x40000000, so the first candidate is 0x40000001.
  EXPECT_EQ(next_transient_candidate(transient_seed(0x10000000u)), 0x40000001u);
  struct Step {
    uint32_t from;
    uint32_t to;
  };
  for (const Step& s : {Step{0x40000000u, 0x40000001u}, Step{0x5FFFFFFEu, 0x5FFFFFFFu}, Step{0x5FFFFFFFu, 0x40000000u},
                        Step{0x60000000u, 0x40000000u}, Step{0x3FFFFFFFu, 0x40000000u}, Step{0xFFFFFFFFu, 0x40000000u},
                        Step{0u, 0x40000000u}}) {
    SCOPED_TRACE(s.from);
    EXPECT_EQ(next_transient_candidate(s.from), s.to);
  }
}

// A private registry store (no portmapper runs here, so the registry port map is used).
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    ::setenv("BRANTEL_REGISTRY_DIR", registry_.path().c_str(), 1);
  }
  void TearDown() override { set_portmap_guard_wait_ms(-1); }
  PrivateRegistry registry_;
};

TEST_F(RegistryTest, TransientNumbersAreRegisteredOneAfterTheOtherAndSkipNumbersOthersHold) {
  uint32_t first = 0;
  ASSERT_EQ(get_transient_rpc_number(&first, 2, IPPROTO_TCP), 1);
  EXPECT_EQ(first, next_transient_candidate(transient_seed(static_cast<uint32_t>(getpid()))));
  EXPECT_NE(nt_reg_pmap_get(static_cast<int32_t>(first), 2, IPPROTO_TCP), 0);

  // The next number is held by another living owner: it is skipped.
  const uint32_t held = next_transient_candidate(first);
  {
    // The owner's registration as another process leaves it: a mapping and an owner
    // entry whose owner mutex is open elsewhere (here: a handle of this process that
    // is not in the port map's own list).
    ASSERT_TRUE(reg_create_key(kRegVolatilePortmapKey));
    ASSERT_TRUE(reg_create_key(kRegPmapMutexListKey));
    const std::string value = "rpc:" + std::to_string(static_cast<int32_t>(held)) + ":2";
    ASSERT_TRUE(reg_set_dword(kRegVolatilePortmapKey, value.c_str(), 4711));
    const std::string owner = std::to_string(static_cast<int32_t>(held));
    ASSERT_TRUE(reg_set_dword(kRegPmapMutexListKey, owner.c_str(), 4711));
  }
  NamedMutex* owner = named_mutex_create(std::to_string(static_cast<int32_t>(held)).c_str());
  ASSERT_NE(owner, nullptr);
  uint32_t second = 0;
  ASSERT_EQ(get_transient_rpc_number(&second, 2, IPPROTO_TCP), 1);
  EXPECT_EQ(second, next_transient_candidate(held));
  EXPECT_EQ(nt_reg_pmap_get(static_cast<int32_t>(held), 2, IPPROTO_TCP), 4711);
  named_mutex_close(owner);
}

TEST_F(RegistryTest, AFifoInPlaceOfAValueIsRefusedWithoutBlocking) {
  ASSERT_TRUE(reg_create_key("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2"));
  const std::string fifo = registry_.path() + "/Software/OST/HOST_COMM_MSG_EXE/CommVersion2/FileName";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [] {
    char out[kRegStringBytes] = {};
    return get_comm_msg_exe_from_registry(2, out);
  });
  const bool finished = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) {
    // Let a blocked reader go so that the test ends.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(finished);
  EXPECT_FALSE(read.get());

  // A regular value is read.
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_TRUE(reg_set_string("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion2", "FileName", "/opt/mm"));
  char out[kRegStringBytes] = {};
  ASSERT_TRUE(get_comm_msg_exe_from_registry(2, out));
  EXPECT_STREQ(out, "/opt/mm");
}

TEST_F(RegistryTest, APortMapGuardHeldElsewhereFailsTheRegistrationInTime) {
  // The holder reports on its output whether it holds the guard, and lets go when its
  // input ends.
  ForkOptions options;
  options.name = "the guard holder";
  options.pipe_in = true;
  options.pipe_out = true;
  ForkedChild holder = start_child(
      [] {
        NamedMutex* guard = named_mutex_create(kPortmapMutexName);
        const bool held = guard != nullptr && named_mutex_wait(guard, 5000) == MutexWait::acquired;
        const char byte = held ? 'y' : 'n';
        (void)!write(STDOUT_FILENO, &byte, 1);
        char ignored;
        (void)!read(STDIN_FILENO, &ignored, 1);
        return 0;
      },
      options);
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.read_out(1, 20000), "y");
  set_portmap_guard_wait_ms(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nt_reg_pmap_set(0x40001234, 2, IPPROTO_TCP, 4000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(nt_reg_pmap_get(0x40001234, 2, IPPROTO_TCP), 0);
  holder.close_in();
  const ChildEnd released = holder.wait(20000);
  EXPECT_FALSE(released.timed_out) << released;
  // Free again: the registration goes through.
  EXPECT_TRUE(nt_reg_pmap_set(0x40001234, 2, IPPROTO_TCP, 4000));
  EXPECT_EQ(nt_reg_pmap_get(0x40001234, 2, IPPROTO_TCP), 4000);
}

// No client of the module can be made because the port map does not answer.
CLIENT* no_portmapper_client(const PeerChannelAddress*) {
  rpc_createerr.cf_stat = RPC_PMAPFAILURE;
  return nullptr;
}

// A guarded start whose check for a previous module never gets past a missing port map
// gives up with its warning, printed as it stands: without a line end.
TEST_F(RegistryTest, AGuardedStartWithoutPortMapGivesUpWithItsWarningAsWritten) {
  EnvSetting guarded(kGuardedStartSetting, "1");
  EnvSetting limit(kStartTimeoutSetting, "1");
  const session_layer_ops saved = get_session_layer_ops();
  session_layer_ops ops = saved;
  ops.client_create = no_portmapper_client;
  set_session_layer_ops(ops);
  PeerChannelAddress module{};
  module.address_type = 1;
  module.rpcnum = 0x40001111;
  module.rpcversion = 2;
  ASSERT_TRUE(set_msg_module_address("test", &module));

  stream_capture err(2);
  const int32_t started = start_msg_module("/bin/true", 0);
  const std::string text = err.finish();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(text, "Warning: timeout in check for prev host_comm_msg.Message module not started ");
  EXPECT_EQ(msg_module_process_id(), 0);  // nothing was launched

  const PeerChannelAddress none{};
  set_msg_module_address("test", &none);
  set_session_layer_ops(saved);
}

// An end signal while the start waits for a module that never comes up: the start gives
// up at once, and what it started is gone (the module's program ended and reaped, the
// inbound service and the module's number out of the port map).
TEST_F(RegistryTest, AnEndSignalEndsTheWaitForTheModuleAndUndoesTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string module = registry_.path() + "/sleeping_module";
  {
    std::ofstream script(module);
    script << "#!/bin/sh\nexec sleep 100\n";
  }
  ASSERT_EQ(::chmod(module.c_str(), 0700), 0);
  EXPECT_EXIT(
      {
        ::setenv(kMsgModuleExeSetting, module.c_str(), 1);
        ::setenv(kStartTimeoutSetting, "30", 1);
        if (!install_end_signals()) std::_Exit(10);
        std::thread signal_sender([] {
          ::usleep(500000);
          ::kill(::getpid(), SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        const int32_t started = comm_layer_initialize(0);
        const auto took = std::chrono::steady_clock::now() - start;
        signal_sender.join();
        if (started != 0) std::_Exit(11);
        if (took > std::chrono::seconds(5)) std::_Exit(12);
        if (msg_module_process_id() != 0) std::_Exit(13);
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) std::_Exit(14);  // reaped
        if (!registry_.portmap_values().empty()) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The start up to its network and process edges: the inbound channel's opening and the
// message module's launch are faked, everything between them runs for real.
int32_t g_opens = 0;
int32_t g_open_result = 1;
int32_t g_launches = 0;
int32_t g_launch_flag = -1;
int32_t g_launch_result = 1;
int32_t fake_open() {
  ++g_opens;
  return g_open_result;
}
int32_t fake_launch(int32_t flag) {
  ++g_launches;
  g_launch_flag = flag;
  return g_launch_result;
}

class StartEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = get_session_layer_ops();
    session_layer_ops ops = saved_;
    ops.open_in_channel = fake_open;
    ops.launch_msg_module = fake_launch;
    set_session_layer_ops(ops);
    g_opens = g_launches = 0;
    g_open_result = g_launch_result = 1;
    g_launch_flag = -1;
    reset_session_state();
    reset_transport_state();
    set_comm_layer_initialized(0);
  }
  void TearDown() override {
    set_comm_layer_initialized(0);
    reset_session_state();
    reset_transport_state();
    set_session_layer_ops(saved_);
  }
  session_layer_ops saved_{};
};

TEST_F(StartEdges, AStartOpensTheChannelLaunchesTheModuleOnceAndIsReadyAfterwards) {
  struct Case {
    int32_t comm_mode;
    int32_t launches;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.comm_mode);
    SetUp();
    set_comm_mode(c.comm_mode);
    ASSERT_EQ(comm_layer_initialize(7), 1);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_launches, c.launches);
    if (c.launches != 0) {
      EXPECT_EQ(g_launch_flag, 7);
    }
    EXPECT_EQ(comm_layer_initialized(), 1);
    EXPECT_EQ(msg_module_alive(), 1);
    // The callback address this start filled in is this host's, on the unassigned number.
    PeerChannelAddress callback{};
    get_cback_service_address(&callback);
    EXPECT_EQ(callback.address_type, kAddressTypeSockets);
    EXPECT_EQ(callback.rpcnum, kRpcNumberUnassigned);
    // Ready already: a second start opens and launches nothing.
    ASSERT_EQ(comm_layer_initialize(7), 1);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_launches, c.launches);
  }
}

TEST_F(StartEdges, AFailedEdgeFailsTheStartAndLeavesNoAddressItFilledIn) {
  // The channel does not open: nothing is launched.
  g_open_result = 0;
  EXPECT_EQ(comm_layer_initialize(0), 0);
  EXPECT_EQ(g_launches, 0);
  EXPECT_EQ(comm_layer_initialized(), 0);
  PeerChannelAddress callback{};
  get_cback_service_address(&callback);
  EXPECT_EQ(callback.address_type, kAddressTypeNone);

  // The module is not launched: the channel's callback address is forgotten again and the
  // module counts as not alive; a later start tries again.
  g_open_result = 1;
  g_launch_result = 0;
  EXPECT_EQ(comm_layer_initialize(0), 0);
  EXPECT_EQ(g_opens, 2);
  EXPECT_EQ(g_launches, 1);
  EXPECT_EQ(comm_layer_initialized(), 0);
  EXPECT_EQ(msg_module_alive(), 0);
  get_cback_service_address(&callback);
  EXPECT_EQ(callback.address_type, kAddressTypeNone);
  g_launch_result = 1;
  EXPECT_EQ(comm_layer_initialize(0), 1);
  EXPECT_EQ(g_launches, 2);
}

TEST(MsgModuleSession, IsStoredWithThisHostsNameAndKeptByTheConnectionReset) {
  EXPECT_EQ(store_msg_module_session_info(77), 1);
  const msg_module_session& stored = get_msg_module_session();
  EXPECT_EQ(stored.mode, 2);
  EXPECT_EQ(stored.number, 77);
  EXPECT_EQ(std::string(stored.host_name), std::string(local_host_name()));
  reset_session_state();
  EXPECT_EQ(get_msg_module_session().number, 77);
}

class ProcessStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/conn-spawn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Waits for the probe's report file.
  std::string report() {
    const std::string path = dir_ + "/report";
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) usleep(10000);
    return read_file(path);
  }
  std::string dir_;
};

TEST_F(ProcessStartTest, TheChildGetsNullStreamsNoOtherDescriptorAndDefaultSigpipe) {
  // What this process holds that a child must not get: an inheritable descriptor and an
  // ignored SIGPIPE, and a blocked signal.
  const int leaked = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old_mask);

  pid_t pid = 0;
  const int rc = tk_start_background_process({SPAWN_PROBE_EXE, dir_ + "/report", "exit:7"}, &pid);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  close(leaked);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_TRUE(process_wait_end(pid, 20000, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(report(),
            "fd 0\nfd 1\nfd 2\nstdin /dev/null\nstdout /dev/null\nstderr /dev/null\nsigpipe default\nblocked 0\n");
}

TEST_F(ProcessStartTest, ArgumentsReachTheProgramUnchangedAndNoShellRunsThem) {
  // A "file name" full of shell syntax is one argument: the probe writes exactly there.
  const std::string odd = dir_ + "/r;echo x>pwned $(id) `x` *";
  pid_t pid = 0;
  ASSERT_EQ(tk_start_background_process({SPAWN_PROBE_EXE, odd}, &pid), 0);
  ASSERT_TRUE(process_wait_end(pid, 20000));
  EXPECT_TRUE(std::filesystem::exists(odd));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ProcessStartTest, AMissingProgramFailsAndAStoppedChildIsReaped) {
  pid_t pid = 0;
  EXPECT_EQ(tk_start_background_process({dir_ + "/no-such-program", "x"}, &pid), ENOENT);
  EXPECT_EQ(tk_start_background_process({}, &pid), EINVAL);

  // A child that ignores SIGTERM is killed and reaped all the same.
  ASSERT_EQ(tk_start_background_process({SPAWN_PROBE_EXE, dir_ + "/report", "ignore-term"}, &pid), 0);
  report();
  EXPECT_FALSE(process_has_ended(pid));
  EXPECT_FALSE(process_stop(pid, 0, 200));
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessStartTest, WithSigchldIgnoredAChildIsStillSeenRunningUntilItEnds) {
  // A parent that ignores SIGCHLD leaves nothing to wait for: the child's end must still be
  // told from its running.
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old_action);
  pid_t pid = 0;
  ASSERT_EQ(tk_start_background_process({SPAWN_PROBE_EXE, dir_ + "/report", "sleep"}, &pid), 0);
  report();
  EXPECT_FALSE(process_has_ended(pid));
  EXPECT_TRUE(process_stop(pid, 0, 5000));
  EXPECT_TRUE(process_has_ended(pid));
  sigaction(SIGCHLD, &old_action, nullptr);
}

}  // namespace
