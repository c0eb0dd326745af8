// The packet on the wire, byte for byte against hand-written words, and the decoder's
// checks: session and request ids, unknown kinds and versions, where a payload may go.
#include <rpc/rpc.h>

#include <cstring>

#include "platform/net_mode.h"
#include "tests/session/engine/engine_env.h"
#include "tests/session/fakes.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"

namespace {

// Encodes comm17 packets into a memory XDR stream and compares the bytes with words built by hand,
// then feeds such words back to see what the decoder takes, skips or refuses. A skipped packet
// still decodes successfully, with its kind changed to SKIP and its payload unread, while a
// refused one makes the decode fail. The outcome also depends on state outside the packet: the
// current session id, the peer records, the top of the session stack and the globals that describe
// an awaited answer. Tests therefore set that state up before they decode.
constexpr Session_Id kSid{4, 4242, 7, 123456};
constexpr int32_t kReqProgram = 0x40000010;
constexpr int32_t kMmProgram = 0x40000011;

// The buffer is cut to the stream position, so a comparison covers exactly the bytes written. A
// failed encode is recorded but does not stop the test; what was written up to then is still
// returned.
Bytes encode(comm17_packet* packet) {
  std::vector<uint8_t> buffer(4096);
  XDR x{};
  xdrmem_create(&x, reinterpret_cast<char*>(buffer.data()), buffer.size(), XDR_ENCODE);
  EXPECT_TRUE(xdr_comm17_packet(&x, packet));
  buffer.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buffer;
}

// Takes the bytes by value because the XDR memory stream wants a non-const pointer. The position
// is read before the stream is destroyed and is reported for failed decodes too.
bool decode(Bytes bytes, comm17_packet* packet, u_int* consumed = nullptr) {
  XDR x{};
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), bytes.size(), XDR_DECODE);
  const bool ok = xdr_comm17_packet(&x, packet) != 0;
  if (consumed != nullptr) *consumed = xdr_getpos(&x);
  xdr_destroy(&x);
  return ok;
}

// The expected words repeat these values: id 5, function 7 and may_return_callback 1. The two
// addresses differ in their program number, so swapping them would show up in the bytes.
comm17_header header(int32_t comm_version, int32_t data_kind, int32_t function = 7) {
  comm17_header h{};
  h.comm_version = comm_version;
  h.interface = kTestInterface;
  h.function = function;
  h.data_kind = data_kind;
  h.id = 5;
  h.may_return_callback = 1;
  h.request_address = loopback_channel_address(kReqProgram);
  h.msg_module_address = loopback_channel_address(kMmProgram);
  h.session_id = kSid;
  return h;
}

// Adds the one piece of state the reply tests share: a known peer plus a stack entry that a
// REPLY_TRANSFER can answer.
class PacketTest : public EngineTest {
 protected:
  // The sender of the packets below (known by its message-module address) with its call
  // waiting for the reply on top of the session stack.
  peer_handle push_waiting_call() {
    // This must be the message-module address the packets carry, since the decoder finds the
    // sender's peer record by it.
    PeerChannelAddress mm = loopback_channel_address(kMmProgram);
    peer_handle peer{-1, -1};
    EXPECT_EQ(add_peer_entry("sender", kCommTypeRpc, 2, &mm, kPeerWithMsgModule, &peer), 1);
    session_stack_entry entry{};
    // Interface, function 7, id 5, peer and waiting state together describe the call that a reply
    // must fit. The tests change some of them to turn the same reply into a skip.
    entry.prod = kTestInterface;
    entry.peer = peer;
    entry.request_func = 7;
    entry.request_id = 5;
    entry.cb_state = CALLBACK_WAITING_FOR_CALLBACK;
    entry.session_id = kSid;
    EXPECT_TRUE(push_session_stack(&entry));
    return peer;
  }
};

