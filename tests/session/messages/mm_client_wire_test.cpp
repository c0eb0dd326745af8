// The message-module client on the wire: every stub's procedure number and request type,
// the records it sends and decodes (hand-written XDR words), and the answers of the queue
// wrappers, the liveness query and the shut-down against a scripted RPC responder.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit.h"
#include "platform/named_mutex.h"
#include "tests/session/fakes.h"
#include "tests/session/messages/test_env.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/time_values.h"

namespace {

// Four different values, so that two fields swapped on the wire show up in a comparison.
const Session_Id kSid{6, 4242, 0x0102, 999};

class MmWireTest : public LocalModuleResponderTest {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. On
  // failure the result may be null, so callers assert on it before using it.
  CLIENT* local_client() {
    CLIENT* client = nullptr;
    EXPECT_EQ(get_msg_module_channel(&client), 0);
    return client;
  }
  // With no call recorded this gives an empty SeenCall, so the comparison in the test fails
  // instead of reading the back of an empty vector.
  SeenCall last_call() {
    auto all = responder_.calls();
    return all.empty() ? SeenCall{} : all.back();
  }
};

// The values must stay in step with sample_message_words(), which spells out the same message as
// wire words. The negative request id shows that the sign survives the trip.
mm_session_message sample_message() {
  mm_session_message m{};
  m.msg_type = SM_MSG_REQUEST;
  m.session_id = kSid;
  m.request_id = -17;
  m.request_address = loopback_channel_address(0x40000011);
  m.msg_module_address = loopback_channel_address(0x40000022);
  m.reason = SM_CANCEL_PROTO;
  m.incarnation = 31337;
  return m;
}

Bytes sample_message_words() {
  return message_words(SM_MSG_REQUEST, kSid, -17, 0x40000011, 0x40000022, SM_CANCEL_PROTO, 31337);
}

// One row of the stub table: what is passed in, the exact argument words expected on the wire, the
// scripted reply body, and the type the decoded reply must carry.
struct StubCase {
  const char* name;
  mm_reply* (*stub)(mm_request*, CLIENT*);
  mm_request request;
  uint32_t procedure;
  Bytes args;
  Bytes reply;
  int32_t reply_type;
};

mm_request request_of(int32_t type) {
  mm_request r{};
  r.type = type;
  return r;
}

// The first argument word is the request type, which is separate from the procedure number and
// need not equal it: shutdown goes out as procedure 8 with type 9.
TEST_F(MmWireTest, EachStubSendsItsProcedureAndRequestTypeAndDecodesItsReply) {
  mm_request message = request_of(SM_TYPE_MESSAGE);
  message.u.message = sample_message();
  mm_request next_session = request_of(SM_TYPE_GET_NEXT_SESSION);
  next_session.u.session_id = kSid;
  mm_request del = request_of(SM_TYPE_DELETE);
  del.u.queue_id = 42;
  mm_request shutdown = request_of(kSmTypeShutdown);
  shutdown.u.shutdown_flag = FALSE;
  mm_request version = request_of(kSmTypeGetVersion);
  version.u.comm_version = 2;
  mm_request by_id = request_of(kSmTypeGetNextForRequest);
  by_id.u.request_id = 77;
  mm_request init = request_of(SM_TYPE_INITIALIZE);
  init.u.init = {1, 1234567, 2};

  // In the replies, the word after a queue type is the queue id. {3, 5} is followed by a message
  // because the id is not 0, while {4, 0} ends there, since an id of 0 means an empty queue.
  const StubCase cases[] = {
      {"message", mm_message_1, message, 1, words({1}) + sample_message_words(), words({1, 4711}), 1},
      {"alive", mm_are_you_alive_1, request_of(SM_TYPE_ARE_YOU_ALIVE), 2, words({2}), words({2, 77}), 2},
      {"next", mm_get_next_1, request_of(SM_TYPE_GET_NEXT), 3, words({3}), words({3, 5}) + sample_message_words(), 3},
      {"next_session", mm_get_next_session_1, next_session, 4, words({4}) + session_id_words(kSid), words({4, 0}), 4},
      {"peek", mm_peek_requests_1, request_of(SM_TYPE_PEEK_REQUESTS), 5, words({5}), words({5, 0}), 5},
      {"delete", mm_delete_1, del, 6, words({6, 42}), words({6}), 6},
      {"initialize", mm_initialize_1, init, 7, words({7, 1, 1234567, 2}), words({7, 3}), 7},
      {"shutdown", mm_shutdown_1, shutdown, 8, words({9, 0}), words({9}), 9},
      {"version", mm_get_version_2, version, 11, words({11, 2}), words({11, 2}), 11},
      {"by_request_id", mm_get_next_request_id_1, by_id, 12, words({12, 77}), words({12, 0}), 12},
  };
  CLIENT* client = local_client();
  ASSERT_NE(client, nullptr);
  for (const StubCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is queued before the call, because the stub does not return until it has a reply
    // or fails.
    responder_.push_body(c.reply);
    // The stub takes a pointer to a modifiable request, so it gets a copy and the table stays
    // const.
    mm_request request = c.request;
    mm_reply* reply = c.stub(&request, client);
    ASSERT_NE(reply, nullptr);
    const SeenCall call = last_call();
    EXPECT_EQ(call.program, static_cast<uint32_t>(program_));
    EXPECT_EQ(call.version, 2u);
    EXPECT_EQ(call.procedure, c.procedure);
    EXPECT_EQ(call.args, c.args);
    EXPECT_EQ(reply->type, c.reply_type);
    // Releases what decoding attached to the reply, not the reply structure itself.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  }
}

TEST_F(MmWireTest, RepliesDecodeIntoTheirFields) {
  CLIENT* client = local_client();
  ASSERT_NE(client, nullptr);
  // Type 3, queue id 5, then the message words. The fields are compared with the struct that those
  // words were written by hand to match.
  responder_.push_body(words({3, 5}) + sample_message_words());
  mm_request next = request_of(SM_TYPE_GET_NEXT);
  mm_reply* reply = mm_get_next_1(&next, client);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->u.queued.queue_id, 5);
  const mm_session_message& m = reply->u.queued.message;
  const mm_session_message want = sample_message();
  EXPECT_EQ(m.msg_type, want.msg_type);
  EXPECT_EQ(m.session_id.serial, 6);
  EXPECT_EQ(m.session_id.process_id, 4242);
  EXPECT_EQ(m.session_id.host_number, 0x0102);
  EXPECT_EQ(m.session_id.microseconds, 999u);
  EXPECT_EQ(m.request_id, -17);
  EXPECT_EQ(m.request_address.rpcnum, 0x40000011);
  EXPECT_EQ(m.msg_module_address.rpcnum, 0x40000022);
  EXPECT_EQ(m.msg_module_address.netaddr[0], 127);
  EXPECT_EQ(m.reason, SM_CANCEL_PROTO);
  EXPECT_EQ(m.incarnation, 31337);

  // An error reply (type 8, code 13) still decodes and comes back non-null, so a caller of a stub
  // has to check the type before it reads the union.
  responder_.push_body(words({8, 13}));
  mm_request alive = request_of(SM_TYPE_ARE_YOU_ALIVE);
  reply = mm_are_you_alive_1(&alive, client);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, SM_TYPE_ERROR);
  EXPECT_EQ(reply->u.error, 13);

