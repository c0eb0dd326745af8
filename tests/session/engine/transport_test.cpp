// The transport operations on real sockets: a call sent to a scripted responder (its
// bytes and the answers it may or may not accept), and calls received by this process's
// callback service from a raw caller (acknowledgements byte for byte, a second record on
// a connection whose call is still served).
#include <rpc/rpc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tests/session/engine/engine_env.h"
#include "tests/session/fakes.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"

namespace {

// The session the tests run in. SetUp makes it the current one, and the packet helpers stamp it on
// questions and answers. A test that needs a foreign session copies it and shifts one field, so
// just that field can cause the refusal.
constexpr Session_Id kSid{4, 4242, 7, 123456};
// Stands in own_mm_ and again in the words of own_words_then(); the byte comparisons hold as long
// as both use this one value.
constexpr int32_t kOwnMmProgram = 0x40000777;

// Fixture for the sending side. The responder listens on a local port that the port mapper links
// to a fresh program number, so client_create() can find it from an address that carries just that
// number. question() builds what goes out and own_words_then() the header words expected on the
// wire or scripted as the answer.
class TransportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    program_ = unique_program();
    // Needs a running port mapper. TearDown removes the entry again, so later tests do not find a
    // program whose responder has gone.
    ASSERT_TRUE(pmap_set(program_, 2, IPPROTO_TCP, responder_.port()));
    own_ = loopback_channel_address(0x40000666);
    own_mm_ = loopback_channel_address(kOwnMmProgram);
    register_cback_service_address("test", &own_);
    set_msg_module_address("test", &own_mm_);
    // Incoming packets are measured against this session: ReceiveTest gets RPC_SAME_SID for kSid,
    // and a packet whose host number differs is refused.
    set_current_session_id(&kSid);
  }
  void TearDown() override {
    pmap_unset(program_, 2);
    if (client_ != nullptr) clnt_destroy(client_);
    EngineTest::TearDown();
  }
  // A QUESTION record to the responder for function 7, id 3.
  Session_transp_data question(int32_t comm_version, int32_t mrc, int32_t* argument, int32_t* reply) {
    // The client is made on the first call and kept for the rest of the test, so several questions
    // share one connection. TearDown destroys it, and a test that sets client_ itself hands over
    // ownership the same way.
    PeerChannelAddress target = loopback_channel_address(program_);
    if (client_ == nullptr) client_ = client_create(&target);
    EXPECT_NE(client_, nullptr);
    Session_transp_data r{};
    r.header.interface = kTestInterface;
    r.header.function = 7;
    r.header.data_kind = QUESTION;
    r.header.id = 3;
    r.header.may_return_callback = mrc;
    r.header.request_address = own_;
    r.header.msg_module_address = own_mm_;
    r.header.session_id = kSid;
    // Both pointers are stored as given, so the caller's argument and reply must outlive the
    // send_data() that uses this record.
    r.request_data = argument;
    r.reply_data = reply;
    r.comm_version = comm_version;
    r.comm_type = kCommTypeRpc;
    r.channel.client = client_;
    return r;
  }
  // Header words alone, with id 3 and the addresses from SetUp; the caller appends the payload
  // with +. The same helper gives the expected QUESTION and the scripted answer, which differ in
  // data_kind and payload.
  Bytes own_words_then(int32_t comm_version, int32_t data_kind, int32_t function, int32_t mrc) {
    return packet_words(comm_version, kTestInterface, function, data_kind, 3, mrc, 0x40000666, kOwnMmProgram, kSid);
  }
  RawRpcResponder responder_;
  int32_t program_ = 0;
  PeerChannelAddress own_{}, own_mm_{};
  CLIENT* client_ = nullptr;
};