TEST_F(PacketTest, VersionTwoAndOneQuestionsMatchTheirWordsWithAddressesOf48Bytes) {
  int32_t argument = 0x1234;
  // The second member is the reply record and the third the argument record; a question takes its
  // payload from the latter.
  comm17_packet two{header(2, QUESTION), nullptr, &argument};
  const Bytes expected_two = packet_words(2, 0, 7, 0, 5, 1, kReqProgram, kMmProgram, kSid) + words({0x1234});
  EXPECT_EQ(encode(&two), expected_two);
  // Eight header words and one payload word give 36 bytes, two addresses 96 and the session id 16,
  // so 148 in all. The version 1 packet has 144.
  EXPECT_EQ(expected_two.size(), 4u * 9 + 48 * 2 + 16);

  // Version 1 carries no id; the decoder makes it 0.
  comm17_packet one{header(1, QUESTION), nullptr, &argument};
  const Bytes expected_one = packet_words(1, 0, 7, 0, 5, 1, kReqProgram, kMmProgram, kSid) + words({0x1234});
  EXPECT_EQ(encode(&one), expected_one);
  EXPECT_EQ(expected_one.size(), expected_two.size() - 4);

  // Without a matching current session the packet could come back as SKIP, leaving the argument at
  // 0.
  set_current_session_id(&kSid);
  int32_t decoded = 0;
  comm17_packet in{{}, nullptr, &decoded};
  ASSERT_TRUE(decode(expected_one, &in));
  EXPECT_EQ(in.header.comm_version, 1);
  EXPECT_EQ(in.header.id, 0);
  EXPECT_EQ(in.header.function, 7);
  EXPECT_EQ(decoded, 0x1234);
  EXPECT_TRUE(peer_channel_address_match(&in.header.msg_module_address, &two.header.msg_module_address));
}

TEST_F(PacketTest, Ipv6AddressesTake80BytesEach) {
  set_ipv6_mode(kIpv6Mode);
  comm17_header h = header(2, ACK);
  // Both addresses are overwritten with ::1 by hand, so the expected words do not depend on what
  // the loopback helper fills in.
  for (PeerChannelAddress* a : {&h.request_address, &h.msg_module_address}) {
    std::memset(a->netaddr, 0, sizeof a->netaddr);
    a->netaddr[15] = 1;  // ::1
    a->netaddr_length = 16;
  }
  comm17_packet packet{h, nullptr, nullptr};
  // Each address byte travels in a word of its own: 4 leading words and 16 byte words make 20
  // words, or 80 bytes. Only the last byte word is 1, for netaddr[15].
  Bytes address = words({0, 1, static_cast<uint32_t>(kReqProgram), 2});
  for (int i = 0; i < 15; ++i) address = address + words({0});
  address = address + words({1});
  Bytes mm = words({0, 1, static_cast<uint32_t>(kMmProgram), 2});
  for (int i = 0; i < 15; ++i) mm = mm + words({0});
  mm = mm + words({1});
  ASSERT_EQ(address.size(), 80u);
  const Bytes expected = words({2, 0, 0, 7, 0, 2, 5, 1}) + address + mm + sid_words(kSid);
  EXPECT_EQ(encode(&packet), expected);
}

TEST_F(PacketTest, PacketsOfAnotherSessionOrAStaleRequestDecodeAsSkipWithoutPayload) {
  set_current_session_id(&kSid);
  Session_Id other = kSid;
  other.microseconds += 1;  // any of the four numbers
  int32_t decoded = 0;
  // Both records point to the same integer, so a payload written through either one would be
  // noticed.
  comm17_packet in{{}, &decoded, &decoded};
  u_int used = 0;
  const Bytes foreign = packet_words(2, 0, 7, QUESTION, 5, 1, kReqProgram, kMmProgram, other) + words({99});
  ASSERT_TRUE(decode(foreign, &in, &used));
  EXPECT_EQ(in.header.data_kind, SKIP);
  EXPECT_EQ(used, foreign.size() - 4);  // the payload stays unread
  EXPECT_EQ(decoded, 0);

  // A reply transfer whose id is not the id of the call on top of the stack.
  push_waiting_call();
  // The waiting call has id 5 and this reply id 6; the rest fits, as the accepted reply below
  // differs only in its id.
  const Bytes stale = packet_words(2, 0, 7, REPLY_TRANSFER, 6, 0, kReqProgram, kMmProgram, kSid) + words({99});
  ASSERT_TRUE(decode(stale, &in));
  EXPECT_EQ(in.header.data_kind, SKIP);
  EXPECT_EQ(decoded, 0);

  // The reply of the call on top is decoded into the reply record.
  const Bytes fresh = packet_words(2, 0, 7, REPLY_TRANSFER, 5, 0, kReqProgram, kMmProgram, kSid) + words({99});
  ASSERT_TRUE(decode(fresh, &in));
  EXPECT_EQ(in.header.data_kind, REPLY_TRANSFER);
  EXPECT_EQ(decoded, 99);
}