  // The plain-int version check (procedure 10) is not a union call.
  responder_.push_body(words({3}));
  int32_t module_version = 0;
  // Both directions carry one bare integer with no type word: 3 goes out as the local version and
  // 3 comes back as the module's.
  ASSERT_EQ(mm_version_check(client, kMmLocalVersion, &module_version), 1);
  EXPECT_EQ(last_call().procedure, 10u);
  EXPECT_EQ(last_call().args, words({3}));
  EXPECT_EQ(module_version, 3);
}

TEST_F(MmWireTest, AFailedCallAnswersNoneWithItsRpcStatus) {
  // One second keeps the silent case short. The setting is cached, so it has to be read again
  // before the call.
  ScopedEnv short_timeout("BRANTEL_MM_CALL_TIMEOUT", "1");
  reread_mm_call_timeout_setting();
  EXPECT_EQ(mm_call_timeout().tv_sec, 1);
  CLIENT* client = local_client();
  ASSERT_NE(client, nullptr);
  // The responder takes the call and never answers, so the time-out is what ends it.
  responder_.push(ScriptedReply{ScriptedReply::kSilent, {}});
  mm_request alive = request_of(SM_TYPE_ARE_YOU_ALIVE);
  EXPECT_EQ(mm_are_you_alive_1(&alive, client), nullptr);
  EXPECT_EQ(mm_last_call_status(), RPC_TIMEDOUT);
  EXPECT_TRUE(log_contains("mm_are_you_alive_1"));
  // A null client is answered with null, the same result as a failed call.
  EXPECT_EQ(mm_message_1(&alive, nullptr), nullptr);
}

