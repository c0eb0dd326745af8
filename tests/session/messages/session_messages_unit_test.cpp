// The session-message layer's own state and the answers it gives without a module to
// talk to: caches, counters, request-id checks, the portmapper-down short cut and the
// peers that need no message exchange.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "platform/clock.h"
#include "tests/session/fakes.h"
#include "tests/session/messages/test_env.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/reg_portmap.h"

namespace {

// Shared by the fake clock and the tests: adding to g_now.seconds is how a test lets cache entries
// age, with no real waiting.
time_value g_now{};
void fake_clock(time_value* now) { *now = g_now; }

// Pins time at second 1000000 for each test. The order in SetUp matters: the base SetUp calls
// set_clock_source(nullptr), so installing fake_clock before it would leave the test on the
// default clock.
class SessionMessagesState : public SessionMessagesTest {
 protected:
  void SetUp() override {
    SessionMessagesTest::SetUp();
    g_now = {1000000, 0};
    set_clock_source(fake_clock);
  }
  void TearDown() override {
    set_clock_source(nullptr);
    SessionMessagesTest::TearDown();
  }
};

TEST_F(SessionMessagesState, CancelCacheMatchesAbsoluteIdsAndAddressesAndForgetsAfterAnHour) {
  const PeerChannelAddress a = loopback_channel_address(0x40000101);
  const PeerChannelAddress b = loopback_channel_address(0x40000102);
  // The id goes in as -5 and is found as both 5 and -5, so the sign plays no part in the match.
  // The address does: id 5 under b is a miss.
  add_to_cancel_cache(-5, &a);
  EXPECT_TRUE(find_in_cancel_cache(5, &a));
  EXPECT_TRUE(find_in_cancel_cache(-5, &a));
  EXPECT_FALSE(find_in_cancel_cache(5, &b));
  EXPECT_FALSE(find_in_cancel_cache(6, &a));

  // An expired entry still answers while it is the one asked for; a walk past it drops it.
  add_to_cancel_cache(7, &b);
  // 3601 seconds is one second past the hour. The lookups that follow can't be reordered: asking
  // for 8 first would drop the entry for 5 and make the first check fail.
  g_now.seconds += 3601;
  EXPECT_TRUE(find_in_cancel_cache(5, &a));
  EXPECT_FALSE(find_in_cancel_cache(8, &a));  // walks past both expired entries
  EXPECT_FALSE(find_in_cancel_cache(5, &a));
  EXPECT_FALSE(find_in_cancel_cache(7, &b));
}

TEST_F(SessionMessagesState, AbortCacheAnswersTheFirstReasonOfASession) {
  const Session_Id s{6, 100, 1, 2};
  const Session_Id t{6, 100, 1, 3};
  int32_t reason = 0;
  EXPECT_FALSE(find_in_abort_cache(&s, &reason));
  add_to_abort_cache(&s, SM_ABORT_PROC_DIED);
  // A second reason for the same session does not overwrite the first, so the lookup still yields
  // SM_ABORT_PROC_DIED.
  add_to_abort_cache(&s, SM_ABORT_USER_REQ);
  ASSERT_TRUE(find_in_abort_cache(&s, &reason));
  EXPECT_EQ(reason, SM_ABORT_PROC_DIED);
  // t differs from s in the last field alone, so a match needs the whole id and not just its
  // leading parts.
  EXPECT_FALSE(find_in_abort_cache(&t, &reason));
  add_to_abort_cache(&t, SM_ABORT_ERROR);
  g_now.seconds += 3601;
  const Session_Id u{8, 1, 1, 1};
  // u matches nothing and is asked for first, so the lookup has to go past the aged entries. The
  // check on s then doesn't depend on whether an expired entry would still answer when asked for
  // directly.
  EXPECT_FALSE(find_in_abort_cache(&u, &reason));
  EXPECT_FALSE(find_in_abort_cache(&s, &reason));
}

TEST_F(SessionMessagesState, CachesAreBoundedAndDropTheOldestFirst) {
  const PeerChannelAddress a = loopback_channel_address(0x40000101);
  // Ten entries more than the bound push out ids 1 to 10 and leave 11 as the oldest survivor. The
  // fake clock stands still meanwhile, so these entries are lost to the size limit and not to age.
  for (int32_t id = 1; id <= kSessionCacheMaxEntries + 10; ++id) add_to_cancel_cache(id, &a);
  EXPECT_FALSE(find_in_cancel_cache(1, &a));
  EXPECT_FALSE(find_in_cancel_cache(10, &a));
  EXPECT_TRUE(find_in_cancel_cache(11, &a));
  EXPECT_TRUE(find_in_cancel_cache(kSessionCacheMaxEntries + 10, &a));

  // One entry over the bound, so exactly one has to go: the session starting with 2, the first
  // added. Doubling n keeps the ids distinct (2, 4, 6 and so on), so no add counts as a repeat.
  for (int32_t n = 1; n <= kSessionCacheMaxEntries + 1; ++n) {
    const Session_Id s{2 * n, 1, 1, 1};
    add_to_abort_cache(&s, SM_ABORT_ERROR);
  }
  int32_t reason = 0;
  const Session_Id first{2, 1, 1, 1};
  const Session_Id last{2 * (kSessionCacheMaxEntries + 1), 1, 1, 1};
  EXPECT_FALSE(find_in_abort_cache(&first, &reason));
  EXPECT_TRUE(find_in_abort_cache(&last, &reason));
}

TEST_F(SessionMessagesState, CountersAndRequestIdCheck) {
  // Zero is the state after the reset in SetUp. Reading the last id doesn't advance it, while
  // next_request_id increments first and then returns, so the first id handed out is 1.
  EXPECT_EQ(get_last_request_id(), 0);
  EXPECT_EQ(next_request_id(), 1);
  EXPECT_EQ(next_request_id(), 2);
  EXPECT_EQ(get_last_request_id(), 2);

  // Each successful consume takes one off the count: two counted prods give two trues, then false.
  // A consume at zero leaves the count at 0 and doesn't drive it negative.
  EXPECT_FALSE(consume_abandoned_prod());
  count_abandoned_prod();
  count_abandoned_prod();
  EXPECT_TRUE(consume_abandoned_prod());
  EXPECT_TRUE(consume_abandoned_prod());
  EXPECT_FALSE(consume_abandoned_prod());
  EXPECT_EQ(abandoned_prod_count(), 0);

  // Id 0 passes even with no stack entry, while 5 is refused until an entry with that id is
  // pushed. The check only looks at the stack: the depth is still 1 afterwards.
  EXPECT_TRUE(verify_request_id(0));
  EXPECT_FALSE(verify_request_id(5));
  EXPECT_TRUE(log_contains("Empty stack!"));
  session_stack_entry e{};
  e.request_id = 5;
  ASSERT_TRUE(push_session_stack(&e));
  EXPECT_TRUE(verify_request_id(5));
  EXPECT_FALSE(verify_request_id(6));
  EXPECT_EQ(session_stack_depth(), 1);
}

TEST_F(SessionMessagesState, NamesOfTypesAndResults) {
  EXPECT_STREQ(sm_msg_type_name(SM_MSG_ABORT), "SM_MSG_ABORT");
  // A value without a name still gives readable text with the number in it, negative ones
  // included, so callers can print the result directly.
  EXPECT_STREQ(sm_msg_type_name(6), "Invalid msg_type 6");
  EXPECT_STREQ(session_result_name(SR_NOT_ALIVE), "SR_NOT_ALIVE");
  EXPECT_STREQ(session_result_name(-1), "Invalid type -1");
  EXPECT_STREQ(sm_type_name(SM_TYPE_PEEK_REQUESTS), "SM_TYPE_PEEK_REQUESTS");
  EXPECT_STREQ(sm_type_name(9), "Invalid type 9");
}

TEST_F(SessionMessagesState, SessionsThatNeedNoMessageExchange) {
  // Starts as SR_REJECTED so that the SR_ACCEPTED expected below must have been written by the
  // call. The return code tells whether the exchange worked; the peer's answer comes separately
  // through result.
  session_request_result result = SR_REJECTED;
  EXPECT_EQ(initiate_session(peer_handle{-1, -1}, 5, &result), COM_SES_ADDR_ERR);

  // A prod-mode peer without message module is prodded and accepted at once.
  const PeerChannelAddress mm = loopback_channel_address(0x40000301);
  peer_handle prod = kNoPeer;
  ASSERT_EQ(add_peer_entry("ASYNC_COMPAT", kCommTypeRpc, 0, &mm, kPeerProdMode, &prod), 1);
  ASSERT_EQ(initiate_session(prod, 5, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  // The simulated accept really opens a session, and the abort case below relies on still being
  // inside it.
  EXPECT_TRUE(in_session());
  EXPECT_TRUE(log_contains("Simulating ACCEPT from peer without message module"));

  // Inside a session that was aborted nothing is sent.
  set_abort_flag(1);
  // The request id is saved to show that the aborted path draws no new one. The call still returns
  // COM_SES_SUCCESS, with the abort visible only in result.
  const int32_t before = get_last_request_id();
  ASSERT_EQ(initiate_session(prod, 5, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ABORTED);
  EXPECT_EQ(get_last_request_id(), before);
}

TEST_F(SessionMessagesState, WithThePortmapperDownOnlyLocalPeersAreAsked) {
  PeerChannelAddress own = loopback_channel_address(0x40000401);
  set_msg_module_address("test", &own);
  PeerChannelAddress callback = loopback_channel_address(0x40000402);
  register_cback_service_address("test", &callback);
  // The outcome depends on the machine: with a portmapper running the short cut can't be reached,
  // so the test is skipped instead of failing.
  if (check_portmapper() == 1) GTEST_SKIP() << "a real portmapper answers here";
  EXPECT_EQ(portmapper_down(), 1);
  PeerChannelAddress remote = loopback_channel_address(0x40000403);
  // Changing the first byte from loopback's 127 to 10 makes the peer remote. With a local address
  // the short cut would not apply.
  remote.netaddr[0] = 10;
  peer_handle peer = kNoPeer;
  ASSERT_EQ(add_peer_entry("Host", kCommTypeRpc, 2, &remote, kPeerWithMsgModule, &peer), 1);
  session_request_result result = SR_ACCEPTED;
  ASSERT_EQ(initiate_session(peer, 5, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_NOT_ALIVE);
  // No id was drawn, so the answer SR_NOT_ALIVE was given before any request was built.
  EXPECT_EQ(get_last_request_id(), 0);
  EXPECT_TRUE(log_contains("Remote request not sent, portmapper is down"));
}

TEST_F(SessionMessagesState, ARequesterWithoutModuleIsFoundByItsRequestAddress) {
  const PeerChannelAddress request = loopback_channel_address(0x40000501);
  const PeerChannelAddress mm = loopback_channel_address(0x40000502);
  peer_handle known = kNoPeer;
  ASSERT_EQ(add_peer_entry("Comm Peer", kCommTypeRpc, 2, &mm, kPeerOldTransport, &known), 1);
  ASSERT_EQ(set_peer_out_request_address(known, &request), 1);
  // With an empty module address, the request address is the only thing left to match on. The
  // known peer is stored under mm, so its separately set request address must be what finds it.
  const PeerChannelAddress none{};
  const peer_handle found = sn_add_or_update_peer(&request, &none, kPeerWithMsgModule, kCommTypeRpc, -1);
  EXPECT_TRUE(same_peer_handle(found, known));

  // Not known: added as a Comm Peer with its version left to learn, and no call made.
  const PeerChannelAddress other_request = loopback_channel_address(0x40000503);
  const PeerChannelAddress other_mm = loopback_channel_address(0x40000504);
  const peer_handle added = sn_add_or_update_peer(&other_request, &other_mm, kPeerWithMsgModule, kCommTypeRpc, -1);
  ASSERT_NE(added.array_index, -1);
  int32_t version = 0;
  ASSERT_EQ(get_peer_comm_version(added, &version), 1);
  EXPECT_EQ(version, -1);
  PeerChannelAddress out{};
  // The request address is stored with the new entry, which is what lets a later lookup find this
  // peer as in the first half.
  ASSERT_EQ(get_peer_out_request_address(added, &out), 1);
  EXPECT_EQ(out.rpcnum, other_request.rpcnum);
}

// ---- one poll of the local module -------------------------------------------------------------

class SessionMessagesPoll : public LocalModuleResponderTest {};

TEST_F(SessionMessagesPoll, ABudgetOfZeroPollsExactlyOnce) {
  responder_.push_body(words({3, 0}));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  ASSERT_EQ(get_input_message(0, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_NONE);
  EXPECT_EQ(responder_.call_count(), 1u);
  EXPECT_EQ(sleeps_taken(), 0);

  // A budget of one second: ten polls 100 ms apart, then "Timed out".
  for (int i = 0; i < 20; ++i) responder_.push_body(words({3, 0}));
  ASSERT_EQ(get_input_message(1, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  // The count is cumulative: one call from the zero-budget poll, then 11 more. Ten waits of 100 ms
  // fill the second, with a call before the first and after the last. Twenty scripted replies make
  // sure the budget ends the poll, not a lack of replies.
  EXPECT_EQ(responder_.call_count(), 1u + 11u);
  EXPECT_TRUE(log_contains("Timed out"));
}

TEST_F(SessionMessagesPoll, AFailingModuleEndsThePollWithATransportError) {
  responder_.push_body(words({8, 1}));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  EXPECT_EQ(get_input_message(5, kSessModeWaitRequests, &info, &result), COM_SES_TRANSP_ERR);
  EXPECT_TRUE(log_contains("pcm_getnext_any_session_msg failed"));
  const Session_Id s{6, 1, 1, 1};
  // In-session mode uses a different module call than waiting mode, as the two log texts show, so
  // its failure is tested separately, here with a connection closed instead of a reply.
  set_current_session_id(&s);
  responder_.push(ScriptedReply{ScriptedReply::kClose, {}});
  EXPECT_EQ(get_input_message(5, kSessModeInSession, &info, &result), COM_SES_TRANSP_ERR);
  EXPECT_TRUE(log_contains("pcm_get_all_request_messages failed"));
}

}  // namespace
