/*
 * Checks a message session entirely in memory: outgoing envelopes go to a callback that keeps
 * them, and incoming ones are built by hand and passed to dispatch. A sent request stays in the
 * pending table under its envelope id until a reply naming that id, a failed send or the end of
 * the session takes it out. Messages that no request or handler takes go to the fallback sink. The
 * last tests put the name service's port request on top, where a pump callback stands in for the
 * channel.
 */
#include "connect/bootstrap/agent_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "agent_wire_fixtures.h"
#include "connect/bootstrap/name_service_request.h"

namespace {

// A pending request that records what reached it and answers a set status.
struct recording_request : agent_pending_request {
  platform_status answer = E_OK;
  int replies = 0;
  int failures = 0;
  int32_t last_message = 0;
  std::vector<uint8_t> last_body;
  bool had_body = false;

  // Takes all the remaining bytes of the body, so a test can compare the whole payload. The set
  // answer is returned afterwards and tells the session whether to keep the request.
  platform_status on_reply(int32_t message_id, msg_reader* body) override {
    ++replies;
    last_message = message_id;
    had_body = body != nullptr;
    if (body != nullptr) body->get_raw(body->remaining(), last_body);
    return answer;
  }
  void on_failure() override { ++failures; }
};

// Builds an incoming envelope. A reply names the request's id in reply_to; the requests and
// notifications in these tests pass 0.
agent_envelope session_message(int32_t kind, int32_t message_id, uint64_t reply_to,
                               std::vector<uint8_t> body = {}) {
  agent_envelope e;
  e.reply_to_id = reply_to;
  e.header_data = make_session_header(kind, message_id);
  e.body = std::move(body);
  return e;
}

// A session whose sends are kept.
struct session_fixture {
  // The send callback uses this list and the status after it, so both are declared before the
  // session and outlive it. The callbacks hold this, so a fixture must stay where it was built.
  std::vector<agent_envelope> sent;
  platform_status send_status = E_OK;
  agent_msg_session session;
  std::vector<agent_envelope> sunk;

  explicit session_fixture(uint64_t first_id = 1)
      : session(
            7,
            [this](const agent_envelope& e) {
              // The envelope is kept even when the send is set to fail.
              sent.push_back(e);
              return send_status;
            },
            first_id) {
    session.set_fallback_sink([this](const agent_envelope& e) { sunk.push_back(e); });
  }
};

}  // namespace

TEST(AgentSession, RequestIsTheNameServiceEnvelope) {
  // The first id must be the one in the byte fixtures: the request is compared byte for byte, and
  // the hand-written reply finds it only through that id.
  session_fixture f(0x0000000100000002ull);
  auto request = std::make_shared<recording_request>();
  uint64_t id = 0;
  ASSERT_EQ(f.session.send_request(kMsgGetNMSPortRequest, nullptr, request, &id), E_OK);
  ASSERT_EQ(f.sent.size(), 1u);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_envelope(f.sent[0], bytes), E_OK);
  EXPECT_EQ(bytes, nms_request_fixture());
  EXPECT_TRUE(f.session.is_pending(id));

  // The hand-written answer reaches the request and takes it out of the table.
  const std::vector<uint8_t> reply = nms_port_reply_fixture();
  agent_envelope in;
  ASSERT_EQ(decode_envelope(reply.data(), reply.size(), in), E_OK);
  EXPECT_EQ(f.session.dispatch(in), E_OK);
  EXPECT_EQ(request->replies, 1);
  EXPECT_EQ(request->last_message, kMsgNMSPort);
  EXPECT_EQ(request->last_body, hex_bytes("000004D7"));
  EXPECT_FALSE(f.session.is_pending(id));
  EXPECT_TRUE(f.sunk.empty());
}