TEST(MmRecords, AnEmptyQueueEntryIsEncodedWithoutAMessageAndAnOversizedListIsRefused) {
  char buffer[64];
  XDR x;
  xdrmem_create(&x, buffer, sizeof buffer, XDR_ENCODE);
  mm_reply reply{};
  reply.type = SM_TYPE_GET_NEXT_SESSION;
  reply.u.queued.queue_id = 0;
  reply.u.queued.message.msg_type = SM_MSG_ACCEPT;  // not sent with a queue id of 0
  ASSERT_TRUE(xdr_mm_reply(&x, &reply));
  // Two XDR words of four bytes each, the type and the queue id. The message is left out although
  // msg_type was filled in.
  EXPECT_EQ(xdr_getpos(&x), 8u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), words({4, 0}));
  xdr_destroy(&x);

  mm_request_list list{};
  // One entry more than the cap, in an array that xdr_free() below releases through the list's own
  // XDR routine.
  list.entries = static_cast<mm_queued_message*>(xar_alloc(kMmPeekMaxEntries + 1, sizeof(mm_queued_message), 1));
  ASSERT_NE(list.entries, nullptr);
  list.count = kMmPeekMaxEntries + 1;
  // A megabyte leaves ample room, so the refusal comes from the entry count and not from a full
  // buffer.
  std::vector<char> big(1 << 20);
  xdrmem_create(&x, big.data(), static_cast<u_int>(big.size()), XDR_ENCODE);
  EXPECT_FALSE(xdr_mm_request_list(&x, &list));
  xdr_destroy(&x);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_request_list), reinterpret_cast<char*>(&list));
  EXPECT_EQ(list.entries, nullptr);
}

TEST(MmCallTimeout, DefaultsTo300SecondsAndIgnoresBadSettings) {
  // Empty, zero, negative, not a number, one above the 300-second ceiling, and a number with
  // trailing text. All of them end up at 300 seconds.
  for (const char* value : {"", "0", "-5", "abc", "301", "12x"}) {
    ScopedEnv env("BRANTEL_MM_CALL_TIMEOUT", value);
    reread_mm_call_timeout_setting();
    EXPECT_EQ(mm_call_timeout().tv_sec, 300) << value;
    EXPECT_EQ(mm_call_timeout().tv_usec, 0);
  }
  // The last ScopedEnv is gone by now; reading again keeps its value from staying cached for later
  // tests.
  reread_mm_call_timeout_setting();
}

// The setting is read once: a change after the first call is not seen until it is read
// again.
TEST(MmCallTimeout, ReadOnceAtTheFirstCall) {
  {
    ScopedEnv env("BRANTEL_MM_CALL_TIMEOUT", "7");
    reread_mm_call_timeout_setting();
    EXPECT_EQ(mm_call_timeout().tv_sec, 7);
  }
  ScopedEnv env("BRANTEL_MM_CALL_TIMEOUT", "9");
  // The environment says 9 here, but the cached 7 still applies until the next line reads it
  // again.
  EXPECT_EQ(mm_call_timeout().tv_sec, 7);
  reread_mm_call_timeout_setting();
  EXPECT_EQ(mm_call_timeout().tv_sec, 9);
}

// ---- queue wrappers ----------------------------------------------------------------------

