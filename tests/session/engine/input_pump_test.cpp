// The input pump on a fake clock: no input against a passed deadline, the fair choice
// between ready inputs, the service pump's sleep schedule and its reset; and the limits
// on inbound connections (a cap, and a listener that rests when no descriptor is left).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <vector>

#include "platform/named_mutex.h"
#include "tests/session/engine/engine_env.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"

namespace {

time_value g_now{1000000, 0};
std::vector<int64_t> g_sleeps;

void fake_clock(time_value* now) { *now = g_now; }
void fake_sleep(int64_t ms) {
  g_sleeps.push_back(ms);
  g_now.microseconds += static_cast<int32_t>((ms % 1000) * 1000);
  g_now.seconds += static_cast<int32_t>(ms / 1000 + g_now.microseconds / 1000000);
  g_now.microseconds %= 1000000;
}

class InputPumpTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_now = time_value{1000000, 0};
    g_sleeps.clear();
    set_clock_source(fake_clock);
    set_sleep_function(fake_sleep);
  }
  void TearDown() override {
    set_clock_source(nullptr);
    set_sleep_function(nullptr);
    if (held_ != nullptr) {
      named_mutex_release(held_);
      named_mutex_close(held_);
    }
    set_msg_module_handle(nullptr);
    named_mutex_close(tested_);
    EngineTest::TearDown();
  }
  // The message module's lock, held by "the module": its queue is empty, so the pump's
  // queue query answers nothing without a call.
  void module_queue_empty() {
    held_ = named_mutex_create("engine-test-queue");
    ASSERT_NE(held_, nullptr);
    ASSERT_EQ(named_mutex_wait(held_, 0), MutexWait::acquired);
    tested_ = named_mutex_create("engine-test-queue");
    set_msg_module_handle(tested_);
  }
  void module_queue_filled() {
    named_mutex_release(held_);
  }
  NamedMutex* held_ = nullptr;
  NamedMutex* tested_ = nullptr;
};

TEST_F(InputPumpTest, NoInputBeforeTheDeadlineTimedOutAfterIt) {
  ASSERT_NE(open_callback_service(), 0);
  comm_session s{};
  s.partner = kNoPeer;
  s.caller = kNoPeer;
  s.deadline = time_value{g_now.seconds + 5, 0};
  ASSERT_TRUE(check_input_from_peers(&s));
  EXPECT_EQ(s.token, NO_INPUT);
  g_now.seconds += 6;
  ASSERT_TRUE(check_input_from_peers(&s));
  EXPECT_EQ(s.token, TIMED_OUT);
}

TEST_F(InputPumpTest, ReadyInputsAreChosenFromAlternatingDirections) {
  int a[2], b[2], c[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  ASSERT_EQ(pipe(c), 0);
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(c[1], "x", 1), 1);
  comm_input_entry entries[3] = {{kInputKindSocket, a[0], 0, kNoPeer},
                                 {kInputKindSocket, b[0], 0, kNoPeer},
                                 {kInputKindSocket, c[0], 0, kNoPeer}};
  comm_input_array inputs{entries, 3};
  int32_t first = -1;
  EXPECT_EQ(comm_detect_input(3, 20, &inputs, &first), 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(entries[1].ready, 0);
  // The scan starts at (seconds mod count) = 1, which is not ready: one direction finds
  // entry 0 first, the other entry 2, and the direction turns on every choice.
  g_now.seconds = 3 * 400000 + 1;
  std::vector<int32_t> chosen;
  for (int i = 0; i < 4; ++i) {
    int32_t index = -1;
    ASSERT_EQ(comm_test_for_input(3, 20, &inputs, &index), 0);
    chosen.push_back(index);
  }
  EXPECT_NE(chosen[0], chosen[1]);
  EXPECT_EQ(chosen[0], chosen[2]);
  EXPECT_EQ(chosen[1], chosen[3]);
  for (int32_t index : chosen) EXPECT_TRUE(index == 0 || index == 2);
  // Nothing ready: index -1; bad arguments fail the wait.
  char drop;
  ASSERT_EQ(read(a[0], &drop, 1), 1);
  ASSERT_EQ(read(c[0], &drop, 1), 1);
  int32_t index = 7;
  ASSERT_EQ(comm_test_for_input(3, 0, &inputs, &index), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(comm_test_for_input(0, 0, &inputs, &index), 1);
  for (int* p : {a, b, c}) {
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(InputPumpTest, SleepsGrowByTenMillisecondsAndStartAgainAfterAServedRequest) {
  module_queue_empty();
  // Nothing queued: polls until the wait is over, sleeping 10, 20, 30 ... ms, never past
  // the time left.
  EXPECT_EQ(pump_service_requests(time_value{0, 100000}, time_value{5, 0}), 1);
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{10, 20, 30, 40}));
  // The step (30 ms) survives between calls; the last sleep is what is left.
  g_sleeps.clear();
  EXPECT_EQ(pump_service_requests(time_value{0, 120000}, time_value{5, 0}), 1);
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{40, 50, 30}));
  // A wait shorter than the step (now 50 ms) takes the step down to the wait less 10 ms.
  g_sleeps.clear();
  EXPECT_EQ(pump_service_requests(time_value{0, 30000}, time_value{5, 0}), 1);
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{30}));
  // A wait of 0 polls once and returns without sleeping.
  g_sleeps.clear();
  EXPECT_EQ(pump_service_requests(time_value{0, 0}, time_value{5, 0}), 1);
  EXPECT_TRUE(g_sleeps.empty());

  // Something queued: the pump serves (here the module cannot be reached, so the run is
  // skipped) and the schedule starts again at 10 ms.
  module_queue_filled();
  g_sleeps.clear();
  EXPECT_EQ(pump_service_requests(time_value{1, 0}, time_value{5, 0}), 1);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(engine_globals().pump_sleep_step.seconds, 0);
  EXPECT_EQ(engine_globals().pump_sleep_step.microseconds, 0);
}

}  // namespace

