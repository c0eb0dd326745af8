/*
 * Exercises the session stack through its push, pop, query and dump functions, and then the abort
 * of a running session. The functions work on one shared stack, not on an object, so every test
 * counts on finding it empty. The abort tests depend on the current session id instead: without
 * one the call only logs, while with one it raises the abort flag, caches the reason under that id
 * and notifies the peer if that peer has a message module.
 */
#include "toolkit/session/session_stack.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/session/fake_ops.h"
#include "tests/session/fakes.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ids.h"

namespace {

using SessionStack = SessionLayerTest;

// Fields not named here stay zero, including abort_reason, which the abort reason test relies on
// for its bottom entry.
session_stack_entry entry(int32_t prod, peer_handle peer) {
  session_stack_entry e{};
  e.prod = prod;
  e.peer = peer;
  return e;
}

TEST_F(SessionStack, HoldsAHundredEntriesAndRefusesMore) {
  for (int32_t i = 0; i < kSessionStackCapacity; ++i) {
    const session_stack_entry e = entry(i, {i, 1000 + i});
    ASSERT_TRUE(push_session_stack(&e)) << i;
  }
  const session_stack_entry extra = entry(999, {5, 5});
  EXPECT_FALSE(push_session_stack(&extra));
  EXPECT_EQ(session_stack_depth(), 100);

  session_stack_entry top{};
  ASSERT_TRUE(pop_session_stack(&top));
  EXPECT_EQ(top.prod, 99) << "the refused entry must not have replaced the top";
  // A null output discards the popped entry. The loop ends when pop reports failure on the empty
  // stack.
  while (pop_session_stack(nullptr)) {
  }
  EXPECT_TRUE(session_stack_empty());
}

TEST_F(SessionStack, EmptyStackOperationsFailAndChangeNothing) {
  // Filled with recognisable values so that a failed pop which still wrote to its output would
  // show.
  session_stack_entry out = entry(42, {1, 2});
  EXPECT_FALSE(pop_session_stack(&out));
  EXPECT_EQ(out.prod, 42);
  // With no top entry to receive it, the reason must be dropped without creating an entry.
  set_session_abort_reason(3);
  EXPECT_TRUE(session_stack_empty());
  // Handles of -1 and 0 are the values an unused slot could plausibly hold, so a query that
  // skipped the depth check might match them.
  EXPECT_FALSE(top_of_stack_peer_is({-1, -1}));
  EXPECT_FALSE(peer_on_session_stack({0, 0}));
  peer_handle last{7, 7};
  EXPECT_EQ(get_handle_to_last_caller(&last), 0);
  EXPECT_TRUE(log_contains("get_handle_to_last_caller: stack error \n"));
}

TEST_F(SessionStack, PeerQueriesAndAbortReasonUseTheTop) {
  const session_stack_entry bottom = entry(1, {3, 300});
  const session_stack_entry top = entry(2, {4, 400});
  push_session_stack(&bottom);
  push_session_stack(&top);
  EXPECT_TRUE(top_of_stack_peer_is({4, 400}));
  EXPECT_FALSE(top_of_stack_peer_is({3, 300}));
  EXPECT_TRUE(peer_on_session_stack({3, 300}));
  EXPECT_FALSE(peer_on_session_stack({3, 301})) << "both fields must match";

  peer_handle last{};
  ASSERT_EQ(get_handle_to_last_caller(&last), 1);
  EXPECT_EQ(last.array_index, 4);
  EXPECT_EQ(session_stack_depth(), 2) << "reading the last caller leaves the stack alone";

  // The reason goes into the top entry only: the first pop returns 2, the second still returns the
  // 0 it was pushed with.
  set_session_abort_reason(2);
  session_stack_entry out{};
  ASSERT_TRUE(pop_session_stack(&out));
  EXPECT_EQ(out.abort_reason, 2);
  ASSERT_TRUE(pop_session_stack(&out));
  EXPECT_EQ(out.abort_reason, 0);
}

TEST_F(SessionStack, DumpTexts) {
  EXPECT_STREQ(print_session_stack(), "session: empty stack\n");

  session_stack_entry bottom{};
  bottom.prod = 3;
  bottom.cb_state = 2;
  bottom.request_id = 11;
  push_session_stack(&bottom);
  // State 9, callback state 7 and abort reason 9 have no name, so the dump must fall back to its
  // invalid texts. The expected text lists the top entry first, while the index counts from the
  // bottom.
  session_stack_entry top{};
  top.state = 9;
  top.prod = -1;
  top.cb_state = 7;
  top.request_id = 12;
  top.request_func = 98;
  top.abort_reason = 9;
  push_session_stack(&top);
  EXPECT_EQ(std::string(print_session_stack()),
            "--------------------\n"
            "1: INVALID_STATE      prod: -1 peer: ?? cb state: INVALID_STATE request_id: 12 request_func: 98 "
            "abort_reason: Invalid reason 9\n"
            "0: IN_APPN            prod: 3 peer: ?? cb state: CALLBACK_WAITING_FOR_CALLBACK request_id: 11 "
            "request_func: 0 abort_reason: SM_REASON_NULL\n");
}

TEST_F(SessionStack, FullStackDumpFitsItsBuffer) {
  // The negative numbers take 11 characters each, close to the longest an int32 can print, so 100
  // such entries press hard on the dump buffer.
  session_stack_entry e{};
  e.state = 4;
  e.prod = -2147483647;
  e.cb_state = 1;
  e.request_id = -2147483647;
  e.request_func = -2147483647;
  e.abort_reason = -2147483647;
  for (int32_t i = 0; i < kSessionStackCapacity; ++i) push_session_stack(&e);
  const std::string dump = print_session_stack();
  // The dashed rule is 20 characters plus a line end, so the top entry starts at offset 21.
  EXPECT_EQ(dump.find("99: NEGOTIATE_SESSION  prod: -2147483647"), 21u);
  // Finding entry 0, which is printed last, shows that the dump was not cut short. The leading
  // line end keeps indexes such as 10 or 90 from matching.
  EXPECT_NE(dump.find("\n0: NEGOTIATE_SESSION "), std::string::npos);
  EXPECT_EQ(dump.find("overflow"), std::string::npos);
}

TEST_F(SessionStack, AbortWithoutSessionOnlyLogs) {
  abort_this_session({0, 0}, 5);
  EXPECT_EQ(abort_flag(), 0);
  int32_t reason = 0;
  const Session_Id none{};
  EXPECT_FALSE(find_in_abort_cache(&none, &reason));
  EXPECT_TRUE(fakes().aborts_sent.empty());
  EXPECT_TRUE(log_contains("abort_this_session: called when not in session"));
}

TEST_F(SessionStack, AbortInSessionCachesFlagsAndTellsPeersWithMessageModule) {
  const PeerChannelAddress mm = test_address(0x40000010);
  peer_handle host{}, prod{};
  ASSERT_EQ(add_host_peer("Host", &mm, &host), 1);
  ASSERT_EQ(add_peer_entry("ASYNC_COMPAT", kCommTypeRpc, 0, &mm, kPeerProdMode, &prod), 1);
  const Session_Id id{6, 100, 1, 2};
  set_current_session_id(&id);

  // Makes the fake send report a failure. The flag and the cache entry must be there all the same,
  // since the local abort does not depend on reaching the peer.
  fakes().abort_status = 3;
  abort_this_session(host, 4);
  EXPECT_EQ(abort_flag(), 1);
  int32_t reason = 0;
  ASSERT_TRUE(find_in_abort_cache(&id, &reason));
  EXPECT_EQ(reason, 4);
  ASSERT_EQ(fakes().aborts_sent.size(), 1u);
  EXPECT_TRUE(same_peer_handle(fakes().aborts_sent[0].first, host));
  EXPECT_EQ(fakes().aborts_sent[0].second, 4);
  EXPECT_TRUE(log_contains("Failed sending abort, status = COM_SES_TRANSP_ERR"));

  // A peer without message module gets no abort message; the session stays cached
  // with the reason it was first aborted for.
  const Session_Id other{8, 100, 1, 2};
  // A second id gives the cache a fresh key, so the reason 2 found below cannot come from the
  // first abort. The count of sent aborts stays at 1.
  set_current_session_id(&other);
  abort_this_session(prod, 2);
  ASSERT_TRUE(find_in_abort_cache(&other, &reason));
  EXPECT_EQ(reason, 2);
  EXPECT_EQ(fakes().aborts_sent.size(), 1u);
}

}  // namespace
