// The session-message layer against simulated message modules run as separate
// processes: this process's own module and the host's, with the host application played
// by a thread that reads the host's queue and answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "tests/session/fakes.h"
#include "tests/support/sim_peers.h"
#include "tests/session/messages/test_env.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_state.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Short real pauses: the loops' nominal delays pass quickly, but a loop that polls never
// spins without yielding the processor to the modules.
void short_sleep(int64_t milliseconds) {
  // Caps each pause at 2 ms, so a nominal delay of 320 ms takes 2 ms of real time while 0 or 1
  // passes unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds < 2 ? milliseconds : 2));
}

bool same_id(const Session_Id& a, const Session_Id& b) { return session_ids_equal(a, b); }

bool same_address(const PeerChannelAddress& a, const PeerChannelAddress& b) {
  return peer_channel_address_match(&a, &b);
}

// Every test has two module processes: the worker module, which queues what is sent to this
// process, and the host module, whose queue the player reads. Messages reach the layer under test
// through send_to_module on the worker's address, and its own messages are checked through the
// player's seen(). The player is created but not started, so a test can choose its answers and
// queue messages beforehand.
class SimSessionTest : public SessionMessagesTest {
 protected:
  void SetUp() override {
    SessionMessagesTest::SetUp();
    // Set before anything that waits, since the retry and polling loops would otherwise pause for
    // their full nominal delays.
    set_sleep_function(short_sleep);
    // Makes the serials predictable: from 10, the first new session gets serial 12, which the
    // tests on ranking and on the request's contents rely on.
    set_session_serial_counter(10);
    callback_ = loopback_channel_address(fresh_program());
    host_callback_ = loopback_channel_address(fresh_program());
    register_cback_service_address("test", &callback_);
    set_local_incarnation_number(4321);
    start_worker_module({});
    host_module_ = std::make_unique<SimModuleProcess>(fresh_program(), std::vector<std::string>{});
    ASSERT_TRUE(host_module_->wait_ready());
    // The peer entry needs the host module's address, so this comes after wait_ready. The entry
    // starts with version 2 and the handle is kept in host_ for the tests.
    ASSERT_EQ(add_peer_entry("Host", kCommTypeRpc, 2, &host_address(), kPeerWithMsgModule, &host_), 1);
    player_ = std::make_unique<HostPlayer>(host_address(), host_callback_);
  }

  void TearDown() override {
    // The player goes first because its thread reads from the host module, which is stopped
    // further down. The lock is closed only after the layer has been told to forget it and the
    // worker module is gone.
    player_.reset();
    reset_all_peers();
    reset_transport_state();
    set_msg_module_handle(nullptr);
    worker_module_.reset();
    host_module_.reset();
    named_mutex_close(lock_);
    lock_ = nullptr;
    SessionMessagesTest::TearDown();
  }