TEST_F(MmWireTest, QueueQueriesAnswerOneZeroOrMinusOne) {
  mm_session_message out{};
  // Queue id 0 means that nothing is queued. The wrapper reports that as 0, which is separate from
  // a failure.
  responder_.push_body(words({4, 0}));
  EXPECT_EQ(pcm_getnext_sess_msg(&kSid, &out), 0);
  EXPECT_EQ(last_call().args, words({4}) + session_id_words(kSid));

  responder_.push_body(words({3, 9}) + sample_message_words());
  EXPECT_EQ(pcm_getnext_any_session_msg(&out), 1);
  EXPECT_EQ(out.request_id, -17);
  EXPECT_EQ(out.incarnation, 31337);

  // The request id 77 appears both in the query and in the message handed back; the 3 in front of
  // that message is its queue id.
  responder_.push_body(words({12, 3}) + message_words(SM_MSG_ACCEPT, kSid, 77, 1, 2, 0, 5));
  EXPECT_EQ(pcm_getnext_request_msg(77, &out), 1);
  EXPECT_EQ(last_call().args, words({12, 77}));
  EXPECT_EQ(out.msg_type, SM_MSG_ACCEPT);

  // A reply of another type, an error reply and no reply are failures.
  responder_.push_body(words({3, 0}));
  // The reply says type 3 while this query is type 4. The type is checked before the queue id,
  // otherwise the id of 0 would pass for an empty queue.
  EXPECT_EQ(pcm_getnext_sess_msg(&kSid, &out), -1);
  responder_.push_body(words({8, 1}));
  EXPECT_EQ(pcm_getnext_any_session_msg(&out), -1);
  responder_.push(ScriptedReply{ScriptedReply::kClose, {}});
  // Resetting the transport makes the next query open a new connection, which meets the scripted
  // close. The module's address is then given again, since the query needs it to reach the
  // responder.
  reset_transport_state();
  const PeerChannelAddress local = loopback_channel_address(program_);
  set_msg_module_address("test", &local);
  EXPECT_EQ(pcm_getnext_request_msg(1, &out), -1);
  // No output buffer.
  EXPECT_EQ(pcm_getnext_any_session_msg(nullptr), -1);
}

TEST_F(MmWireTest, NoLocalModuleClientIsAFailure) {
  // No module listens under this program number, so no client can be created for it.
  PeerChannelAddress nowhere = loopback_channel_address(program_ + 1000);
  reset_transport_state();
  set_msg_module_address("test", &nowhere);
  mm_session_message out{};
  mm_request_list list{};
  EXPECT_EQ(pcm_getnext_sess_msg(&kSid, &out), -1);
  // Set to 1 first, so that the 0 found afterwards shows that the failed peek cleared the flag.
  set_msg_module_alive(1);
  EXPECT_EQ(pcm_get_all_request_message(&list), -1);
  EXPECT_EQ(msg_module_alive(), 0);
  // Delete and shutdown have no -1 answer: a missing client and a refusal both give 0.
  EXPECT_EQ(delete_queued_request(3), 0);
  EXPECT_EQ(send_shutdown(), 0);
  EXPECT_TRUE(log_contains("channel is invalid"));
  EXPECT_EQ(responder_.call_count(), 0u);
}

TEST_F(MmWireTest, AHeldLockAnswersNothingWithoutACall) {
  char name[64];
  msg_module_lock_name(program_, 2, static_cast<int32_t>(getpid()), name, sizeof name);
  // The lock name joins program, version and process id: program 100 in process 4242 would give
  // "-100.2.4242". The module has to build the same name to share the lock.
  EXPECT_EQ(std::string(name), "-" + std::to_string(program_) + ".2." + std::to_string(getpid()));
  NamedMutex* ours = named_mutex_create(name);
  NamedMutex* modules = named_mutex_create(name);  // a handle of its own, as the module's
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(modules, nullptr);
  // The queue wrappers look at the lock through this handle, so it has to be set before they are
  // called.
  set_msg_module_handle(ours);
  EXPECT_EQ(get_msg_module_handle(), ours);
  ASSERT_EQ(named_mutex_wait(modules, 1000), MutexWait::acquired);

  mm_session_message out{};
  mm_request_list list{};
  EXPECT_EQ(ost_is_locked(ours, 0), 1);
  // A busy lock gives 0, the same answer as an empty queue, so a caller cannot tell the two apart
  // and simply asks again later. The call count below shows that the module was not contacted.
  EXPECT_EQ(pcm_getnext_sess_msg(&kSid, &out), 0);
  EXPECT_EQ(pcm_getnext_any_session_msg(&out), 0);
  EXPECT_EQ(pcm_getnext_request_msg(4, &out), 0);
  EXPECT_EQ(pcm_get_all_request_message(&list), 0);
  EXPECT_EQ(delete_queued_request(4), 0);
  EXPECT_EQ(responder_.call_count(), 0u);

  // Released: the test takes and gives back the lock, and the query asks the module.
  named_mutex_release(modules);
  EXPECT_EQ(ost_is_locked(ours, 0), 0);
  EXPECT_EQ(named_mutex_wait(modules, 1000), MutexWait::acquired);  // not left held by the test
  named_mutex_release(modules);
  responder_.push_body(words({3, 0}));
  EXPECT_EQ(pcm_getnext_any_session_msg(&out), 0);
  EXPECT_EQ(responder_.call_count(), 1u);

  // The handle is withdrawn before it is closed, so the client layer is not left pointing at a
  // closed mutex.
  set_msg_module_handle(nullptr);
  named_mutex_close(modules);
  named_mutex_close(ours);
}