// The table is ordered as unsigned 64-bit ids: ids on both sides of the sign bit and
// across the wrap to 0 are all found again, in any order of their replies.
TEST(AgentSession, PendingTableFindsIdsAcrossSignAndWrap) {
  // Counting up from the first value, four ids lie below the sign bit and five above it. From the
  // second, five ids reach the largest value and the other four follow the wrap.
  for (uint64_t first : {0x7FFFFFFFFFFFFFFCull, 0xFFFFFFFFFFFFFFFBull}) {
    session_fixture f(first);
    std::vector<std::pair<uint64_t, std::shared_ptr<recording_request>>> requests;
    for (int i = 0; i < 9; ++i) {
      auto r = std::make_shared<recording_request>();
      uint64_t id = 0;
      ASSERT_EQ(f.session.send_request(100 + i, nullptr, r, &id), E_OK);
      requests.emplace_back(id, r);
    }
    EXPECT_EQ(f.session.pending_count(), 9u);
    // The seed comes from the first id, so a failing order can be repeated.
    std::mt19937 shuffle(static_cast<unsigned>(first));
    std::shuffle(requests.begin(), requests.end(), shuffle);
    for (auto& [id, r] : requests) {
      ASSERT_TRUE(f.session.is_pending(id)) << std::hex << id;
      EXPECT_EQ(f.session.dispatch(session_message(kMsgKindFinalReply, 5, id)), E_OK);
      EXPECT_EQ(r->replies, 1) << std::hex << id;
      EXPECT_FALSE(f.session.is_pending(id));
    }
    EXPECT_EQ(f.session.pending_count(), 0u);
    EXPECT_TRUE(f.sunk.empty());
  }
}

TEST(AgentSession, ReplyKindsDecideWhetherTheRequestStaysPending) {
  struct row {
    int32_t kind;
    platform_status answer;
    platform_status dispatched;
    bool stays;
  };
  // An intermediate reply keeps the request only if it answers E_IN_PROGRESS, and dispatch then
  // reports E_OK. A final reply removes it whatever it answers. Other failures, such as
  // E_IO_FAILURE, are handed back to the caller of dispatch.
  const row rows[] = {
      {kMsgKindIntermediateReply, E_IN_PROGRESS, E_OK, true},
      {kMsgKindIntermediateReply, E_OK, E_OK, false},
      {kMsgKindIntermediateReply, E_IO_FAILURE, E_IO_FAILURE, false},
      {kMsgKindFinalReply, E_IN_PROGRESS, E_OK, false},
      {kMsgKindFinalReply, E_INVALID_ARG, E_INVALID_ARG, false},
  };
  for (const row& r : rows) {
    session_fixture f;
    auto request = std::make_shared<recording_request>();
    request->answer = r.answer;
    uint64_t id = 0;
    ASSERT_EQ(f.session.send_request(1, nullptr, request, &id), E_OK);
    EXPECT_EQ(f.session.dispatch(session_message(r.kind, 9, id, {1, 2})), r.dispatched) << r.kind << "/" << r.answer;
    EXPECT_EQ(request->replies, 1);
    EXPECT_EQ(request->last_body, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(f.session.is_pending(id), r.stays) << r.kind << "/" << r.answer;
  }
}

TEST(AgentSession, UnmatchedRepliesAndUnknownKindsGoToTheFallbackSink) {
  session_fixture f;
  auto request = std::make_shared<recording_request>();
  uint64_t id = 0;
  ASSERT_EQ(f.session.send_request(1, nullptr, request, &id), E_OK);

  // Only one request was sent, so neither of the next two ids is pending.
  EXPECT_EQ(f.session.dispatch(session_message(kMsgKindFinalReply, 9, id + 1)), E_OK);
  EXPECT_EQ(f.session.dispatch(session_message(kMsgKindIntermediateReply, 9, id + 2)), E_OK);
  // These two name the pending id, but their kinds are no reply kinds, so the request must not see
  // them.
  EXPECT_EQ(f.session.dispatch(session_message(6, 9, id)), E_OK);
  EXPECT_EQ(f.session.dispatch(session_message(-1, 9, id)), E_OK);
  EXPECT_EQ(f.sunk.size(), 4u);
  EXPECT_EQ(request->replies, 0);
  EXPECT_TRUE(f.session.is_pending(id));

  // Header data that is not exactly 8 bytes: the session answers E_IO_FAILURE.
  agent_envelope bad = session_message(kMsgKindFinalReply, 9, id);
  // One extra byte makes the header data nine bytes long; afterwards it is missing altogether.
  // Both are refused before any routing, so the sink's count stays at four.
  bad.header_data->push_back(0);
  EXPECT_EQ(f.session.dispatch(bad), E_IO_FAILURE);
  bad.header_data.reset();
  EXPECT_EQ(f.session.dispatch(bad), E_IO_FAILURE);
  EXPECT_EQ(request->replies, 0);
  EXPECT_EQ(f.sunk.size(), 4u);

  // Without a sink, they are dropped.
  agent_msg_session quiet(1, [](const agent_envelope&) { return E_OK; });
  EXPECT_EQ(quiet.dispatch(session_message(kMsgKindFinalReply, 9, 42)), E_OK);
}

TEST(AgentSession, RequestsAndNotificationsGoToTheirHandlersInOrder) {
  // Requests and notifications follow the same rules, so one body runs for both and the two
  // helpers choose the matching setter.
  for (int32_t kind : {kMsgKindRequest, kMsgKindNotification}) {
    session_fixture f;
    std::vector<std::string> seen;
    auto set_own = [&](int32_t id, agent_msg_session::handler_fn h) {
      if (kind == kMsgKindRequest) f.session.set_request_handler(id, std::move(h));
      else f.session.set_notification_handler(id, std::move(h));
    };
    auto add_generic = [&](agent_msg_session::handler_fn h) {
      if (kind == kMsgKindRequest) f.session.add_generic_request_handler(std::move(h));
      else f.session.add_generic_notification_handler(std::move(h));
    };
    set_own(10, [&](const agent_envelope&, int32_t, msg_reader* body) {
      int32_t v = 0;
      EXPECT_NE(body, nullptr);
      if (body != nullptr) body->get_i32(v);
      seen.push_back("own " + std::to_string(v));
      // A handler returns true to take the message and false to pass it on.
      return v != 0;  // declines a zero body
    });
    add_generic([&](const agent_envelope&, int32_t id, msg_reader* body) {
      // Gets the whole body again, even after the own handler read it.
      EXPECT_EQ(body != nullptr ? body->remaining() : 0u, id == 10 ? 4u : 0u);
      seen.push_back("generic " + std::to_string(id));
      return id != 11;
    });

    // The value 5 is taken by the own handler. The value 0 is declined there and goes on to the
    // generic one. Message 12 has no own handler, and message 11 is declined by the generic
    // handler, which leaves it to the sink.
    f.session.dispatch(session_message(kind, 10, 0, hex_bytes("00000005")));
    f.session.dispatch(session_message(kind, 10, 0, hex_bytes("00000000")));
    f.session.dispatch(session_message(kind, 12, 0));
    f.session.dispatch(session_message(kind, 11, 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"own 5", "own 0", "generic 10", "generic 12", "generic 11"}));
    ASSERT_EQ(f.sunk.size(), 1u);  // message 11: taken by nobody
  }

  session_fixture f;
  int kind5 = 0;
  f.session.set_kind5_handler([&](const agent_envelope&, int32_t, msg_reader*) {
    ++kind5;
    return true;
  });
  f.session.dispatch(session_message(kMsgKindSession, 3, 0));
  EXPECT_EQ(kind5, 1);
  EXPECT_TRUE(f.sunk.empty());
}