  // (Re)starts this process's module with the switches, with its shared lock.
  void start_worker_module(const std::vector<std::string>& switches, bool wait_for_lock = true) {
    // Connections to the old module are dropped and the layer's lock handle is cleared before the
    // process and the lock go away, so the layer keeps no pointer to a closed lock. On the first
    // start lock_ is null and there is no old process.
    reset_transport_state();
    set_msg_module_handle(nullptr);
    worker_module_.reset();
    named_mutex_close(lock_);
    // Each start takes a new program number, so a restarted module shares neither address nor lock
    // name with the one before it.
    const int32_t program = fresh_program();
    char name[64];
    msg_module_lock_name(program, 2, static_cast<int32_t>(getpid()), name, sizeof name);
    // The lock is created and handed to the layer before the module process starts.
    lock_ = named_mutex_create(name);
    ASSERT_NE(lock_, nullptr);
    set_msg_module_handle(lock_);
    worker_module_ = std::make_unique<SimModuleProcess>(program, switches);
    ASSERT_TRUE(worker_module_->wait_ready());
    worker_address_ = worker_module_->address();
    // Both addresses are registered again because the transport state was reset above; the
    // module's address is known only now that it is ready.
    register_cback_service_address("test", &callback_);
    set_msg_module_address("test", &worker_address_);
    forget_own_addresses();
    // The wait ends after 20 seconds even if the lock was never taken, and it does not fail the
    // test by itself.
    if (wait_for_lock) {
      // The module holds the lock while its queue is empty.
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (ost_is_locked(lock_, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Asks the module process afresh and stores the result in a member, so that the returned
  // reference, and pointers taken from it, stay valid after the call.
  const PeerChannelAddress& host_address() {
    host_address_ = host_module_->address();
    return host_address_;
  }

  // A session message from the host application, as its side would build it.
  simwire::SessionMessage host_message(int32_t type, const Session_Id& id, int32_t request_id, int32_t reason = 0) {
    // A negative request id asks for a new session and a positive one belongs to an existing
    // session. The two addresses name the host's callback and the host's module; tests that need a
    // wrong sender overwrite mm_address in the returned message.
    simwire::SessionMessage m;
    m.msg_type = type;
    m.session = to_sim(id);
    m.request_id = request_id;
    m.request_address = to_sim(host_callback_);
    m.mm_address = to_sim(host_address());
    m.reason = reason;
    m.incarnation = 99;
    return m;
  }

  PeerChannelAddress callback_{};
  PeerChannelAddress host_callback_{};
  PeerChannelAddress worker_address_{};
  PeerChannelAddress host_address_{};
  // Owned by the fixture: created in start_worker_module, and closed there before the next start
  // or in TearDown. The layer gets only the pointer.
  NamedMutex* lock_ = nullptr;
  std::unique_ptr<SimModuleProcess> worker_module_;
  std::unique_ptr<SimModuleProcess> host_module_;
  std::unique_ptr<HostPlayer> player_;
  peer_handle host_ = kNoPeer;
  // As a member it is in place before SetUp runs. Tests that need a shorter limit put a local one
  // on top and have the setting read again.
  ScopedEnv call_timeout_{"BRANTEL_MM_CALL_TIMEOUT", "5"};
};

// ---- the requesting side -------------------------------------------------------------------

TEST_F(SimSessionTest, AnAcceptAdoptsTheHostsSessionIdAndRequestAddress) {
  // Serial 20 differs from the 12 this side proposes, so the test can tell that the host's id was
  // taken over and not merely our own kept.
  const Session_Id chosen{20, 777, 5, 1};
  player_->set_new_session(chosen);
  player_->start();
  // Results start with a value the test does not expect, here and in the tests below, so a call
  // that leaves the result untouched is noticed.
  session_request_result result = SR_NOT_ALIVE;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  Session_Id current{};
  ASSERT_TRUE(get_current_session_id(&current));
  EXPECT_TRUE(same_id(current, chosen));
  PeerChannelAddress out{};
  ASSERT_EQ(get_peer_out_request_address(host_, &out), 1);
  EXPECT_TRUE(same_address(out, host_callback_));

  auto seen = player_->seen();
  ASSERT_EQ(seen.size(), 1u);
  const simwire::SessionMessage& request = seen[0];
  EXPECT_EQ(request.msg_type, simwire::kMsgRequest);
  EXPECT_EQ(request.request_id, -get_last_request_id());  // a new session: negative
  // The request carries the id proposed by this side, 12 from the counter at 10; the host's own id
  // comes only with the accept.
  EXPECT_EQ(request.session.serial, 12);
  EXPECT_EQ(request.incarnation, 4321);
  EXPECT_EQ(request.request_address.rpcnum, callback_.rpcnum);
  EXPECT_EQ(request.mm_address.rpcnum, worker_address_.rpcnum);

  // Inside the session a further request carries a positive id and the same session.
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  seen = player_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].request_id, get_last_request_id());
  EXPECT_TRUE(same_id(from_sim(seen[1].session), chosen));
  ASSERT_TRUE(get_current_session_id(&current));
  EXPECT_TRUE(same_id(current, chosen));
}

TEST_F(SimSessionTest, RejectsWithRetryAreAskedAgainUntilTheRetryBudgetEnds) {
  player_->set_answer(HostPlayer::Answer::reject);
  player_->start();
  session_request_result result = SR_ACCEPTED;
  // The status and the result are separate: the exchange with the host worked, hence success,
  // while the host's verdict is in result.
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_REJECTED);
  EXPECT_TRUE(log_contains("Retry timed out, abandoning request"));
  EXPECT_FALSE(in_session());
  const auto seen = player_->seen();
  // Delays of 80, 160, 320 ... ms fill the 10-second retry budget after seven requests.
  ASSERT_GE(seen.size(), 5u);
  // Doubling from 80 ms, six pauses add up to 5040 ms and a seventh would bring them to 10160 ms,
  // past the budget. As short_sleep cuts the real pauses to 2 ms, the upper bound holds only when
  // nominal delays are counted. The range leaves some room around seven.
  ASSERT_LE(seen.size(), 8u);
  for (size_t i = 1; i < seen.size(); ++i) {
    // A retry keeps the proposed session id and changes only the request id, which falls by one
    // each time because ids for new sessions are negated.
    EXPECT_TRUE(simwire::session_id_equal(seen[i].session, seen[0].session));
    EXPECT_EQ(seen[i].request_id, seen[i - 1].request_id - 1);  // new ids, negative
  }
}

TEST_F(SimSessionTest, RejectsForAnotherIdOrFromAnotherSenderAreIgnored) {
  const Session_Id existing{40, 1, 2, 3};
  set_current_session_id(&existing);
  // The id the coming request will get. The second reject carries this id and the right session,
  // so only its module address shows that it is no answer to our request; the first one already
  // fails on the id 999.
  const int32_t next = get_last_request_id() + 1;
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgReject, existing, 999, 1)));
  simwire::SessionMessage foreign = host_message(simwire::kMsgReject, existing, next, 1);
  foreign.mm_address = to_sim(loopback_channel_address(fresh_program()));
  ASSERT_TRUE(send_to_module(worker_address_, foreign));
  // Started after both rejects are queued, so the layer meets them before the real accept.
  player_->start();
  session_request_result result = SR_NOT_ALIVE;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  // Had either reject been taken as an answer, the layer would have asked again under a higher id.
  EXPECT_EQ(get_last_request_id(), next);
  EXPECT_TRUE(log_contains("rejected ID (999) doesn't match request ID"));
  EXPECT_TRUE(log_contains("not from the module the request went to"));
  EXPECT_EQ(player_->count(simwire::kMsgRequest), 1u);
}