TEST_F(MmWireTest, PeekListsHandTheEntriesToTheCaller) {
  mm_request_list list{};
  // A count of 0 answers 0 and leaves the list without an array, so the caller has nothing to
  // release.
  responder_.push_body(words({5, 0}));
  EXPECT_EQ(pcm_get_all_request_message(&list), 0);
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(last_call().procedure, 5u);

  // A count of -1 is read as an empty list too, not as an error. Other negative counts are
  // refused.
  responder_.push_body(words({5, static_cast<uint32_t>(-1)}));
  EXPECT_EQ(pcm_get_all_request_message(&list), 0);

  // After the type and the count of 3, each entry is its queue id followed by its message.
  responder_.push_body(words({5, 3}) + words({11}) + message_words(SM_MSG_REQUEST, kSid, -1, 1, 2, 0, 7) +
                       words({12}) + message_words(SM_MSG_CANCEL, kSid, 2, 1, 2, 6, 7) + words({13}) +
                       message_words(SM_MSG_ABORT, kSid, 0, 1, 2, 4, 7));
  ASSERT_EQ(pcm_get_all_request_message(&list), 1);
  ASSERT_EQ(list.count, 3);
  // The array carries its own element count, which has to agree with list.count.
  ASSERT_EQ(xar_count_or_minus_one(list.entries), 3);
  EXPECT_EQ(list.entries[0].queue_id, 11);
  EXPECT_EQ(list.entries[1].queue_id, 12);
  EXPECT_EQ(list.entries[2].queue_id, 13);
  EXPECT_EQ(list.entries[1].message.msg_type, SM_MSG_CANCEL);
  EXPECT_EQ(list.entries[2].message.reason, SM_ABORT_PROC_DIED);
  // After an answer of 1 the entries belong to the caller, who frees them this way. It also clears
  // the pointer and the count, so the list can be used again.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_request_list), reinterpret_cast<char*>(&list));
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.count, 0);

  // A reply of another type.
  responder_.push_body(words({3, 0}));
  EXPECT_EQ(pcm_get_all_request_message(&list), -1);
}