TEST_F(TransportTest, ACallCarriesThePacketAndTakesTheReplyFromTheAcknowledgement) {
  int32_t argument = 0x1234, reply = 0;
  responder_.push_body(own_words_then(2, ACK_WITH_REPLY, 7, 1) + words({77}));
  Session_transp_data r = question(2, 1, &argument, &reply);
  transp_status_record status{};
  send_data(&r, &status, 10);
  ASSERT_EQ(status.status, TRANSP_STATUS_OK);
  EXPECT_EQ(reply, 77);
  // send_data() overwrites the record's own data_kind with the kind of answer received, besides
  // filling answer_header. A record that is sent twice must therefore be set back to QUESTION
  // first.
  EXPECT_EQ(r.header.data_kind, ACK_WITH_REPLY);
  EXPECT_EQ(r.answer_header.data_kind, ACK_WITH_REPLY);
  const auto calls = responder_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].procedure, 7u);
  EXPECT_EQ(calls[0].version, 2u);
  EXPECT_EQ(calls[0].args, own_words_then(2, QUESTION, 7, 1) + words({0x1234}));

  // Comm version 1: the packet says 1 and carries no id; a bare ACK leaves the reply alone.
  responder_.push_body(own_words_then(1, ACK, 7, 0));
  // Clears the 77 left by the first call, so that a zero after the bare ACK shows that nothing was
  // written.
  reply = 0;
  Session_transp_data r1 = question(1, 0, &argument, &reply);
  send_data(&r1, &status, 10);
  ASSERT_EQ(status.status, TRANSP_STATUS_OK);
  EXPECT_EQ(r1.header.data_kind, ACK);
  EXPECT_EQ(reply, 0);
  EXPECT_EQ(responder_.calls()[1].args, own_words_then(1, QUESTION, 7, 0) + words({0x1234}));
}

TEST_F(TransportTest, AnswersThatAreNotThisCallsAcknowledgementFailTheCall) {
  Session_Id other = kSid;
  other.serial += 2;
  struct Case {
    const char* what;
    Bytes answer;
  };
  // Each answer breaks one thing in an otherwise fitting acknowledgement. The version 3 answer
  // stops after its first word, and the cut payload announces a reply in its header but has no
  // word behind it, so decoding runs out of data.
  const Case cases[] = {
      {"a QUESTION", own_words_then(2, QUESTION, 7, 1) + words({5})},
      {"a REPLY_TRANSFER", own_words_then(2, REPLY_TRANSFER, 7, 1) + words({5})},
      {"data_kind SKIP", own_words_then(2, SKIP, 7, 1)},
      {"data_kind 9", own_words_then(2, 9, 7, 1)},
      {"another function", own_words_then(2, ACK_WITH_REPLY, 8, 1) + words({5})},
      {"another session", packet_words(2, 0, 7, ACK_WITH_REPLY, 3, 1, 0x40000666, kOwnMmProgram, other) + words({5})},
      {"comm version 3", words({3})},
      {"a cut payload", own_words_then(2, ACK_WITH_REPLY, 7, 1)},
  };
  for (const Case& c : cases) {
    int32_t argument = 1, reply = 0;
    responder_.push_body(c.answer);
    Session_transp_data r = question(2, 1, &argument, &reply);
    transp_status_record status{};
    send_data(&r, &status, 10);
    EXPECT_EQ(status.status, TRANSP_STATUS_RPCERR) << c.what;
    EXPECT_EQ(status.rpc_error.re_status, RPC_CANTDECODERES) << c.what;
    // Several of these answers carry a 5 behind the wrong header. The reply staying 0 shows that
    // such a payload does not reach the caller's variable.
    EXPECT_EQ(reply, 0) << c.what;
    EXPECT_EQ(argument, 1) << c.what;
  }
}

// Three records, each with one unusable field: version 3, the pipes type, and no client. The call
// count of 0 at the end covers all three, since the responder would have recorded a call that went
// out.
TEST_F(TransportTest, UnknownCommVersionOrTypeIsRefusedWithoutSending) {
  int32_t argument = 1, reply = 0;
  Session_transp_data r = question(3, 1, &argument, &reply);
  transp_status_record status{};
  send_data(&r, &status, 10);
  EXPECT_EQ(status.status, TRANSP_STATUS_INTERNAL);
  r = question(2, 1, &argument, &reply);
  r.comm_type = kCommTypePipes;
  send_data(&r, &status, 10);
  EXPECT_EQ(status.status, TRANSP_STATUS_INTERNAL);
  r = question(2, 1, &argument, &reply);
  r.channel.client = nullptr;
  send_data(&r, &status, 10);
  EXPECT_EQ(status.status, TRANSP_STATUS_INTERNAL);
  EXPECT_EQ(responder_.call_count(), 0u);
}

