// Whole engine runs in the test process: the peer is a scripted responder (it takes the
// worker's calls and its message-module messages) and a raw caller thread plays the
// peer's calls back and its reply transfer. The worker's own message module is quiet:
// its lock is held, so its queue answers "nothing" without a call.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/named_mutex.h"
#include "tests/session/engine/engine_env.h"
#include "tests/session/fakes.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"

namespace {

constexpr Session_Id kSid{4, 4242, 7, 123456};
constexpr int32_t kOwnMmProgram = 0x40000777;

class EngineRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    program_ = unique_program();
    mm_program_ = unique_program();
    ASSERT_TRUE(pmap_set(program_, 2, IPPROTO_TCP, responder_.port()));
    ASSERT_TRUE(pmap_set(mm_program_, 2, IPPROTO_TCP, mm_responder_.port()));
    // The peer's module takes every session message (an answer of type MESSAGE, alive).
    for (int i = 0; i < 8; ++i) mm_responder_.push_body(words({1, 77}));
    port_ = open_callback_service();
    ASSERT_NE(port_, 0);
    own_mm_ = loopback_channel_address(kOwnMmProgram);
    set_msg_module_address("test", &own_mm_);
    held_ = named_mutex_create("engine-run-test-queue");
    ASSERT_NE(held_, nullptr);
    ASSERT_EQ(named_mutex_wait(held_, 0), MutexWait::acquired);
    tested_ = named_mutex_create("engine-run-test-queue");
    set_msg_module_handle(tested_);
    PeerChannelAddress mm = loopback_channel_address(mm_program_);
    PeerChannelAddress request = loopback_channel_address(program_);
    ASSERT_EQ(add_peer_entry("direct", kCommTypeRpc, 2, &mm, kPeerSkipsNegotiation, &peer_), 1);
    set_peer_out_request_address(peer_, &request);
  }
  void TearDown() override {
    pmap_unset(program_, 2);
    pmap_unset(mm_program_, 2);
    named_mutex_release(held_);
    named_mutex_close(held_);
    set_msg_module_handle(nullptr);
    named_mutex_close(tested_);
    EngineTest::TearDown();
  }
  // The peer's packets: sent from its own addresses (both the responder's program).
  Bytes peer_packet(int32_t interface, int32_t function, int32_t data_kind, int32_t id, int32_t mrc) {
    return packet_words(2, interface, function, data_kind, id, mrc, program_, mm_program_, kSid);
  }
  // The worker's packets as the peer receives them.
  Bytes worker_packet(int32_t interface, int32_t function, int32_t data_kind, int32_t id, int32_t mrc) {
    PeerChannelAddress own{};
    get_cback_service_address(&own);
    return packet_words(2, interface, function, data_kind, id, mrc, own.rpcnum, kOwnMmProgram, kSid);
  }
  RawReply peer_calls(int32_t function, const Bytes& packet) {
    return raw_call(port_, static_cast<uint32_t>(service_program_), 2, static_cast<uint32_t>(function), packet);
  }
  // One call of the worker: function 7 with argument 5; *reply gets the result.
  int32_t call(int32_t* reply, time_value timeout = time_value{20, 0}) {
    set_current_session_id(&kSid);
    int32_t argument = 5;
    int32_t status = -1;
    call_peer(peer_, kTestInterface, 7, 0, &argument, reply, timeout, &status);
    return status;
  }
  // call() with a time-out of one second; *took is how long it ran.
  int32_t timed_call(int32_t* reply, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = call(reply, time_value{1, 0});
    *took = std::chrono::steady_clock::now() - start;
    return status;
  }
  // Messages to the peer's module: (message type, reason) of each MESSAGE request.
  std::vector<std::pair<int32_t, int32_t>> messages_to_peer_module() {
    std::vector<std::pair<int32_t, int32_t>> out;
    // request type, msg type, sid, id, 2 addresses, reason, incarnation
    for (const SeenCall& c : mm_responder_.calls()) {
      if (c.procedure != 1 || c.args.size() != 4 + 4 + 16 + 4 + 48 + 48 + 8) continue;
      out.emplace_back(c.args[7], c.args[c.args.size() - 5]);
    }
    return out;
  }
  RawRpcResponder responder_;
  RawRpcResponder mm_responder_;
  int32_t program_ = 0;
  int32_t mm_program_ = 0;
  uint16_t port_ = 0;
  PeerChannelAddress own_mm_{};
  NamedMutex* held_ = nullptr;
  NamedMutex* tested_ = nullptr;  // this process's handle of the same lock
  peer_handle peer_{-1, -1};
};