// Only a module silent for its whole time-out is gone: a peek cut short by the request's
// budget fails, and the module stays marked alive.
TEST_F(MmWireTest, APeekCutShortByTheBudgetLeavesTheModuleAliveAndAWholeTimeOutDoesNot) {
  ScopedEnv timeout("BRANTEL_MM_CALL_TIMEOUT", "2");
  mm_request_list list{};
  set_msg_module_alive(1);
  responder_.push(ScriptedReply{ScriptedReply::kSilent, {}});
  // A budget of 200 ms, well under the module's own 2 seconds.
  const time_value span{0, 200000};
  time_value deadline{};
  make_deadline(&span, &deadline);
  // The previous deadline is returned and put back after the peek; otherwise the later calls would
  // still run under the spent budget.
  const time_value outer = set_connect_deadline(deadline);
  EXPECT_EQ(mm_call_timeout().tv_sec, 1);  // the floor, below the module's 2 s
  EXPECT_EQ(pcm_get_all_request_message(&list), -1);
  set_connect_deadline(outer);
  // This flag separates the two kinds of silence: a call ended by the budget says nothing about
  // the module, so the alive flag keeps its 1.
  EXPECT_TRUE(mm_last_call_cut_short());
  EXPECT_EQ(msg_module_alive(), 1);
  // The module answers the next peek, and that answer is read.
  responder_.push_body(words({5, 0}));
  EXPECT_EQ(pcm_get_all_request_message(&list), 0);

  // The same silence with the whole time-out to answer in.
  responder_.push(ScriptedReply{ScriptedReply::kSilent, {}});
  // With the deadline lifted the full 2 seconds apply again, and silence for that long marks the
  // module as gone.
  EXPECT_EQ(mm_call_timeout().tv_sec, 2);
  EXPECT_EQ(pcm_get_all_request_message(&list), -1);
  EXPECT_FALSE(mm_last_call_cut_short());
  EXPECT_EQ(msg_module_alive(), 0);
  // Three calls in all: the one cut short, the one answered, and the one that ran its whole
  // time-out.
  EXPECT_EQ(responder_.call_count(), 3u);
}

TEST_F(MmWireTest, AnOversizedPeekCountIsRefusedBeforeAnythingIsAllocated) {
  // One above the cap, a larger count, the largest signed value, and -2 as an unsigned word.
  // 0xffffffff is left out because -1 counts as an empty list.
  for (uint32_t count : {4097u, 125000u, 0x7fffffffu, 0xfffffffeu}) {
    SCOPED_TRACE(count);
    mm_request_list list{};
    responder_.push_body(words({5, count}) + words({1}) + message_words(SM_MSG_REQUEST, kSid, -1, 1, 2, 0, 7));
    // Set again in each round, because the failure in the round before has cleared it.
    set_msg_module_alive(1);
    EXPECT_EQ(pcm_get_all_request_message(&list), -1);
    EXPECT_EQ(list.entries, nullptr);
    EXPECT_EQ(msg_module_alive(), 0);
    EXPECT_TRUE(log_contains("call to message module failed"));
    // The failed reply closed nothing the next call needs.
    reset_transport_state();
    // The reset is followed by setting the module's address again, so the next round can reach the
    // responder.
    const PeerChannelAddress local = loopback_channel_address(program_);
    set_msg_module_address("test", &local);
  }
}

TEST_F(MmWireTest, APeekListAtTheCapIsTakenAndOneEntryMoreIsNot) {
  // Entries with queue id 0 carry no message: one word each.
  for (uint32_t count : {4096u, 4097u}) {
    SCOPED_TRACE(count);
    // Unlike the oversized counts above, this body really holds as many entries as it announces.
    // 4097 is therefore refused for the cap and not for missing data.
    Bytes body = words({5, count});
    for (uint32_t i = 0; i < count; ++i) put_word(body, 0);
    responder_.push_body(body);
    mm_request_list list{};
    const int32_t got = pcm_get_all_request_message(&list);
    if (count == 4096u) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(list.count, 4096);
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_request_list), reinterpret_cast<char*>(&list));
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(list.entries, nullptr);
    }
  }
}

TEST_F(MmWireTest, DeleteAndShutdownAnswerOneOnlyForTheirOwnReplyType) {
  // The reply to a delete is its type word alone; success is the matching type.
  responder_.push_body(words({6}));
  EXPECT_EQ(delete_queued_request(42), 1);
  EXPECT_EQ(last_call().args, words({6, 42}));
  // An error reply means that the entry was not deleted, so the answer is 0 even though the call
  // itself went through.
  responder_.push_body(words({8, 4}));
  EXPECT_EQ(delete_queued_request(43), 0);
  // A queue id of 0 goes out as it is.
  responder_.push_body(words({6}));
  // In replies a queue id of 0 stands for no entry, but the wrapper does not filter it out here.
  EXPECT_EQ(delete_queued_request(0), 1);
  EXPECT_EQ(last_call().args, words({6, 0}));

  responder_.push_body(words({9}));
  EXPECT_EQ(send_shutdown(), 1);
  EXPECT_EQ(last_call().procedure, 8u);
  // Type 9 and then the shutdown flag, sent as false.
  EXPECT_EQ(last_call().args, words({9, 0}));
  responder_.push_body(words({8, 1}));
  EXPECT_EQ(send_shutdown(), 0);
  EXPECT_TRUE(log_contains("Unexpected response type SM_TYPE_ERROR"));
  // A lost connection gives the same 0 as a refusal; the log line is what tells them apart.
  responder_.push(ScriptedReply{ScriptedReply::kClose, {}});
  EXPECT_EQ(send_shutdown(), 0);
  EXPECT_TRUE(log_contains("RPC to message module failed"));
}