TEST_F(SimSessionTest, ATimeOutCancelsTheRequest) {
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  session_request_result result = SR_ACCEPTED;
  const auto began = Clock::now();
  // The limit is one second; the bound of 60 seconds below only catches a call that hangs.
  ASSERT_EQ(initiate_session(host_, 1, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_TIMEOUT);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(60));
  // The cancel travels through the host module and reaches the player later than initiate_session
  // returns, so the list is read only after this wait.
  ASSERT_TRUE(player_->wait_for(simwire::kMsgCancel));
  const auto seen = player_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].msg_type, simwire::kMsgCancel);
  // The cancel repeats the id and session of the request, which is how the host can tell what is
  // being withdrawn.
  EXPECT_EQ(seen[1].request_id, seen[0].request_id);
  EXPECT_EQ(seen[1].reason, SM_CANCEL_PROTO);
  EXPECT_TRUE(simwire::session_id_equal(seen[1].session, seen[0].session));
}

// ---- the serving side -------------------------------------------------------------------------

TEST_F(SimSessionTest, ServingARequestAcceptsItAndAddsTheRequesterAsCommPeer) {
  invalidate_peer(host_);  // the requester is not known yet
  // With ignore the player only records, so what it has seen comes from the layer's handling of
  // the queued request alone.
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  const Session_Id theirs{30, 888, 9, 2};
  // The request id is -5 because the host asks for a new session; the accept and the stored id
  // below both show 5, with the sign removed.
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, theirs, -5)));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  ASSERT_EQ(get_input_message(5, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  ASSERT_EQ(result, SESS_INPUT_ACCEPTED);
  char16_t name[kPeerNameUnits] = {};
  ASSERT_EQ(get_peer_name(info.peer, name), 1);
  // SetUp's entry named "Host" was invalidated, so this name shows that a new entry was made from
  // the request.
  EXPECT_EQ(std::u16string(name), u"Comm Peer");
  int32_t version = 0;
  ASSERT_EQ(get_peer_comm_version(info.peer, &version), 1);
  EXPECT_EQ(version, 2);  // learnt from its module once accepted
  PeerChannelAddress out{};
  ASSERT_EQ(get_peer_out_request_address(info.peer, &out), 1);
  EXPECT_TRUE(same_address(out, host_callback_));
  // The caller also gets the address of the requester's module, taken over from the message.
  EXPECT_TRUE(same_address(info.msg_module_address, host_address()));
  Session_Id current{};
  ASSERT_TRUE(get_current_session_id(&current));
  EXPECT_TRUE(same_id(current, theirs));
  EXPECT_EQ(get_accepted_request_id(), 5);

  ASSERT_TRUE(player_->wait_for(simwire::kMsgAccept));
  const auto accept = player_->seen()[0];
  EXPECT_EQ(accept.request_id, 5);
  EXPECT_TRUE(simwire::session_id_equal(accept.session, to_sim(theirs)));
  EXPECT_EQ(accept.request_address.rpcnum, callback_.rpcnum);
  EXPECT_EQ(accept.mm_address.rpcnum, worker_address_.rpcnum);
}

TEST_F(SimSessionTest, ARequestForAnAbortedSessionIsAnsweredWithTheCachedReason) {
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  const Session_Id aborted{30, 888, 9, 3};
  // The cache is keyed by session id, so the request must name exactly this session to be answered
  // with an abort instead of an accept.
  add_to_abort_cache(&aborted, SM_ABORT_USER_REQ);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, aborted, -6)));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  ASSERT_EQ(get_input_message(3, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  // For the caller the request never happened: the abort is sent inside the call, which then
  // reports no input.
  EXPECT_EQ(result, SESS_INPUT_NONE);
  ASSERT_TRUE(player_->wait_for(simwire::kMsgAbort));
  const auto abort = player_->seen()[0];
  EXPECT_EQ(abort.reason, SM_ABORT_USER_REQ);
  EXPECT_EQ(abort.request_id, 6);
  EXPECT_FALSE(in_session());
}

TEST_F(SimSessionTest, ARequestCancelledBeforeItArrivedIsDeletedWithoutAnswer) {
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  const Session_Id existing{40, 1, 2, 3};
  set_current_session_id(&existing);
  // An entry is a request id together with the requester's callback address; both match the
  // message sent next, since host_message fills in host_callback_.
  add_to_cancel_cache(7, &host_callback_);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, existing, 7)));
  // The next call has a timeout of 0 and would not wait for a late message, so its arrival is
  // checked first.
  ASSERT_EQ(peek_count(worker_address_), 1);
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  ASSERT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_NONE);
  EXPECT_TRUE(log_contains("Request was previously cancelled"));
  EXPECT_EQ(peek_count(worker_address_), 0);
  // Nothing can be waited for when no answer is expected; the pause gives an unwanted one time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(player_->seen().empty());
}