TEST_F(EngineRunTest, ReplyInsideTheAcknowledgementEndsAfterOneSend) {
  install_test_coders(0);  // the call may not call back: its reply comes in the ACK
  responder_.push_body(worker_packet(0, 7, ACK_WITH_REPLY, 0, 1) + words({99}));
  const int32_t depth = session_stack_depth();
  int32_t reply = 0;
  EXPECT_EQ(call(&reply), 0);
  EXPECT_EQ(reply, 99);
  EXPECT_EQ(session_stack_depth(), depth);
  EXPECT_FALSE(in_session());
  ASSERT_EQ(responder_.call_count(), 1u);
  EXPECT_EQ(responder_.calls()[0].args, worker_packet(0, 7, QUESTION, 0, 1) + words({5}));
}

TEST_F(EngineRunTest, TwoCallsBackAreServedInOrderThenTheReplyArrivesAsATransfer) {
  install_test_coders(1);  // may call back: ACK now, REPLY_TRANSFER later
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  // The worker's reply to the second call back comes to the responder as a transfer.
  responder_.push_body(peer_packet(kTestCallbackInterface, 98, ACK, 22, 0));
  RawReply first, second, transfer;
  std::thread peer([&] {
    while (responder_.call_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first = peer_calls(97, peer_packet(kTestCallbackInterface, 97, QUESTION, 21, 1) + words({1}));
    second = peer_calls(98, peer_packet(kTestCallbackInterface, 98, QUESTION, 22, 0) + words({2}));
    while (responder_.call_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    transfer = peer_calls(7, peer_packet(0, 7, REPLY_TRANSFER, 0, 0) + words({555}));
  });
  int32_t reply = 0;
  const int32_t status = call(&reply);
  peer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, 555);
  EXPECT_EQ(served_arguments(), (std::vector<int32_t>{1, 2}));
  // may_return_callback 1: the reply inside the acknowledgement.
  ASSERT_TRUE(first.received);
  EXPECT_EQ(first.results, worker_packet(kTestCallbackInterface, 97, ACK_WITH_REPLY, 21, 0) + words({1001}));
  // may_return_callback 0: a bare ACK at once, the reply later as REPLY_TRANSFER.
  ASSERT_TRUE(second.received);
  // (the acknowledgement is the received header with data_kind 2)
  EXPECT_EQ(second.results, peer_packet(kTestCallbackInterface, 98, ACK, 22, 0));
  const auto calls = responder_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].procedure, 98u);
  EXPECT_EQ(calls[1].args, worker_packet(kTestCallbackInterface, 98, REPLY_TRANSFER, 22, 0) + words({1002}));
  ASSERT_TRUE(transfer.received);
  EXPECT_EQ(transfer.accept_stat, 0u);
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(in_session());
}

TEST_F(EngineRunTest, ACallBackWithoutServiceAbortsWithReasonThreeAndTheCallEndsWithFour) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  RawReply back;
  std::thread peer([&] {
    while (responder_.call_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    back = peer_calls(kNoServiceFunction,
                      peer_packet(kTestCallbackInterface, kNoServiceFunction, QUESTION, 31, 1) + words({3}));
  });
  int32_t reply = 0;
  const int32_t status = call(&reply);
  peer.join();
  EXPECT_EQ(status, 4);
  EXPECT_EQ(reply, 0);
  ASSERT_TRUE(back.received);
  EXPECT_EQ(back.accept_stat, 5u);  // answered with a system error, no reply
  EXPECT_TRUE(served_arguments().empty());
  // The abort went to the peer's message module: an ABORT (5) with reason 3.
  const auto sent = messages_to_peer_module();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], std::make_pair(5, 3));
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(in_session());
  // The layer stays usable.
  EXPECT_EQ(msg_module_alive(), 1);
}

TEST_F(EngineRunTest, TheDeadlineInsideASessionEndsTheCallWithFourAndAnAbort) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  int called = 0;
  static int* s_called = nullptr;
  s_called = &called;
  int32_t reply = 0;
  set_current_session_id(&kSid);
  int32_t argument = 5;
  int32_t status = -1;
  call_peer_with_timeout_callback(peer_, kTestInterface, 7, 0, &argument, &reply, time_value{1, 0},
                                  [] { return ++*s_called; }, &status);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(called, 1);
  const auto sent = messages_to_peer_module();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], std::make_pair(5, 2));
  EXPECT_EQ(session_stack_depth(), 0);
}

TEST_F(EngineRunTest, AProtocolErrorEndsThatCallAndTheNextCallWorks) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  RawReply back;
  std::thread peer([&] {
    while (responder_.call_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A call back whose may_return_callback is not one of 0..3.
    back = peer_calls(97, peer_packet(kTestCallbackInterface, 97, QUESTION, 41, 9) + words({4}));
  });
  int32_t reply = 0;
  EXPECT_EQ(call(&reply), 8);
  peer.join();
  ASSERT_TRUE(back.received);
  EXPECT_EQ(back.accept_stat, 5u);
  EXPECT_EQ(msg_module_alive(), 1);
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(in_session());

  install_test_coders(0);
  responder_.push_body(worker_packet(0, 7, ACK_WITH_REPLY, 0, 1) + words({7}));
  EXPECT_EQ(call(&reply), 0);
  EXPECT_EQ(reply, 7);
}