// With comm_version 0 no packet header travels: the arguments are the bare payload and the answer
// is a single word. What that word means depends on the interface, and 3 asks for the call to be
// repeated.
TEST_F(TransportTest, TheOldFramingSendsThePayloadAloneAndRetriesOnlyUntilTheDeadline) {
  PeerChannelAddress target = loopback_channel_address(program_);
  client_ = client_create(&target);
  ASSERT_NE(client_, nullptr);
  struct Case {
    int32_t interface;
    uint32_t word;
    int32_t data_kind;
  };
  // Interface 1: the word 1 is a bare ACK, any other (but 3) the reply. Interface 11 is
  // renumbered to code 1: any non-zero word is an ACK.
  const Case cases[] = {{1, 0, ACK_WITH_REPLY}, {1, 1, ACK}, {1, 7, ACK_WITH_REPLY}, {11, 7, ACK}, {11, 0, ACK_WITH_REPLY}};
  for (const Case& c : cases) {
    responder_.push_body(words({c.word}));
    int32_t argument = 5;
    rpc_reply_record reply{};
    // The old framing's reply is handed over through one more level: reply_data points to a slot
    // that holds the record's address, unlike the plain int in question().
    rpc_reply_record* reply_slot = &reply;
    Session_transp_data r{};
    r.header.interface = c.interface;
    r.header.function = 7;
    r.header.data_kind = QUESTION;
    r.request_data = &argument;
    r.reply_data = &reply_slot;
    r.comm_version = 0;
    r.call_timeout = time_value{20, 0};
    r.comm_type = kCommTypeRpc;
    r.channel.client = client_;
    transp_status_record status{};
    send_data(&r, &status, 10);
    ASSERT_EQ(status.status, TRANSP_STATUS_OK) << c.interface << " " << c.word;
    EXPECT_EQ(r.header.data_kind, c.data_kind) << c.interface << " " << c.word;
    const SeenCall seen = responder_.calls().back();
    // Without a header the procedure number has to carry the interface, as code times 65536 plus
    // the function. Interfaces 1 and 11 both map to code 1, so function 7 gives 65543 in all five
    // cases.
    EXPECT_EQ(seen.procedure, (1u << 16) + 7u);
    EXPECT_EQ(seen.args, words({5}));
  }

  // "Retry" (the word 3) is asked again, and only until the call's deadline.
  const int before = abandoned_prod_count();
  responder_.push_body(words({3}));
  responder_.push_body(words({0}));
  int32_t argument = 5;
  rpc_reply_record reply{};
  rpc_reply_record* reply_slot = &reply;
  // comm_version stays 0 from the initialiser, which selects the old framing. The two timed runs
  // below reuse this record.
  Session_transp_data r{};
  r.header.interface = 1;
  r.header.function = 7;
  r.header.data_kind = QUESTION;
  r.request_data = &argument;
  r.reply_data = &reply_slot;
  r.call_timeout = time_value{20, 0};
  r.comm_type = kCommTypeRpc;
  r.channel.client = client_;
  transp_status_record status{};
  send_data(&r, &status, 10);
  EXPECT_EQ(status.status, TRANSP_STATUS_OK);
  EXPECT_EQ(abandoned_prod_count(), before + 1);
  // A stock of retry answers large enough for both timed runs; the second one draws on what the
  // first left over. The end must come from the clock and not from an answer that finishes the
  // call.
  for (int i = 0; i < 200000; ++i) responder_.push_body(words({3}));
  time_value now{};
  get_time_of_day(&now);
  // The connect deadline is a point in time, not a duration. At one second ahead it falls well
  // before the record's 20 s call_timeout, so finishing under 10 s shows which limit stopped the
  // retries. The former value is put back before the next part, which relies on having no such
  // deadline.
  const time_value previous = set_connect_deadline(time_value{now.seconds + 1, now.microseconds});
  const auto started = std::chrono::steady_clock::now();
  r.header.data_kind = QUESTION;
  send_data(&r, &status, 10);
  const auto took = std::chrono::steady_clock::now() - started;
  set_connect_deadline(previous);
  EXPECT_EQ(status.status, TRANSP_STATUS_RPCERR);
  EXPECT_EQ(status.rpc_error.re_status, RPC_TIMEDOUT);
  EXPECT_LT(took, std::chrono::seconds(10));

  // Without a connect deadline the call's own time-out ends the retries.
  r.call_timeout = time_value{1, 0};
  r.header.data_kind = QUESTION;
  const auto own_started = std::chrono::steady_clock::now();
  send_data(&r, &status, 10);
  const auto own_took = std::chrono::steady_clock::now() - own_started;
  EXPECT_EQ(status.status, TRANSP_STATUS_RPCERR);
  EXPECT_EQ(status.rpc_error.re_status, RPC_TIMEDOUT);
  // The lower bound shows that retrying went on for about the whole second and did not give up at
  // the first 3; the 100 ms below it allow for clock rounding.
  EXPECT_GE(own_took, std::chrono::milliseconds(900));
  EXPECT_LT(own_took, std::chrono::seconds(10));
}