TEST_F(SimSessionTest, ARequestThatCannotBeAnsweredIsNotMetAgain) {
  const Session_Id existing{40, 1, 2, 3};
  set_current_session_id(&existing);
  simwire::SessionMessage m = host_message(simwire::kMsgRequest, existing, 8);
  // The answer goes to the module named in the message, so this address makes the reply fail while
  // the request itself arrives normally.
  m.mm_address = to_sim(loopback_channel_address(fresh_program()));  // no module there
  ASSERT_TRUE(send_to_module(worker_address_, m));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  EXPECT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_TRANSP_ERR);
  EXPECT_TRUE(log_contains("reply_session_message failed with COM_SES_TRANSP_ERR"));
  // The request is removed although answering it failed. Were it left in the queue, every later
  // call would meet it again and fail the same way; the second call shows that it finds nothing.
  EXPECT_EQ(peek_count(worker_address_), 0);
  EXPECT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_NONE);
}

TEST_F(SimSessionTest, CrossingRequestsGoInTheOrderOfTheirSessionIds) {
  // The host's request ranks below ours: refused as a deadlock, ours is accepted.
  const Session_Id lower{2, 0, 0, 0};
  // Queued before our request goes out, so it is met while the layer waits for the host's answer.
  // Serial 2 ranks below our 12.
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, lower, -9)));
  player_->start();
  session_request_result result = SR_NOT_ALIVE;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  ASSERT_TRUE(player_->wait_for(simwire::kMsgReject));
  simwire::SessionMessage reject;
  // The player has seen our request as well as the reject, so the reject is picked by its type and
  // not by its position.
  for (const auto& m : player_->seen()) {
    if (m.msg_type == simwire::kMsgReject) reject = m;
  }
  EXPECT_EQ(reject.request_id, 9);
  EXPECT_EQ(reject.reason, SM_REJECT_DEADLOCK);
  EXPECT_TRUE(log_contains("Incoming request is inferior"));
}

TEST_F(SimSessionTest, CrossingRequestsTheHostsGoesFirstWhenItRanksHigher) {
  clear_current_session_id();
  const Session_Id higher{3, 1, 1, 1};
  Session_Id ours{};
  // Draws the id that initiate_session is going to propose, then sets the counter back so that it
  // draws the same serial again. This allows the ranking to be checked before the call.
  set_session_serial_counter(10);
  new_session_id(&ours);
  set_session_serial_counter(10);
  // A result of -1 means that the first id ranks lower: our 12 yields to 3 although the number is
  // greater.
  ASSERT_EQ(compare_session_ids(&ours, &higher), -1);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, higher, -9)));
  player_->set_answer(HostPlayer::Answer::reject);
  player_->start();
  session_request_result result = SR_ACCEPTED;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  // Ours yields: the host's refusal is final, the host's request stays queued.
  EXPECT_EQ(result, SR_REJECTED);
  // Without the crossing request a reject with retry leads to several more requests; here the
  // first refusal ends the attempt, so the host's request can be served.
  EXPECT_EQ(player_->count(simwire::kMsgRequest), 1u);
  EXPECT_EQ(player_->count(simwire::kMsgReject), 0u);
  EXPECT_TRUE(log_contains("request received is from same address"));
  player_->set_answer(HostPlayer::Answer::ignore);

  session_request_info info{};
  sess_input_result served = SESS_INPUT_NONE;
  // The request left in the queue is now served like any other, and the session it names becomes
  // the current one.
  ASSERT_EQ(get_input_message(5, kSessModeWaitRequests, &info, &served), COM_SES_SUCCESS);
  EXPECT_EQ(served, SESS_INPUT_ACCEPTED);
  Session_Id current{};
  ASSERT_TRUE(get_current_session_id(&current));
  EXPECT_TRUE(same_id(current, higher));
  ASSERT_TRUE(player_->wait_for(simwire::kMsgAccept));
}