TEST_F(EngineRunTest, AModuleNotMarkedAliveEndsTheCallWithEightAndSendsNothing) {
  set_msg_module_alive(0);
  int32_t reply = 0;
  EXPECT_EQ(call(&reply), 8);
  EXPECT_EQ(responder_.call_count(), 0u);
}

TEST_F(EngineRunTest, ARefusedAnswerEndsTheCallWithFourOrRetryForADirectReplyCall) {
  // A peer that skips negotiation and refuses a call whose reply comes in the ACK: retry (1).
  install_test_coders(0);
  responder_.push_body(worker_packet(0, 7, QUESTION, 0, 1) + words({1}));
  int32_t reply = 0;
  EXPECT_EQ(call(&reply), 1);
  EXPECT_EQ(reply, 0);
  // With may_return_callback 0 the same refusal is a transport failure (4).
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 8, ACK, 0, 0));
  EXPECT_EQ(call(&reply), 4);
  EXPECT_EQ(session_stack_depth(), 0);
}

}  // namespace

namespace {

TEST_F(EngineRunTest, ABadPacketFromAnotherPeerDoesNotEndTheCall) {
  install_test_coders(1);
  // Another peer, known to the worker by its message-module address.
  const int32_t stray_mm = unique_program();
  PeerChannelAddress stray_address = loopback_channel_address(stray_mm);
  peer_handle stray{-1, -1};
  ASSERT_EQ(add_peer_entry("stray", kCommTypeRpc, 2, &stray_address, kPeerWithMsgModule, &stray), 1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  RawReply bad, transfer;
  std::thread peer([&] {
    while (responder_.call_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The stray peer's call: a good header, a payload cut short.
    bad = peer_calls(97, packet_words(2, kTestCallbackInterface, 97, QUESTION, 51, 1, program_, stray_mm, kSid));
    transfer = peer_calls(7, peer_packet(0, 7, REPLY_TRANSFER, 0, 0) + words({555}));
  });
  int32_t reply = 0;
  const int32_t status = call(&reply);
  peer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, 555);
  ASSERT_TRUE(bad.received);
  EXPECT_EQ(bad.accept_stat, 5u);
  EXPECT_FALSE(peer_handle_matches(stray));  // the stray peer was dropped
  EXPECT_TRUE(peer_handle_matches(peer_));
  ASSERT_TRUE(transfer.received);
  EXPECT_EQ(transfer.accept_stat, 0u);
}

}  // namespace

namespace {

// Packets that never stop coming (here: records of another session, each skipped) must
// not keep a call alive past its time-out: the deadline is checked in every cycle, not
// only in a quiet one.
TEST_F(EngineRunTest, ACallTimesOutWhileStrayPacketsKeepArriving) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  constexpr Session_Id kOtherSid{4, 4242, 7, 999};
  // The partner stays alive however often its liveness is asked: the module's scripted
  // answers are used up here and replaced by ARE_YOU_ALIVE answers (incarnation 77).
  while (mm_responder_.call_count() < 8) raw_call(mm_responder_.port(), mm_program_, 2, 1, words({}));
  for (int i = 0; i < 500; ++i) mm_responder_.push_body(words({2, 77}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      while (responder_.call_count() < 1 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (!stop && std::chrono::steady_clock::now() < give_up) {
        // (a short wait for the answer: once the call is over nobody serves these)
        raw_call(port_, static_cast<uint32_t>(service_program_), 2, 7,
                 packet_words(2, 0, 7, REPLY_TRANSFER, 0, 0, program_, mm_program_, kOtherSid) + words({1}), 500);
      }
    });
  }
  int32_t reply = 0;
  std::chrono::steady_clock::duration took{};
  const int32_t status = timed_call(&reply, &took);
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(status, 4);
  EXPECT_EQ(reply, 0);
  // Well before the stray packets stopped (15 s).
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(session_stack_depth(), 0);
}

}  // namespace

namespace {

// A peer that sends the start of a record and then nothing more must not stall the
// engine: the record is read as far as it has come and the call goes on to its time-out.
TEST_F(EngineRunTest, ARecordThatStopsHalfWayDoesNotHoldTheCall) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    while (responder_.call_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // A last fragment of 200 bytes announced, 8 sent.
      const Bytes start = words({0x80000000u | 200u, 0x5EED0002u});
      if (write(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size())) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!stop && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    close(fd);
  });
  int32_t reply = 0;
  std::chrono::steady_clock::duration took{};
  const int32_t status = timed_call(&reply, &took);
  stop = true;
  slow.join();
  EXPECT_EQ(status, 4);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(session_stack_depth(), 0);
}