// A request whose send fails is taken out of the table at once: a late reply under its
// id reaches the sink, never the request that its owner has already dropped.
TEST(AgentSession, FailedSendLeavesNoPendingRequest) {
  session_fixture f;
  f.send_status = E_IO_FAILURE;
  // The weak pointer expires only when the session has let go of the request too, not just the
  // test.
  std::weak_ptr<recording_request> gone;
  uint64_t id = 0;
  {
    auto request = std::make_shared<recording_request>();
    gone = request;
    EXPECT_EQ(f.session.send_request(1, nullptr, request, &id), E_IO_FAILURE);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(f.session.pending_count(), 0u);
  EXPECT_EQ(f.session.dispatch(session_message(kMsgKindFinalReply, 9, id)), E_OK);
  EXPECT_EQ(f.sunk.size(), 1u);
}

TEST(AgentSession, ClosingFailsEveryPendingRequest) {
  // Both requests are declared outside the session's block so that their counts can still be read
  // after it has ended.
  auto a = std::make_shared<recording_request>();
  auto b = std::make_shared<recording_request>();
  {
    session_fixture f;
    ASSERT_EQ(f.session.send_request(1, nullptr, a), E_OK);
    ASSERT_EQ(f.session.send_request(2, nullptr, b), E_OK);
    f.session.fail_all();
    EXPECT_EQ(f.session.pending_count(), 0u);
    EXPECT_EQ(a->failures, 1);
    // The session can still be used after fail_all. This request is the only one pending when the
    // session ends, so a reaches two failures while b stays at one.
    ASSERT_EQ(f.session.send_request(3, nullptr, a), E_OK);
  }
  // The session's end fails what is still pending.
  EXPECT_EQ(a->failures, 2);
  EXPECT_EQ(b->failures, 1);
}

TEST(NameServiceRequest, ReplyOperationReportsToTheWaiter) {
  struct row {
    const char* what;
    int32_t message;
    std::vector<uint8_t> body;
    bool with_body;
    platform_status status;
    int32_t event;
    int64_t value;
  };
  // The port is a signed 32-bit big-endian number: 000004D7 is 4 * 256 + 215 = 1239, and FFFFFFFE
  // is -2. A different message counts as handled, so its status is E_OK, yet the waiter gets a
  // failure with -1. A body of three bytes or none wakes the waiter in the same way, with an error
  // status besides.
  const row rows[] = {
      {"port", kMsgNMSPort, hex_bytes("000004D7"), true, E_OK, kWaitEventPort, 1239},
      {"negative port", kMsgNMSPort, hex_bytes("FFFFFFFE"), true, E_OK, kWaitEventPort, -2},
      {"other message", 4745, hex_bytes("000004D7"), true, E_OK, kWaitEventFailure, -1},
      {"short body", kMsgNMSPort, hex_bytes("0004D7"), true, E_IO_FAILURE, kWaitEventFailure, -1},
      {"no body", kMsgNMSPort, {}, false, E_INVALID_ARG, kWaitEventFailure, -1},
  };
  for (const row& r : rows) {
    auto waiter = std::make_shared<nms_port_waiter>();
    GetNMSPortRequest request(waiter);
    msg_reader body(r.body.data(), r.body.size());
    EXPECT_EQ(request.on_reply(r.message, r.with_body ? &body : nullptr), r.status) << r.what;
    int32_t event = 0;
    int64_t value = 0;
    // The deadline is the present moment, so the check passes only if on_reply has already
    // reported; nothing here waits for a later event.
    ASSERT_TRUE(waiter->wait_until(std::chrono::steady_clock::now(), event, value)) << r.what;
    EXPECT_EQ(event, r.event) << r.what;
    EXPECT_EQ(value, r.value) << r.what;
  }
}

TEST(NameServiceRequest, EveryEndOfTheWaitGivesAPort) {
  // Answer on the first pump: the port.
  {
    session_fixture f;
    agent_msg_session& s = f.session;
    // The tests start from 5, which none of the outcomes gives, so an untouched port can be told
    // from a written one.
    int32_t port = 5;
    // The reply is built inside the pump because the request's envelope id is known only once it
    // has been sent.
    auto pump = [&](int) {
      return s.dispatch(session_message(kMsgKindFinalReply, kMsgNMSPort, f.sent.back().envelope_id,
                                        hex_bytes("000004D7")));
    };
    EXPECT_EQ(request_nms_port(s, pump, 10000, port), E_OK);
    EXPECT_EQ(port, 1239);
    EXPECT_EQ(s.pending_count(), 0u);
  }
  // Nothing before the deadline: 0, and the request no longer waits.
  {
    session_fixture f;
    int32_t port = 5;
    int pumps = 0;
    // Sleeping for the whole time it is given lets the 50 ms run out, and E_TRY_AGAIN means only
    // that nothing has arrived yet. The time passed in may never exceed the total.
    auto pump = [&](int timeout_ms) {
      ++pumps;
      EXPECT_LE(timeout_ms, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return E_TRY_AGAIN;
    };
    EXPECT_EQ(request_nms_port(f.session, pump, 50, port), E_OK);
    EXPECT_EQ(port, 0);
    EXPECT_GE(pumps, 1);
    EXPECT_EQ(f.session.pending_count(), 0u);
  }
  // The channel breaks: the request fails with -1.
  {
    session_fixture f;
    int32_t port = 5;
    // The channel's status does not become the result: the call returns E_OK, and the caller
    // learns of the break only from the port.
    EXPECT_EQ(request_nms_port(f.session, [](int) { return E_STREAM_CLOSED; }, 10000, port), E_OK);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(f.session.pending_count(), 0u);
  }
  // The send fails: its status, the port untouched, nothing pending.
  {
    session_fixture f;
    f.send_status = E_IO_FAILURE;
    int32_t port = 5;
    // The pump would report success, so the error can only come from the send.
    EXPECT_EQ(request_nms_port(f.session, [](int) { return E_OK; }, 10000, port), E_IO_FAILURE);
    EXPECT_EQ(port, 5);
    EXPECT_EQ(f.session.pending_count(), 0u);
  }
}