TEST_F(SimSessionTest, TwoSessionsInsideCrossingNeverRefuseEachOther) {
  // Both sides inside sessions of their own; the host's ranks first (odd serial).
  const Session_Id ours{40, 1, 2, 3};
  const Session_Id theirs{41, 5, 6, 7};
  ASSERT_EQ(compare_session_ids(&ours, &theirs), -1);
  // Setting a current session makes our request one inside an existing session, and the host's
  // positive id 12 says the same of its request.
  set_current_session_id(&ours);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, theirs, 12)));
  player_->set_answer(HostPlayer::Answer::reject);
  player_->start();
  session_request_result result = SR_ACCEPTED;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_REJECTED);
  EXPECT_EQ(player_->count(simwire::kMsgReject), 0u);  // the host's request was not refused
  // The message is neither refused nor dropped by the waiting call; it stays for a later
  // get_input_message.
  EXPECT_EQ(peek_count(worker_address_), 1);           // it waits to be served
}

TEST_F(SimSessionTest, InsideASessionAHigherRankedRequestForAnotherSessionIsRefused) {
  // Waiting inside our session (not for an answer to a request of ours), a request for
  // another existing session is refused as a deadlock whatever its rank.
  const Session_Id ours{40, 1, 2, 3};
  const Session_Id theirs{41, 5, 6, 7};
  ASSERT_EQ(compare_session_ids(&ours, &theirs), -1);
  set_current_session_id(&ours);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, theirs, 12)));
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  // The same two sessions as in the test before, but here this side is waiting for input and not
  // for an answer, so leaving the request queued is not the outcome.
  ASSERT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_NONE);
  ASSERT_TRUE(player_->wait_for(simwire::kMsgReject));
  const auto reject = player_->seen()[0];
  EXPECT_EQ(reject.request_id, 12);
  EXPECT_EQ(reject.reason, SM_REJECT_DEADLOCK);
  EXPECT_EQ(peek_count(worker_address_), 0);
  Session_Id current{};
  ASSERT_TRUE(get_current_session_id(&current));
  // Refusing the other session leaves our own untouched.
  EXPECT_TRUE(same_id(current, ours));
}

TEST_F(SimSessionTest, ARequestNamingNoUsableSessionIdIsRefused) {
  // None (all zero) and serials at or below zero other than the COMPAT -1 are no session
  // ids: such a request is refused, nothing is accepted and no session begins.
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  const Session_Id bogus[] = {{0, 0, 0, 0}, {-4, 1, 1, 1}, {0, 7, 7, 7}};
  // Counts down to give -20, -21 and -22, so all three ask for new sessions and no two share an
  // id.
  int32_t request_id = -20;
  for (const Session_Id& id : bogus) {
    SCOPED_TRACE(session_id_text(id));
    // Each round starts outside a session, so in_session() below speaks for this request alone.
    clear_current_session_id();
    ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, id, request_id--)));
    session_request_info info{};
    sess_input_result result = SESS_INPUT_ACCEPTED;
    ASSERT_EQ(get_input_message(1, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
    EXPECT_EQ(result, SESS_INPUT_NONE);
    EXPECT_FALSE(in_session());
    EXPECT_EQ(peek_count(worker_address_), 0);
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  // The rejects reach the player with some delay. The wait is bounded, and the exact count is
  // checked after it, so a missing reject fails the test instead of hanging it.
  while (player_->count(simwire::kMsgReject) < 3 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(player_->count(simwire::kMsgReject), 3u);
  EXPECT_EQ(player_->count(simwire::kMsgAccept), 0u);
}

TEST_F(SimSessionTest, ACompatProdRequestUsesUpAnAbandonedProd) {
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  const Session_Id compat{-1, 0, 0, 0};
  // Stands for a prod that was given up earlier: the next COMPAT request is taken as belonging to
  // it and uses up the count, from 1 to 0.
  count_abandoned_prod();
  ASSERT_EQ(abandoned_prod_count(), 1);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, compat, -3)));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_ACCEPTED;
  ASSERT_EQ(get_input_message(0, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_NONE);
  EXPECT_EQ(abandoned_prod_count(), 0);
  peer_handle compat_peer = kNoPeer;
  // The request that was used up must not leave a peer entry behind; only the one served below
  // creates it.
  EXPECT_EQ(find_async_compat_peer(&compat_peer), 0);

  // With no abandoned prod left the next one is served, without a reply.
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, compat, -4)));
  ASSERT_EQ(get_input_message(5, kSessModeWaitRequests, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_ACCEPTED);
  EXPECT_EQ(info.compat_prod, 1);
  ASSERT_EQ(find_async_compat_peer(&compat_peer), 1);
  EXPECT_TRUE(same_peer_handle(compat_peer, info.peer));
  // Neither COMPAT request gets a reply, so the player's list is checked after a pause long enough
  // for one to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(player_->seen().empty());
}