TEST_F(PacketTest, ReplyTransferWithoutAnOutstandingCallIsSkipped) {
  set_current_session_id(&kSid);
  int32_t decoded = 0;
  comm17_packet in{{}, &decoded, nullptr};
  // No entry at all, then an entry that is being served (not waiting for its reply).
  const Bytes reply = packet_words(2, 0, 7, REPLY_TRANSFER, 5, 0, kReqProgram, kMmProgram, kSid) + words({99});
  ASSERT_TRUE(decode(reply, &in));
  EXPECT_EQ(in.header.data_kind, SKIP);
  // The entry pushed next covers this matching call. The reply is still skipped, because only the
  // top of the stack is consulted and not the entries beneath it.
  const peer_handle sender = push_waiting_call();
  session_stack_entry served{};
  served.peer = sender;
  served.request_id = 5;
  served.cb_state = CALLBACK_SEND_CALLBACK;
  served.session_id = kSid;
  ASSERT_TRUE(push_session_stack(&served));
  ASSERT_TRUE(decode(reply, &in));
  EXPECT_EQ(in.header.data_kind, SKIP);
  // Waiting, but for another function.
  pop_session_stack(nullptr);
  session_stack_entry waiting{};
  top_session_stack_entry(&waiting);
  pop_session_stack(nullptr);
  waiting.request_func = 8;
  ASSERT_TRUE(push_session_stack(&waiting));
  ASSERT_TRUE(decode(reply, &in));
  EXPECT_EQ(in.header.data_kind, SKIP);
  // Waiting, but for a reply from another peer.
  pop_session_stack(nullptr);
  session_stack_entry other{};
  other.peer = peer_handle{sender.array_index, sender.auth_key + 1};
  other.request_id = 5;
  other.cb_state = CALLBACK_WAITING_FOR_CALLBACK;
  other.session_id = kSid;
  ASSERT_TRUE(push_session_stack(&other));
  ASSERT_TRUE(decode(reply, &in));
  EXPECT_EQ(in.header.data_kind, SKIP);
  // One check after all the skips is enough: a payload of 99 stored by any of them would still be
  // here.
  EXPECT_EQ(decoded, 0);
}

TEST_F(PacketTest, RefusedAtDecode) {
  set_current_session_id(&kSid);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Bytes tail = address_words_v4(kReqProgram) + address_words_v4(kMmProgram) + sid_words(kSid);
  // SKIP is a result the decoder assigns itself, so a sender may not put it on the wire. The
  // version 0 case uses the seven leading words of version 1 and the version 3 case the eight of
  // version 2, so each bad number comes with its neighbour's layout.
  const Case cases[] = {
      {"data_kind SKIP on the wire", packet_words(2, 0, 7, SKIP, 5, 1, kReqProgram, kMmProgram, kSid)},
      {"data_kind 6", packet_words(2, 0, 7, 6, 5, 1, kReqProgram, kMmProgram, kSid)},
      {"data_kind -1", packet_words(2, 0, 7, -1, 5, 1, kReqProgram, kMmProgram, kSid)},
      {"comm_version 0", words({0, 0, 0, 7, 0, 2, 1}) + tail},
      {"comm_version 3", words({3, 0, 0, 7, 0, 2, 5, 1}) + tail},
      {"unknown interface", packet_words(2, 5, 7, QUESTION, 5, 1, kReqProgram, kMmProgram, kSid) + words({1})},
      {"unknown function", packet_words(2, 0, kUnknownFunction, QUESTION, 5, 1, kReqProgram, kMmProgram, kSid) +
                               words({1})},
      {"cut payload", packet_words(2, 0, 7, QUESTION, 5, 1, kReqProgram, kMmProgram, kSid)},
      {"cut session id", words({2, 0, 0, 7, 0, 2, 5, 1}) + address_words_v4(kReqProgram)},
      {"address type 3", words({2, 0, 0, 7, 0, 2, 5, 1, 0, 3}) + tail},
  };
  for (const Case& c : cases) {
    // Both records are supplied, so no case is refused merely for lack of a place to put its
    // payload.
    int32_t request = 0, reply = 0;
    comm17_packet in{{}, &reply, &request};
    EXPECT_FALSE(decode(c.bytes, &in)) << c.what;
  }
  EXPECT_TRUE(log_contains("Unknown value of data_kind"));
}