namespace {

class InboundLimitTest : public EngineTest {
 protected:
  int connect_client(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    EngineTest::TearDown();
  }
  int service_sockets() {
    int n = 0;
    for (int i = 0; i < svc_max_pollfd; ++i) n += svc_pollfd[i].fd >= 0 ? 1 : 0;
    return n;
  }
  std::vector<int> clients_;
};

TEST_F(InboundLimitTest, WithNoDescriptorLeftTheListenerRestsInsteadOfSpinning) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  for (int i = 0; i < 3; ++i) connect_client(port);
  // No descriptor left for accept.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd : clients_) highest = fd > highest ? fd : highest;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  comm_session s{};
  s.partner = kNoPeer;
  s.deadline = time_value{INT32_MAX, 0};
  const auto started = std::chrono::steady_clock::now();
  int served = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(check_input_from_peers(&s));
    served += s.token == NO_INPUT ? 1 : 0;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(served, 30);
  EXPECT_GT(engine_globals().listen_backoff_ms, 0);
  // Most cycles waited their 20 ms instead of returning at once on the unacceptable listener.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // With descriptors back, the waiting connections are taken.
  for (int i = 0; i < 200 && service_sockets() < 4; ++i) ASSERT_TRUE(check_input_from_peers(&s));
  EXPECT_EQ(service_sockets(), 4);
  EXPECT_EQ(engine_globals().listen_backoff_ms, 0);
}

TEST_F(InboundLimitTest, InboundConnectionsAreCappedByClosingTheLongestIdle) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  comm_session s{};
  s.partner = kNoPeer;
  s.deadline = time_value{INT32_MAX, 0};
  int most = 0;
  for (int i = 0; i < kMaxInboundConnections + 6; ++i) {
    connect_client(port);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(check_input_from_peers(&s));
      most = std::max(most, service_sockets());
    }
  }
  for (int k = 0; k < 50; ++k) {
    ASSERT_TRUE(check_input_from_peers(&s));
    most = std::max(most, service_sockets());
  }
  // The listener, at most the cap of connections, and one being closed.
  EXPECT_LE(most, kMaxInboundConnections + 2);
  EXPECT_GE(most, kMaxInboundConnections);
  // The first clients were the idle ones: they see their connection end.
  char byte;
  EXPECT_EQ(recv(clients_[0], &byte, 1, 0), 0);
}

}  // namespace

namespace {

// With no descriptor left, taking a new connection must not close one whose call is
// still being served: its answer has yet to go out on it.
TEST_F(InboundLimitTest, WithNoDescriptorLeftAConnectionHoldingAnUnansweredCallStays) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  constexpr Session_Id kSid{4, 4242, 7, 123456};
  set_current_session_id(&kSid);
  const int caller = connect_client(port);
  Bytes body = words({0x5EED0001u, 0, 2, static_cast<uint32_t>(service_program_), 2, 97, 0, 0, 0, 0}) +
               packet_words(2, kTestCallbackInterface, 97, QUESTION, 1, 1, 0x40000999, 0x40000998, kSid) + words({7});
  Bytes record;
  put_word(record, 0x80000000u | static_cast<uint32_t>(body.size()));
  record = record + body;
  for (int i = 0; i < 200; ++i) {
    pollfd p{caller, POLLOUT, 0};
    if (poll(&p, 1, 10) == 1) break;
  }
  ASSERT_EQ(write(caller, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  comm_session s{};
  s.partner = kNoPeer;
  s.deadline = time_value{INT32_MAX, 0};
  for (int i = 0; i < 200 && s.token != RPC_SAME_SID; ++i) ASSERT_TRUE(check_input_from_peers(&s));
  ASSERT_EQ(s.token, RPC_SAME_SID);
  ASSERT_TRUE(transport_answer_pending(s.transport.channel.transport));

  // Another peer connects while no descriptor is left.
  connect_client(port);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int i = 0; i < svc_max_pollfd; ++i) highest = std::max(highest, svc_pollfd[i].fd);
  for (int fd : clients_) highest = std::max(highest, fd);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // every descriptor below the limit taken
  for (int fd = dup(caller); fd >= 0; fd = dup(caller)) fillers.push_back(fd);
  for (int i = 0; i < 10; ++i) {
    comm_session again{};
    again.partner = kNoPeer;
    again.deadline = time_value{INT32_MAX, 0};
    check_input_from_peers(&again);
  }
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  // The caller's connection is still open and its call still waits for the answer.
  pollfd p{caller, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the connection of the unanswered call was closed";
  ASSERT_TRUE(transport_answer_pending(s.transport.channel.transport));
  Session_transp_data ack = s.transport;
  ack.header.data_kind = ACK_ABORTED;
  transp_status_record status{};
  send_ack(&ack, &status);
  EXPECT_EQ(status.status, TRANSP_STATUS_OK);
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the answer reached the caller";
  delete static_cast<int32_t*>(s.argument_slot);
}

}  // namespace