// ---- receiving ------------------------------------------------------------------------------

class ReceiveTest : public TransportTest {
 protected:
  // Runs input cycles until something other than NO_INPUT comes (at most ~10 s).
  bool receive(comm_session* s) {
    // A deadline this far off keeps the session's own limit out of play, so the cycle count below
    // bounds the wait: 500 cycles at about 20 ms each.
    s->deadline = time_value{INT32_MAX, 0};
    for (int i = 0; i < 500; ++i) {
      if (!check_input_from_peers(s)) return false;
      if (s->token != NO_INPUT) return true;
    }
    return false;
  }
  // The addresses differ from this process's own, so an acknowledgement that matches byte for byte
  // must have echoed the caller's header and not been filled from local values.
  Bytes host_question(int32_t function, int32_t id, int32_t mrc, int32_t argument) {
    return packet_words(2, kTestCallbackInterface, function, QUESTION, id, mrc, 0x40000999, 0x40000998, kSid) +
           words({static_cast<uint32_t>(argument)});
  }
};

TEST_F(ReceiveTest, AReceivedCallIsAnsweredInsideItsAcknowledgement) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  // raw_call() blocks until the answer arrives, and that answer comes from the input cycles and
  // send_ack() on this thread, so the caller has to run on another one. If an ASSERT leaves the
  // test early, the future's destructor still waits for raw_call() to return.
  auto answer = std::async(std::launch::async, [&] {
    return raw_call(port, static_cast<uint32_t>(service_program_), 2, 97, host_question(97, 11, 1, 41));
  });
  comm_session s{};
  s.partner = kNoPeer;
  ASSERT_TRUE(receive(&s));
  ASSERT_EQ(s.token, RPC_SAME_SID);
  EXPECT_EQ(s.caller_interface_number, kTestCallbackInterface);
  EXPECT_EQ(s.caller_function_number, 97);
  ASSERT_NE(s.argument_slot, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(s.argument_slot), 41);
  // Kept so the same transport can be asked before and after send_ack(): an answer is owed from
  // receipt until the acknowledgement goes out.
  SVCXPRT* waiting = s.transport.channel.transport;
  ASSERT_TRUE(transport_answer_pending(waiting));

  // Answer with the reply inside the acknowledgement: the received header with
  // data_kind 1, then the payload.
  int32_t result = 1041;
  int32_t* out = &result;
  // Copying the received transport brings along the id 11, the session, the addresses and the
  // connection to answer on; data_kind and the reply pointer are the parts to change.
  Session_transp_data ack = s.transport;
  ack.header.data_kind = ACK_WITH_REPLY;
  ack.reply_data = &out;
  transp_status_record status{};
  send_ack(&ack, &status);
  EXPECT_EQ(status.status, TRANSP_STATUS_OK);
  EXPECT_FALSE(transport_answer_pending(waiting));
  const RawReply reply = answer.get();
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.accept_stat, 0u);
  EXPECT_EQ(reply.results, packet_words(2, kTestCallbackInterface, 97, ACK_WITH_REPLY, 11, 1, 0x40000999, 0x40000998,
                                        kSid) +
                               words({1041}));
  // The decoded argument is a heap int that the test has to free once it has read it.
  delete static_cast<int32_t*>(s.argument_slot);
}