TEST_F(PacketTest, ThePeerOfAKnownSenderTakesThePacketsCommVersionOnlyWithinOneToTwo) {
  set_current_session_id(&kSid);
  PeerChannelAddress mm = loopback_channel_address(kMmProgram);
  peer_handle peer{-1, -1};
  // The peer starts at version 2, so reading 1 after the first packet proves that decoding changed
  // the record. An ACK has no payload, which is why both record pointers can be null.
  ASSERT_EQ(add_peer_entry("p", kCommTypeRpc, 2, &mm, kPeerWithMsgModule, &peer), 1);
  comm17_packet in{{}, nullptr, nullptr};
  ASSERT_TRUE(decode(packet_words(1, 0, 7, ACK, 5, 1, kReqProgram, kMmProgram, kSid), &in));
  int32_t version = -1;
  ASSERT_EQ(get_peer_comm_version(peer, &version), 1);
  EXPECT_EQ(version, 1);
  // Decoding a known sender's packet also makes that peer the current caller.
  EXPECT_TRUE(same_peer_handle(get_current_caller_handle(), peer));
  // A version outside 1..2 never reaches the peer record.
  EXPECT_FALSE(decode(words({7, 0, 0, 7, 0, 2, 5, 1}) + address_words_v4(kReqProgram) + address_words_v4(kMmProgram) +
                          sid_words(kSid),
                      &in));
  ASSERT_EQ(get_peer_comm_version(peer, &version), 1);
  EXPECT_EQ(version, 1);
}

TEST_F(PacketTest, AServeRunHasNoReplyRecordAndAnAnswerNeverFillsTheArgumentRecord) {
  set_current_session_id(&kSid);
  // With this call waiting, the reply fits in every other respect, so the refusal comes from the
  // missing reply record. The decode fails outright here instead of yielding SKIP, and the payload
  // is not diverted into the argument record.
  push_waiting_call();
  int32_t request = 0;
  comm17_packet no_reply_record{{}, nullptr, &request};
  EXPECT_FALSE(decode(packet_words(2, 0, 7, REPLY_TRANSFER, 5, 0, kReqProgram, kMmProgram, kSid) + words({9}),
                      &no_reply_record));
  EXPECT_EQ(request, 0);

  // While an answer is awaited: only ACK / ACK_WITH_REPLY of the call's interface and function.
  session_engine_globals& g = engine_globals();
  // These globals narrow what the decoder accepts. The REPLY_TRANSFER below is refused although
  // its call still waits on the stack, and the ACK_WITH_REPLY for function 8 fails where the same
  // packet for function 7 delivers 9.
  g.expecting_answer = 1;
  g.answer_interface = kTestInterface;
  g.answer_function = 7;
  int32_t reply = 0;
  comm17_packet answer{{}, &reply, nullptr};
  EXPECT_FALSE(decode(packet_words(2, 0, 7, QUESTION, 5, 1, kReqProgram, kMmProgram, kSid) + words({9}), &answer));
  EXPECT_FALSE(decode(packet_words(2, 0, 8, ACK_WITH_REPLY, 5, 1, kReqProgram, kMmProgram, kSid) + words({9}), &answer));
  EXPECT_FALSE(decode(packet_words(2, 0, 7, REPLY_TRANSFER, 5, 1, kReqProgram, kMmProgram, kSid) + words({9}), &answer));
  EXPECT_EQ(reply, 0);
  EXPECT_TRUE(decode(packet_words(2, 0, 7, ACK_WITH_REPLY, 5, 1, kReqProgram, kMmProgram, kSid) + words({9}), &answer));
  EXPECT_EQ(reply, 9);
  // The flag lives in the engine's globals, not in the packet, and while it is set questions are
  // refused.
  g.expecting_answer = 0;
}

// Values without a name get a fallback text: 4 becomes UNDEFINED, and INTERNAL_ABORT shares the
// name for invalid tokens. Token names are padded with blanks to 18 characters, and the blanks are
// part of the comparison.
TEST_F(PacketTest, TransportStatusNames) {
  EXPECT_STREQ(transp_status_name(TRANSP_STATUS_OK), "TRANSP_STATUS_OK");
  EXPECT_STREQ(transp_status_name(TRANSP_STATUS_SVCERR), "TRANSP_STATUS_SVCERR");
  EXPECT_STREQ(transp_status_name(TRANSP_STATUS_INTERNAL), "TRANSP_STATUS_INTERNAL");
  EXPECT_STREQ(transp_status_name(4), "UNDEFINED");
  EXPECT_STREQ(session_token_name(NO_INPUT), "NO_INPUT          ");
  EXPECT_STREQ(session_token_name(INTERNAL_ABORT), "INVALID_TOKEN     ");
}

}  // namespace