TEST_F(EngineRunTest, ATimeOutUnderASecondIsTheSendsBudgetNotZero) {
  // The send waits what is left of the call's budget (here about 0.8 s), not the time-out's
  // whole seconds, which would be 0 and leave the answer 10 microseconds to arrive.
  install_test_coders(0);
  responder_.push_body(worker_packet(0, 7, ACK_WITH_REPLY, 0, 1) + words({99}));
  int32_t reply = 0;
  EXPECT_EQ(call(&reply, time_value{0, 800000}), 0);
  EXPECT_EQ(reply, 99);
  EXPECT_EQ(session_stack_depth(), 0);
}

}  // namespace

namespace {

// A failed poll of this process's own module while the call waits inside its session ends
// the call with 4, and the call's own entry leaves the session stack with it: no stale
// entry or session is left for the next call to mistake for a session it is inside.
TEST_F(EngineRunTest, AFailedPollOfOurModuleInsideTheSessionLeavesNoEntryBehind) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  // Our module's queue is asked (no lock says it is empty) and cannot be reached.
  set_msg_module_handle(nullptr);
  session_layer_ops ops = get_session_layer_ops();
  ops.local_module_client = []() -> CLIENT* { return nullptr; };
  set_session_layer_ops(ops);
  int32_t reply = 0;
  EXPECT_EQ(call(&reply), 4);
  EXPECT_EQ(responder_.call_count(), 1u);
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(in_session());
}

}  // namespace

namespace {

// The call's time-out counts from its start: a slow answer to the comm version query made
// before the engine runs comes out of it, and the wait for the reply ends with it.
TEST_F(EngineRunTest, ASlowVersionQueryBeforeTheRunComesOutOfTheCallsTimeOut) {
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));  // acknowledged; the reply never comes
  ASSERT_TRUE(set_peer_comm_version(peer_, -1));
  // The peer's module answers the version query after 1.5 s, then takes session messages.
  mm_responder_.clear_replies();
  mm_responder_.push(ScriptedReply{ScriptedReply::kSuccess, words({kSmTypeGetVersion, 2}), 1500});
  for (int i = 0; i < 8; ++i) mm_responder_.push_body(words({1, 77}));
  int32_t reply = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(&reply, time_value{3, 0}), 4);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_EQ(session_stack_depth(), 0);
}

// Our own module answering slowly: the poll of its queue inside the session is cut short by
// the call's budget, which fails that call only; the module stays marked alive and the
// next call is served.
TEST_F(EngineRunTest, ASlowOwnModuleFailsThatCallAndTheNextCallIsServed) {
  RawRpcResponder own_module;
  ASSERT_TRUE(pmap_set(kOwnMmProgram, 2, IPPROTO_TCP, own_module.port()));
  own_module.push(ScriptedReply{ScriptedReply::kSilent, {}});
  install_test_coders(1);
  responder_.push_body(worker_packet(0, 7, ACK, 0, 0));
  // The lock does not say the queue is empty: the module itself is asked.
  set_msg_module_handle(nullptr);
  int32_t reply = 0;
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(timed_call(&reply, &took), 4);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(own_module.call_count(), 1u);
  EXPECT_EQ(msg_module_alive(), 1);
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(in_session());

  set_msg_module_handle(tested_);
  install_test_coders(0);
  responder_.push_body(worker_packet(0, 7, ACK_WITH_REPLY, 0, 1) + words({7}));
  EXPECT_EQ(call(&reply), 0);
  EXPECT_EQ(reply, 7);
  pmap_unset(kOwnMmProgram, 2);
}

// A handle the worker still holds after its peer's slot was taken by another peer names
// nobody: the call ends with 2 (the peer is gone), nothing is sent, and the communication
// layer stays up (a send with no peer record behind it would shut the layer down).
TEST_F(EngineRunTest, ACallWithAStaleHandleEndsWithPeerGoneAndKeepsTheLayerUp) {
  set_comm_layer_initialized(1);
  const peer_handle stale{peer_.array_index, peer_.auth_key + 1};
  set_current_session_id(&kSid);
  int32_t argument = 5;
  int32_t reply = 0;
  int32_t status = -1;
  call_peer(stale, kTestInterface, 7, 0, &argument, &reply, time_value{5, 0}, &status);
  const int32_t initialized = comm_layer_initialized();
  set_comm_layer_initialized(0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(initialized, 1);
  EXPECT_EQ(responder_.call_count(), 0u);
  EXPECT_TRUE(peer_handle_matches(peer_));
}

}  // namespace