TEST_F(MmWireTest, AreYouAliveAnswersByTheModulesReply) {
  const PeerChannelAddress module = loopback_channel_address(program_);
  // The answer follows the incarnation: 5 means alive and gives 1, while 0 means not alive. An
  // error reply also gives 0 but prints its code as well.
  struct Case {
    Bytes reply;
    int32_t want;
  } cases[] = {{words({2, 5}), 1}, {words({2, 0}), 0}, {words({8, 13}), 0}};
  for (const Case& c : cases) {
    responder_.push_body(c.reply);
    // Capture starts anew for each case, since fetching the text also ends it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(are_you_alive(&module), c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_call().procedure, 2u);
    EXPECT_EQ(last_call().args, words({2}));
    // XDR words are big-endian, so the byte at index 3 is the low byte of the first word, the
    // reply type. 8 is the error type.
    if (c.reply[3] == 8) {
      EXPECT_EQ(err, "Error response to are_you_alive (error = 13)\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  responder_.push(ScriptedReply{ScriptedReply::kClose, {}});
  // No reply at all is -1, kept apart from the 0 of a module that did answer.
  EXPECT_EQ(are_you_alive(&module), -1);
  EXPECT_TRUE(log_contains("clnt_call warning"));
}

TEST_F(MmWireTest, AreYouAliveWithoutAClientTriesTwiceAndTellsAPortmapperFailure) {
  // A module that is not registered anywhere.
  const PeerChannelAddress absent = loopback_channel_address(program_ + 2000);
  EXPECT_EQ(are_you_alive(&absent), -1);
  // One pause of a second lies between the two attempts, and none follows the last.
  EXPECT_EQ(sleeps_taken(), 1);
  EXPECT_EQ(milliseconds_slept(), 1000);
  EXPECT_TRUE(log_contains("client_create warning"));
  // The creation error decides between -2 and -1; an address that cannot be reached
  // leaves the last creation error as it was.
  PeerChannelAddress none{};
  rpc_createerr.cf_stat = RPC_PMAPFAILURE;
  EXPECT_EQ(are_you_alive(&none), -2);
  rpc_createerr.cf_stat = RPC_SYSTEMERROR;
  EXPECT_EQ(are_you_alive(&none), -1);
  EXPECT_EQ(responder_.call_count(), 0u);
}

TEST_F(MmWireTest, CommVersionQueryFallsBackToOneForAModuleWithoutTheProcedure) {
  const PeerChannelAddress module = loopback_channel_address(program_);
  // A value no module would answer, so the checks show that the version was really written. It is
  // put back before each fallback case.
  int32_t version = -9;
  responder_.push_body(words({11, 2}));
  EXPECT_EQ(request_peer_comm_version(&module, &version), 1);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(last_call().procedure, 11u);
  EXPECT_EQ(last_call().args, words({11, 2}));
  // Either refusal means that the peer does not know procedure 11. That counts as a successful
  // answer of version 1, whereas an error reply or a lost connection below gives 0.
  for (auto kind : {ScriptedReply::kProcUnavail, ScriptedReply::kProgUnavail}) {
    version = -9;
    responder_.push(ScriptedReply{kind, {}});
    EXPECT_EQ(request_peer_comm_version(&module, &version), 1);
    EXPECT_EQ(version, 1);
  }
  responder_.push_body(words({8, 1}));
  EXPECT_EQ(request_peer_comm_version(&module, &version), 0);
  responder_.push(ScriptedReply{ScriptedReply::kClose, {}});
  EXPECT_EQ(request_peer_comm_version(&module, &version), 0);
  PeerChannelAddress none{};
  EXPECT_EQ(request_peer_comm_version(&none, &version), 0);
}

}  // namespace

// Waiting for the module's signal: a lock freed while the wait runs is seen within a
// fraction of the 10 ms steps a plain bounded wait would take, and a lock that stays
// held answers 1 once the time is up.
TEST_F(MmWireTest, ALockWaitEndsSoonAfterTheModuleFreesTheLock) {
  using Clock = std::chrono::steady_clock;
  char name[64];
  msg_module_lock_name(program_, 2, static_cast<int32_t>(getpid()), name, sizeof name);
  NamedMutex* ours = named_mutex_create(name);
  // A second handle on the same name plays the module, so the wait on the first one meets a lock
  // held elsewhere.
  NamedMutex* modules = named_mutex_create(name);
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(modules, nullptr);

  ASSERT_EQ(named_mutex_wait(modules, 1000), MutexWait::acquired);
  const auto held_from = Clock::now();
  EXPECT_EQ(ost_is_locked(ours, 30), 1);
  // The wait must use up its whole 30 ms before it reports the lock as held; an early 1 would mean
  // that it had not waited.
  EXPECT_GE(Clock::now() - held_from, std::chrono::milliseconds(30));

  std::vector<double> lags_ms;
  for (int trial = 0; trial < 9; ++trial) {
    // Written by the module thread and read here, hence atomic. It is read after the join, when
    // the value is final.
    std::atomic<int64_t> freed_at{0};
    std::thread module([&] {
      // Two milliseconds give the main thread time to enter its wait before the lock is freed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Stamped before the release, so the measured lag includes the release and cannot come out
      // negative.
      freed_at = Clock::now().time_since_epoch().count();
      // The main thread took this lock and another thread frees it, so a NamedMutex must not be
      // tied to the thread that acquired it.
      named_mutex_release(modules);
    });
    // The 10 seconds are only an upper limit; the wait should end shortly after the release.
    EXPECT_EQ(ost_is_locked(ours, 10000), 0);
    const int64_t seen_at = Clock::now().time_since_epoch().count();
    module.join();
    lags_ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(seen_at - freed_at)).count());
    // Takes the lock again so that the next trial starts with it held. The last one is released
    // after the loop.
    ASSERT_EQ(named_mutex_wait(modules, 1000), MutexWait::acquired);
  }
  named_mutex_release(modules);
  std::sort(lags_ms.begin(), lags_ms.end());
  // The median keeps a loaded machine's odd late wake-up out of the figure.
  EXPECT_LT(lags_ms[lags_ms.size() / 2], 5.0);
  named_mutex_close(modules);
  named_mutex_close(ours);
}