TEST_F(ReceiveTest, AnAbortedCallGetsASystemErrorAndAVersionOneCallAVersionOneAck) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  for (int32_t version : {1, 2}) {
    Bytes question = version == 2 ? host_question(98, 12, 0, 5)
                                  : packet_words(1, kTestCallbackInterface, 98, QUESTION, 0, 0, 0x40000999, 0x40000998,
                                                 kSid) +
                                        words({5});
    auto answer = std::async(std::launch::async, [&] {
      return raw_call(port, static_cast<uint32_t>(service_program_), 2, 98, question);
    });
    comm_session s{};
    s.partner = kNoPeer;
    ASSERT_TRUE(receive(&s));
    ASSERT_EQ(s.token, RPC_SAME_SID);
    EXPECT_EQ(s.transport.comm_version, version);
    Session_transp_data ack = s.transport;
    // Version 2 turns ACK_ABORTED into an RPC-level SYSTEM_ERR with no result bytes, while the
    // version 1 call gets a normal accepted reply holding just the header words.
    ack.header.data_kind = version == 2 ? ACK_ABORTED : ACK;
    transp_status_record status{};
    send_ack(&ack, &status);
    const RawReply reply = answer.get();
    ASSERT_TRUE(reply.received);
    if (version == 2) {
      EXPECT_EQ(reply.accept_stat, 5u);  // SYSTEM_ERR
      EXPECT_TRUE(reply.results.empty());
    } else {
      EXPECT_EQ(reply.accept_stat, 0u);
      EXPECT_EQ(reply.results,
                packet_words(1, kTestCallbackInterface, 98, ACK, 0, 0, 0x40000999, 0x40000998, kSid));
    }
    delete static_cast<int32_t*>(s.argument_slot);
  }
}

TEST_F(ReceiveTest, APacketOfAnotherSessionIsRefusedAndGivesNoInput) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  Session_Id other = kSid;
  other.host_number += 1;
  auto answer = std::async(std::launch::async, [&] {
    return raw_call(port, static_cast<uint32_t>(service_program_), 2, 97,
                    packet_words(2, kTestCallbackInterface, 97, QUESTION, 1, 1, 0x40000999, 0x40000998, other) +
                        words({1}));
  });
  comm_session s{};
  s.partner = kNoPeer;
  s.deadline = time_value{INT32_MAX, 0};
  RawReply reply;
  // receive() does not fit here, since it waits for input and this packet must give none. The
  // cycles have to go on until the caller has its refusal, because they are what reads the packet
  // and answers it; the zero wait merely polls the future.
  for (int i = 0; i < 500 && !reply.received; ++i) {
    ASSERT_TRUE(check_input_from_peers(&s));
    EXPECT_EQ(s.token, NO_INPUT);
    if (answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) reply = answer.get();
  }
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.accept_stat, 5u);
  EXPECT_EQ(s.argument_slot, nullptr);
}

TEST_F(ReceiveTest, ASecondRecordOverACallStillServedWaitsItsTurn) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  // Two calls written at once on one connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Bytes both;
  for (uint32_t n : {1u, 2u}) {
    // A hand-built RPC call: transaction id, CALL, RPC version 2, program, version 2, procedure
    // 97, then an empty credential and verifier of two words each. The packet follows, with
    // argument 100 or 200 to tell the calls apart.
    Bytes body = words({0x5EED0000u + n, 0, 2, static_cast<uint32_t>(service_program_), 2, 97, 0, 0, 0, 0}) +
                 host_question(97, static_cast<int32_t>(n), 1, static_cast<int32_t>(100 * n));
    // TCP record mark: the top bit says last fragment, the other bits give the length in bytes, so
    // the receiver can split the two calls of one write.
    put_word(both, 0x80000000u | static_cast<uint32_t>(body.size()));
    both = both + body;
  }
  ASSERT_EQ(write(fd, both.data(), both.size()), static_cast<ssize_t>(both.size()));
  comm_session s{};
  s.partner = kNoPeer;
  ASSERT_TRUE(receive(&s));
  ASSERT_EQ(s.token, RPC_SAME_SID);
  // The first call stays the one held; a few more cycles do not replace it.
  for (int i = 0; i < 5; ++i) {
    // A separate session takes the extra cycles, so the held call in s can be checked afterwards
    // for its argument 100 and id 1.
    comm_session again{};
    again.partner = kNoPeer;
    again.deadline = time_value{INT32_MAX, 0};
    ASSERT_TRUE(check_input_from_peers(&again));
    EXPECT_EQ(again.token, NO_INPUT);
  }
  ASSERT_NE(s.argument_slot, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(s.argument_slot), 100);
  EXPECT_EQ(s.transport.header.id, 1);
  EXPECT_TRUE(transport_answer_pending(s.transport.channel.transport));
  // Answering releases the connection for its next record. Until this send_ack() the second call
  // is not delivered, and the receive() below depends on it.
  Session_transp_data ack = s.transport;
  ack.header.data_kind = ACK_ABORTED;
  transp_status_record status{};
  send_ack(&ack, &status);
  EXPECT_FALSE(transport_answer_pending(s.transport.channel.transport));
  delete static_cast<int32_t*>(s.argument_slot);
  // Once the first is answered, the second call is read and served in its turn.
  comm_session second{};
  second.partner = kNoPeer;
  ASSERT_TRUE(receive(&second));
  ASSERT_EQ(second.token, RPC_SAME_SID);
  ASSERT_NE(second.argument_slot, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(second.argument_slot), 200);
  EXPECT_EQ(second.transport.header.id, 2);
  ack = second.transport;
  ack.header.data_kind = ACK_ABORTED;
  send_ack(&ack, &status);
  close(fd);
  delete static_cast<int32_t*>(second.argument_slot);
}

}  // namespace