// ---- shut-down ---------------------------------------------------------------------------------

TEST_F(SimSessionTest, ShutdownClosesTheInboundChannelAndTellsTheModuleToExit) {
  // The inbound channel of the communication-layer start, open on the callback program.
  ASSERT_EQ(open_in_channel(), 1);
  ASSERT_NE(g_session.start.in_transport, nullptr);
  ASSERT_EQ(g_session.start.in_program, static_cast<uint32_t>(callback_.rpcnum));
  // The test opens only the inbound channel and not the whole layer, so the flag is set by hand;
  // without it the shut-down returns without doing anything, as the end of the test shows.
  set_comm_layer_initialized(1);
  session_stack_entry entry{};
  entry.peer = host_;
  // Gives the shut-down something to clear, so that the empty stack checked below means something.
  ASSERT_TRUE(push_session_stack(&entry));
  comm_layer_shutdown();

  // The inbound channel is closed: its transport destroyed and its program unregistered.
  EXPECT_EQ(g_session.start.in_transport, nullptr);
  EXPECT_EQ(g_session.start.in_program, 0u);
  int code = -1;
  // The exit is the module's own, in answer to the shut-down message; code 0 tells it from a
  // crash.
  ASSERT_TRUE(worker_module_->wait_exit(20000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(peer_slot_in_use(host_));
  PeerChannelAddress a{};
  get_msg_module_address(&a);
  // An address type of 0 means that no module address is set any more.
  EXPECT_EQ(a.address_type, 0);
  EXPECT_EQ(comm_layer_initialized(), 0);
  EXPECT_TRUE(session_stack_empty());

  // Not initialised any more: a second shut-down does nothing.
  ASSERT_EQ(open_in_channel(), 1);
  // The channel opened again serves as the sign: it would be gone if the second call did any work.
  comm_layer_shutdown();
  EXPECT_NE(g_session.start.in_transport, nullptr) << "the channel stays open";
  // Closed by hand because the shut-down left it open, so the next test starts without a channel.
  close_in_channel();
  EXPECT_EQ(g_session.start.in_transport, nullptr);
}

}  // namespace

// ---- every switch of the simulated module ------------------------------------------------------

namespace {

// Uses the same set-up under its own suite name. The tests change the behaviour of a running
// module through module_switch, which can be addressed to the worker's module or to the host's.
class SimSwitchTest : public SimSessionTest {};

TEST_F(SimSwitchTest, ALockAlwaysHeldHidesTheAnswerUntilTheRequestTimesOut) {
  // A held lock tells the reader that the queue is empty, so the host's accept can arrive and
  // still never be fetched.
  ASSERT_TRUE(module_switch(worker_address_, "lock=always"));
  player_->start();
  session_request_result result = SR_ACCEPTED;
  ASSERT_EQ(initiate_session(host_, 1, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_TIMEOUT);
  ASSERT_TRUE(player_->wait_for(simwire::kMsgCancel));
  mm_session_message out{};
  EXPECT_EQ(pcm_getnext_any_session_msg(&out), 0);  // the accept is there, but the lock says no
  EXPECT_EQ(peek_count(worker_address_), 0);
}

TEST_F(SimSwitchTest, ALockNeverHeldIsPolled) {
  ASSERT_TRUE(module_switch(worker_address_, "lock=never"));
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (ost_is_locked(lock_, 0) == 1 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Confirms that the lock was really let go, as the loop above also ends on its time limit. From
  // here a free lock no longer means that a message is there, so the layer has to cope with
  // finding none and ask again.
  EXPECT_EQ(ost_is_locked(lock_, 0), 0);
  player_->start();
  session_request_result result = SR_NOT_ALIVE;
  ASSERT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
  // Returns the module to holding the lock only while its queue is empty.
  ASSERT_TRUE(module_switch(worker_address_, "lock=empty"));
}

TEST_F(SimSwitchTest, AModuleThatIsNotAliveIsNeitherFoundNorSentTo) {
  ASSERT_TRUE(module_switch(worker_address_, "alive=0"));
  EXPECT_EQ(are_you_alive(&worker_address_), 0);
  // Switching back proves that the earlier 0 came from the switch and that the module can still be
  // reached.
  ASSERT_TRUE(module_switch(worker_address_, "alive=1"));
  EXPECT_EQ(are_you_alive(&worker_address_), 1);

  ASSERT_TRUE(module_switch(host_address(), "alive=0"));
  player_->start();
  session_request_result result = SR_ACCEPTED;
  // A dead host is an error status and not a result: no request was answered, and the peer entry
  // is removed as well.
  EXPECT_EQ(initiate_session(host_, 20, &result), COM_SES_PROC_ERR);
  EXPECT_FALSE(peer_slot_in_use(host_));
  EXPECT_TRUE(log_contains("is not alive"));
  // Known by its module address only while its module says it is alive.
  peer_handle again = kNoPeer;
  // Adding the entry works without the module being alive; the check that follows finds out and
  // removes it again.
  ASSERT_EQ(add_peer_entry("Host", kCommTypeRpc, 2, &host_address(), kPeerWithMsgModule, &again), 1);
  EXPECT_EQ(check_peer_alive(again), 0);
  EXPECT_FALSE(peer_slot_in_use(again));
}

TEST_F(SimSwitchTest, TheIncarnationNumberIsTheModules) {
  ASSERT_TRUE(module_switch(host_address(), "incarnation=4242"));
  // The first check learns the number and stores it with the peer; later checks compare against
  // it.
  ASSERT_EQ(check_peer_alive(host_), 1);
  // On success this returns the incarnation number itself and not just 1.
  EXPECT_EQ(check_alive(host_), 4242);
  int32_t stored = 0;
  ASSERT_EQ(get_peer_incarnation_number(host_, &stored), 1);
  EXPECT_EQ(stored, 4242);
  // Restarted under another number: the peer we knew is gone.
  ASSERT_TRUE(module_switch(host_address(), "incarnation=4243"));
  EXPECT_EQ(check_peer_alive(host_), 0);
}

TEST_F(SimSwitchTest, AnErrorReplyToTheRequestIsAnApplicationError) {
  // reply_on selects the call that the reply switch applies to. It is set first so that the error
  // reply never affects other calls.
  ASSERT_TRUE(module_switch(host_address(), "reply_on=1"));
  ASSERT_TRUE(module_switch(host_address(), "reply=error"));
  session_request_result result = SR_ACCEPTED;
  EXPECT_EQ(initiate_session(host_, 20, &result), COM_SES_APPL_ERR);
  EXPECT_TRUE(log_contains("message module returned error result"));
  EXPECT_TRUE(log_contains("session request failed with status COM_SES_APPL_ERR"));
  ASSERT_TRUE(module_switch(host_address(), "reply=normal"));
  player_->start();
  // The same handle still works, so an error reply, unlike a time-out or a dead module, does not
  // remove the peer.
  EXPECT_EQ(initiate_session(host_, 20, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SR_ACCEPTED);
}

TEST_F(SimSwitchTest, ASilentPeerModuleTimesTheRequestOut) {
  ScopedEnv one_second("BRANTEL_MM_CALL_TIMEOUT", "1");
  // The changed variable takes effect only once the setting is read again.
  reread_mm_call_timeout_setting();
  ASSERT_TRUE(module_switch(host_address(), "reply_on=1"));
  ASSERT_TRUE(module_switch(host_address(), "reply=silent"));
  session_request_result result = SR_ACCEPTED;
  const auto began = Clock::now();
  // This time-out is an error status because the host's module never answered the call. When the
  // module works but the application does not answer, the status is success and the result
  // SR_TIMEOUT.
  EXPECT_EQ(initiate_session(host_, 20, &result), COM_SES_TIMEOUT_ERR);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  EXPECT_TRUE(log_contains("session request timed out"));
  // A module that does not answer costs the peer its entry.
  EXPECT_FALSE(peer_slot_in_use(host_));
}

TEST_F(SimSwitchTest, FailuresOfTheOwnModuleAreTransportErrors) {
  ScopedEnv one_second("BRANTEL_MM_CALL_TIMEOUT", "1");
  reread_mm_call_timeout_setting();
  const Session_Id existing{40, 1, 2, 3};
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  // Each case names the call to disturb, how its reply goes wrong, and the session state and
  // queued message that make get_input_message reach that call.
  struct Case {
    const char* reply_on;
    const char* reply;
    bool in_session;
    int32_t queued;  // a peeked kind, or one only the next-message queries take
  } cases[] = {{"5", "wrong_type", true, simwire::kMsgAbort},
               {"5", "error", true, simwire::kMsgAbort},
               {"3", "silent", false, simwire::kMsgAbort},
               {"4", "wrong_type", true, simwire::kMsgAccept}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " on " + c.reply_on);
    // Back to normal before the call number changes, so that the previous case's fault is never
    // applied to the new call.
    ASSERT_TRUE(module_switch(worker_address_, "reply=normal"));
    ASSERT_TRUE(module_switch(worker_address_, std::string("reply_on=") + c.reply_on));
    ASSERT_TRUE(module_switch(worker_address_, std::string("reply=") + c.reply));
    if (c.in_session) {
      set_current_session_id(&existing);
    } else {
      clear_current_session_id();
    }
    // Something queued, so that the lock lets the queries through.
    ASSERT_TRUE(send_to_module(worker_address_, host_message(c.queued, Session_Id{9, 9, 9, 9}, 0, 2)));
    EXPECT_EQ(get_input_message(0, c.in_session ? kSessModeInSession : kSessModeWaitRequests, &info, &result),
              COM_SES_TRANSP_ERR);
    ASSERT_TRUE(module_switch(worker_address_, "reply=normal"));
    // A failed call may leave the connection unusable, so the transport state is dropped and the
    // module's address set again before the next case.
    reset_transport_state();
    set_msg_module_address("test", &worker_address_);
    clear_current_session_id();
    // The result does not matter here; the call clears the queue so that the next case starts with
    // only its own message.
    get_input_message(0, kSessModeWaitRequests, &info, &result);  // takes what is left
  }
}

TEST_F(SimSwitchTest, ALyingPeekCountIsRefused) {
  const Session_Id existing{40, 1, 2, 3};
  set_current_session_id(&existing);
  ASSERT_TRUE(send_to_module(worker_address_, host_message(simwire::kMsgRequest, existing, 3)));
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  // The module claims 5000 messages while just one is queued.
  ASSERT_TRUE(module_switch(worker_address_, "peek_count=5000"));
  // Set to alive by hand, so that the 0 checked below must come from the refused count.
  set_msg_module_alive(1);
  EXPECT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_TRANSP_ERR);
  EXPECT_EQ(msg_module_alive(), 0);
  ASSERT_TRUE(module_switch(worker_address_, "peek_count=off"));
  reset_transport_state();
  set_msg_module_address("test", &worker_address_);
  player_->set_answer(HostPlayer::Answer::ignore);
  player_->start();
  // The refused peek lost nothing: after the reset the same request is still queued and is now
  // accepted.
  EXPECT_EQ(get_input_message(0, kSessModeInSession, &info, &result), COM_SES_SUCCESS);
  EXPECT_EQ(result, SESS_INPUT_ACCEPTED);
  EXPECT_TRUE(player_->wait_for(simwire::kMsgAccept));
}

TEST_F(SimSwitchTest, TheVersionCheckAnswersTheModulesVersion) {
  CLIENT* client = nullptr;
  // Here 0 means success, while mm_version_check below returns 1 for it.
  ASSERT_EQ(get_msg_module_channel(&client), 0);
  int32_t version = 0;
  ASSERT_EQ(mm_version_check(client, kMmLocalVersion, &version), 1);
  EXPECT_EQ(version, 3);
  ASSERT_TRUE(module_switch(worker_address_, "version=4"));
  // The same client is used again, so the second answer shows that the version is asked for on
  // each check and not remembered.
  ASSERT_EQ(mm_version_check(client, kMmLocalVersion, &version), 1);
  EXPECT_EQ(version, 4);
}

TEST_F(SimSwitchTest, AModuleThatExitsLeavesTransportErrorsNotHangs) {
  ScopedEnv one_second("BRANTEL_MM_CALL_TIMEOUT", "1");
  reread_mm_call_timeout_setting();
  for (const char* how : {"exit=now", "exit=abrupt"}) {
    SCOPED_TRACE(how);
    // Each way of ending needs a live module of its own, as the one from the round before has
    // exited.
    start_worker_module({});
    // The answer is not checked, because the module may be gone before it can reply.
    module_switch(worker_address_, how);
    int code = -1;
    ASSERT_TRUE(worker_module_->wait_exit(20000, &code));
    // An orderly exit gives 0 and an abrupt one 3, which shows that the two switches really take
    // different paths.
    EXPECT_EQ(code, std::string(how) == "exit=now" ? 0 : 3);
    session_request_info info{};
    sess_input_result result = SESS_INPUT_ACCEPTED;
    const auto began = Clock::now();
    EXPECT_EQ(get_input_message(0, kSessModeWaitRequests, &info, &result), COM_SES_TRANSP_ERR);
    // Telling a module that is already gone to shut down reports failure and returns; the time
    // limit below covers this call and the one before it.
    EXPECT_EQ(send_shutdown(), 0);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(30));
  }
}

}  // namespace