// A module that answers with a list where none belongs (here to the liveness query)
// does not leave that list behind once the stub is called again: the heap stays flat over
// many such answers.
TEST_F(MmWireTest, AListInAnUnexpectedReplyIsReleasedByTheNextCall) {
  // A well-formed list reply of 32 entries, each a queue id with a full message, so decoding it
  // has to allocate.
  Bytes list_reply = words({5, 32});
  for (uint32_t i = 1; i <= 32; ++i) list_reply = list_reply + words({i}) + message_words(SM_MSG_REQUEST, kSid, -1, 1, 2, 0, 7);
  CLIENT* client = local_client();
  ASSERT_NE(client, nullptr);
  mm_request request = request_of(SM_TYPE_ARE_YOU_ALIVE);
  auto call_once = [&] {
    responder_.push_body(list_reply);
    mm_reply* reply = mm_are_you_alive_1(&request, client);
    // The reply is not freed here, so releasing its list is left to the next call of the stub.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, SM_TYPE_PEEK_REQUESTS);
  };
  // A few calls first let buffers that are allocated once and then kept settle, so they do not
  // count as growth.
  for (int i = 0; i < 5; ++i) call_once();
  // uordblks is the number of bytes malloc has handed out and not yet got back.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) call_once();
  const size_t after = mallinfo2().uordblks;
  // 200 lists of 32 entries left behind would be several hundred kilobytes.
  EXPECT_LT(after > before ? after - before : 0, 150u * 1024u);
}