namespace {

// A peer whose accept queue is full: connects to it are never completed.
class StuckListener {
 public:
  // Binds to port 0 so the kernel picks a free one, which getsockname() then reports. With a
  // backlog of 0, eight connects are more than the queue holds, so a later connect gets no
  // completed handshake. The fillers are non-blocking, or the constructor itself would hang on
  // them.
  StuckListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 0);
    socklen_t len = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    // Fill the queue: these connect (or hang, non-blocking) and are never accepted.
    for (int i = 0; i < 8; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(c);
    }
  }
  ~StuckListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(TransportTest, AConnectToAPeerThatNeverAcceptsEndsByTheCallsDeadline) {
  StuckListener stuck;
  const int32_t program = unique_program();
  ASSERT_TRUE(pmap_set(program, 2, IPPROTO_TCP, stuck.port()));
  time_value now{};
  get_time_of_day(&now);
  // One second for the whole attempt. The value is process state that outlives the call, so it is
  // restored straight after client_create() and before the checks.
  const time_value previous = set_connect_deadline(time_value{now.seconds + 1, now.microseconds});
  const auto started = std::chrono::steady_clock::now();
  PeerChannelAddress target = loopback_channel_address(program);
  CLIENT* client = client_create(&target);
  const auto took = std::chrono::steady_clock::now() - started;
  set_connect_deadline(previous);
  pmap_unset(program, 2);
  EXPECT_EQ(client, nullptr);
  if (client != nullptr) clnt_destroy(client);
  EXPECT_LT(took, std::chrono::seconds(20));
  // client_create() returns just a null pointer; the reason is in the RPC library's rpc_createerr,
  // where a time-out must be told apart from a refused connection.
  EXPECT_EQ(rpc_createerr.cf_stat, RPC_TIMEDOUT);
}

}  // namespace

namespace {

// A connection the callback service accepts is never handed on to a started program.
TEST_F(ReceiveTest, AnAcceptedConnectionIsClosedOnExec) {
  const uint16_t port = open_callback_service();
  ASSERT_NE(port, 0);
  // The descriptors the service already polls, its listening socket among them. The accepted
  // connection is recognised as the one that is not in this list.
  std::vector<int> before;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) before.push_back(svc_pollfd[i].fd);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = -1;
  // connect() succeeds as soon as the kernel queues the connection; the service accepts it in a
  // later input cycle, so the poll table is searched again after each one.
  for (int cycle = 0; cycle < 100 && accepted < 0; ++cycle) {
    comm_session s{};
    s.partner = kNoPeer;
    s.deadline = time_value{INT32_MAX, 0};
    ASSERT_TRUE(check_input_from_peers(&s));
    for (int i = 0; i < svc_max_pollfd; ++i) {
      const int f = svc_pollfd[i].fd;
      if (f >= 0 && std::find(before.begin(), before.end(), f) == before.end()) accepted = f;
    }
  }
  ASSERT_GE(accepted, 0);
  EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

}  // namespace
