/*
 * Checks the agent envelope codec in both directions: envelopes built in code must encode to exact
 * fixture bytes, and those bytes must decode to the same fields. The refusal tests patch or cut a
 * valid fixture at fixed offsets, so they depend on its layout staying as it is. Further tests
 * cover inputs that end the reading early yet succeed, and the statuses the writer returns for
 * unusable streams. The port message that travels in the reply's body is tested on its own at the
 * end.
 */
#include "connect/bootstrap/envelope.h"

#include <gtest/gtest.h>

#include "agent_wire_fixtures.h"

namespace {

// A failed encoding is recorded as a test failure but does not stop the caller, which then gets
// whatever bytes holds.
std::vector<uint8_t> encode(const agent_envelope& envelope) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(encode_envelope(envelope, bytes), E_OK);
  return bytes;
}

// The envelope that must encode to nms_request_fixture(). Its id has different high and low
// halves, so swapped halves would show up.
agent_envelope request_envelope() {
  agent_envelope e;
  e.session_value = 7;
  e.envelope_id = 0x0000000100000002ull;
  e.header_data = make_session_header(kMsgKindRequest, kMsgGetNMSPortRequest);
  return e;
}

// An envelope with one peer, written by hand: session value 0, ids 0, class 2, type 3,
// name flag 1 (type code 0x11, name "ab"), flag 1, source peer {1, 2, "n", "x/yz", one
// entry "k"="v", data 0xEE}, no destination, no header data.
std::vector<uint8_t> peer_fixture() {
  // The peer's 40 bytes are 4 + 2 + 2 for the fixed values, 5 for the name, 8 for the path, 4 for
  // the entry count, 5 + 5 for key and value, and 5 for the data. They start at offset 134, after
  // the length field at 130. An absent peer or header data is written as the length FFFFFFFF.
  return hex_bytes(
      "000000C0 |"                  // total 192 = 170 block + 0 + 12 + (2 + 8)
      "000000AE |"                  // header length 174 = 170 + 4
      "00000000 | 0000 | 00000000 00000000 | 00000000 00000000 |" +
      kZero48 + "|" + kZero48 + "|"
      "02 | 03 | 01 | 01 |"
      "00000028 |"                  // source peer: 40 bytes follow
      "00000000 | 0001 | 0002 | 00000001 6E | 00000004 782F797A |"
      "00000001 | 00000001 6B | 00000001 76 |"
      "00000001 EE |"
      "FFFFFFFF |"                  // no destination
      "FFFFFFFF |"                  // no header data
      "00000011 | 00000002 6162 |"  // type code and name
      "00000000");
}

}  // namespace

TEST(AgentEnvelope, NameServiceRequestIsByteExact) {
  const std::vector<uint8_t> fixture = nms_request_fixture();
  // The size is checked first because other tests patch this fixture by offset.
  ASSERT_EQ(fixture.size(), 158u);
  EXPECT_EQ(encode(request_envelope()), fixture);

  agent_envelope read;
  ASSERT_EQ(decode_envelope(fixture.data(), fixture.size(), read), E_OK);
  EXPECT_EQ(read.session_value, 7);
  EXPECT_EQ(read.envelope_id, 0x0000000100000002ull);
  EXPECT_FALSE(read.source.has_value());
  EXPECT_FALSE(read.destination.has_value());
  EXPECT_TRUE(read.body.empty());
  session_msg_header header;
  ASSERT_EQ(read_session_header(read, header), E_OK);
  EXPECT_EQ(header.kind, kMsgKindRequest);
  EXPECT_EQ(header.message_id, 4736);
}

TEST(AgentEnvelope, PortReplyIsByteExact) {
  const std::vector<uint8_t> fixture = nms_port_reply_fixture();
  // Four bytes more than the request's 158: the port number is the whole body.
  ASSERT_EQ(fixture.size(), 162u);
  agent_envelope reply;
  reply.session_value = 9;
  reply.envelope_id = 0x77;
  // The reply carries the envelope id of the request it answers, the same value that
  // request_envelope() uses.
  reply.reply_to_id = 0x0000000100000002ull;
  reply.header_data = make_session_header(kMsgKindFinalReply, kMsgNMSPort);
  memory_output body;
  ASSERT_EQ((SvcMsgNMSPortT{1239}).write(&body), E_OK);
  reply.body = body.bytes();
  EXPECT_EQ(encode(reply), fixture);

  agent_envelope read;
  ASSERT_EQ(decode_envelope(fixture.data(), fixture.size(), read), E_OK);
  EXPECT_EQ(read.reply_to_id, 0x0000000100000002ull);
  msg_reader in(read.body.data(), read.body.size());
  SvcMsgNMSPortT port;
  ASSERT_EQ(port.read(&in), E_OK);
  EXPECT_EQ(port.port, 1239);
}

TEST(AgentEnvelope, PeerTypeNameAndAbsentHeaderDataAreByteExact) {
  agent_envelope e;
  e.msg_class = 2;
  e.type = 3;
  e.name_flag = 1;
  e.flag = 1;
  e.source = agent_peer{1, 2, "n", "x/yz", "", {{"k", "v"}}, {0xEE}};
  e.type_code = 0x11;
  e.type_name = "ab";
  const std::vector<uint8_t> fixture = peer_fixture();
  EXPECT_EQ(encode(e), fixture);

  agent_envelope read;
  ASSERT_EQ(decode_envelope(fixture.data(), fixture.size(), read), E_OK);
  ASSERT_TRUE(read.source.has_value());
  EXPECT_EQ(read.source->first_value, 1);
  EXPECT_EQ(read.source->second_value, 2);
  EXPECT_EQ(read.source->name, "n");
  EXPECT_EQ(read.source->path, "x/yz");
  // The peer was built with an empty short_name; the reader fills it from the path, so "x/yz"
  // gives "yz".
  EXPECT_EQ(read.source->short_name, "yz");
  EXPECT_EQ(read.source->entries, (std::vector<agent_peer_entry>{{"k", "v"}}));
  EXPECT_EQ(read.source->data, std::vector<uint8_t>{0xEE});
  EXPECT_FALSE(read.destination.has_value());
  EXPECT_FALSE(read.header_data.has_value());
  EXPECT_EQ(read.type_code, 0x11);
  EXPECT_EQ(read.type_name, "ab");
  session_msg_header header;
  // Without header data there is no session header to read, although the envelope itself decoded
  // well.
  EXPECT_EQ(read_session_header(read, header), E_IO_FAILURE);
}

TEST(AgentEnvelope, IdsAndValuesRoundTripAtTheirLimits) {
  agent_envelope e;
  e.session_value = -2;
  // Ids with the top bit set show that they are carried as full unsigned 64-bit values.
  e.envelope_id = 0xFFFFFFFFFFFFFFFEull;
  e.reply_to_id = 0x8000000000000000ull;
  e.more_ids = {1, 2, 3, 4, 5, 0xFFFFFFFFFFFFFFFFull};
  // A peer whose texts, entries and data are all empty is still present after decoding, unlike one
  // that was never set.
  e.destination = agent_peer{-1, 32767, "", "", "", {}, {}};
  // Three bytes that form no session header: the envelope carries header data as plain bytes and
  // does not interpret it.
  e.header_data = std::vector<uint8_t>{1, 2, 3};
  e.body = std::vector<uint8_t>(300, 0x5A);
  const std::vector<uint8_t> bytes = encode(e);
  // The total length counts every byte after itself.
  ASSERT_GE(bytes.size(), 4u);
  // The length is big-endian and leaves out its own four bytes; the 158-byte request, for example,
  // states 154, or 0x9A.
  EXPECT_EQ(static_cast<size_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]), bytes.size() - 4);
  agent_envelope read;
  ASSERT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_OK);
  EXPECT_EQ(read.session_value, -2);
  EXPECT_EQ(read.envelope_id, e.envelope_id);
  EXPECT_EQ(read.reply_to_id, e.reply_to_id);
  EXPECT_EQ(read.more_ids, e.more_ids);
  ASSERT_TRUE(read.destination.has_value());
  EXPECT_EQ(read.destination->first_value, -1);
  EXPECT_EQ(read.destination->second_value, 32767);
  EXPECT_EQ(read.header_data, e.header_data);
  EXPECT_EQ(read.body, e.body);
}

// Every way the reader must refuse bytes: each case patches the request fixture.
TEST(AgentEnvelope, ReaderRefusesBadLengthsAndShortBytes) {
  struct patch {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Each length claims more than is there or is out of range. The total 0x9B is 155 where 154
  // bytes follow, the source peer claims 4096 bytes where 24 remain, the header data 255 where 16
  // remain, and the body 8 where 4 remain.
  const patch cases[] = {
      {"negative total length", 0, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"total length beyond the cap", 0, {0x00, 0x10, 0x00, 0x01}},
      {"total length of the largest int32", 0, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"total length beyond the bytes", 0, {0x00, 0x00, 0x00, 0x9B}},
      {"source peer beyond the bytes", 130, {0x00, 0x00, 0x10, 0x00}},
      {"header data beyond the bytes", 138, {0x00, 0x00, 0x00, 0xFF}},
      {"body beyond the bytes", 150, {0x00, 0x00, 0x00, 0x08}},
  };
  for (const patch& c : cases) {
    // Every case starts from a new copy, so just one field is wrong at a time.
    std::vector<uint8_t> bytes = nms_request_fixture();
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    agent_envelope read;
    EXPECT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_IO_FAILURE) << c.what;
  }

  // Cut anywhere: short total field, short header, short body, missing trailer.
  const std::vector<uint8_t> whole = nms_request_fixture();
  // The loop stops before the full size, which is valid. Even a cut of the last byte must fail,
  // since the total length still claims 154 bytes.
  for (size_t size = 0; size < whole.size(); ++size) {
    agent_envelope read;
    EXPECT_EQ(decode_envelope(whole.data(), size, read), E_IO_FAILURE) << "cut at " << size;
  }
  EXPECT_EQ(read_envelope(nullptr, *std::make_unique<agent_envelope>()), E_INVALID_ARG);
}

// The header-length field is read but its value is not used: whatever it says, the
// fields after it are read in order.
TEST(AgentEnvelope, HeaderLengthFieldDoesNotSteerTheReader) {
  // As a signed number the first value is negative, the second is 256 and so longer than the whole
  // message, and the third is zero.
  const std::vector<uint8_t> values[] = {{0x80, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x00, 0x00}};
  for (const std::vector<uint8_t>& value : values) {
    std::vector<uint8_t> bytes = nms_request_fixture();
    // Offset 4 is right after the total length, where the header length begins.
    std::copy(value.begin(), value.end(), bytes.begin() + 4);
    agent_envelope read;
    ASSERT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_OK) << int(value[0]) << " " << int(value[2]);
    EXPECT_EQ(read.envelope_id, 0x0000000100000002ull);
    session_msg_header header;
    ASSERT_EQ(read_session_header(read, header), E_OK);
    EXPECT_EQ(header.message_id, 4736);
  }
}

TEST(AgentEnvelope, ReaderRefusesPeerCountsAndStringsBeyondThePeer) {
  struct patch {
    const char* what;
    size_t offset;  // inside the peer fixture
    std::vector<uint8_t> bytes;
  };
  // Offsets in peer_fixture(): the peer field length at 130, the peer's name length at
  // 142, its entry count at 155, its data length at 169.
  const patch cases[] = {
      {"peer name length negative", 142, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"peer name runs past the peer", 142, {0x00, 0x00, 0x00, 0x40}},
      {"entry count huge", 155, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"entry count negative", 155, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"peer data length negative", 169, {0x80, 0x00, 0x00, 0x00}},
      {"peer data beyond the peer", 169, {0x00, 0x00, 0x00, 0x02}},
      {"peer length beyond the envelope", 130, {0x00, 0x00, 0x01, 0x00}},
  };
  for (const patch& c : cases) {
    std::vector<uint8_t> bytes = peer_fixture();
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    agent_envelope read;
    EXPECT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_IO_FAILURE) << c.what;
  }
}

TEST(AgentEnvelope, PeerLengthZeroAndUnknownNameFlagEndTheReadingEarly) {
  // A source peer length of 0 stops the reading: no header data, no body.
  std::vector<uint8_t> bytes = nms_request_fixture();
  // Zero differs from the FFFFFFFF of an absent peer: after an absent peer the reading goes on,
  // while zero ends it and still gives E_OK with the fields read so far.
  bytes[130] = bytes[131] = bytes[132] = bytes[133] = 0;
  agent_envelope read;
  ASSERT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_OK);
  EXPECT_EQ(read.envelope_id, 0x0000000100000002ull);
  EXPECT_FALSE(read.header_data.has_value());
  session_msg_header header;
  EXPECT_EQ(read_session_header(read, header), E_IO_FAILURE);

  // Name flag 2: the reading ends after the header data, even with nothing after it.
  bytes = nms_request_fixture();
  // Offset 128 is the name flag, after the class at 126 and the type at 127.
  bytes[128] = 2;
  // Keeps everything up to the end of the header data, whose 8 bytes fill offsets 142 to 149. The
  // total length is then 150 - 4 = 146, which fits in its last byte.
  bytes.resize(150);
  bytes[3] = 146;  // total length without body and trailer
  ASSERT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_OK);
  ASSERT_EQ(read_session_header(read, header), E_OK);
  EXPECT_EQ(header.message_id, 4736);

  // A header data length of 0 or less is no header data.
  bytes = nms_request_fixture();
  // The length becomes 0x80000000, which is negative as a signed number.
  bytes[138] = 0x80;
  bytes[139] = bytes[140] = bytes[141] = 0;
  // The 8 header bytes are removed because a length below zero has no bytes after it; the body
  // length must follow directly. The message is 150 bytes again, so the total is 146.
  bytes.erase(bytes.begin() + 142, bytes.begin() + 150);
  bytes[3] = 146;
  ASSERT_EQ(decode_envelope(bytes.data(), bytes.size(), read), E_OK);
  // The same object still held header data from the decoding before, so this also shows that
  // decoding clears old values.
  EXPECT_FALSE(read.header_data.has_value());
}

TEST(AgentEnvelope, WriterReportsTheStreamState) {
  const agent_envelope e = request_envelope();
  EXPECT_EQ(write_envelope(nullptr, e), E_INVALID_ARG);

  memory_output closed;
  closed.close();
  EXPECT_EQ(write_envelope(&closed, e), E_STREAM_CLOSED);

  memory_output bad;
  bad.mark_bad();
  EXPECT_EQ(write_envelope(&bad, e), E_BAD_STREAM_STATE);

  // The stream takes at most 100 bytes and the envelope needs 158. It must be left empty, not
  // holding the first part of an envelope.
  memory_output small(100);
  EXPECT_EQ(write_envelope(&small, e), E_NO_MEMORY);
  EXPECT_TRUE(small.bytes().empty());

  // An output whose writes all fail shows that the stream's own status is passed on to the caller.
  struct failing_output : msg_output {
    platform_status write_bytes(const uint8_t*, size_t) override { return E_IO_FAILURE; }
  } failing;
  EXPECT_EQ(write_envelope(&failing, e), E_IO_FAILURE);

  memory_output fine;
  ASSERT_EQ(write_envelope(&fine, e), E_OK);
  EXPECT_EQ(fine.bytes(), nms_request_fixture());

  agent_envelope huge = e;
  // The body alone has the maximum size, so the fields around it push the envelope over the limit.
  huge.body.assign(static_cast<size_t>(kAgentEnvelopeMaxBytes), 0);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(encode_envelope(huge, bytes), E_INVALID_ARG);
}

TEST(AgentEnvelope, PortMessageStatuses) {
  SvcMsgNMSPortT port;
  EXPECT_EQ(port.port, -1);
  EXPECT_EQ(port.read(nullptr), E_INVALID_ARG);
  EXPECT_EQ(port.write(nullptr), E_INVALID_ARG);
  const uint8_t three[3] = {0, 0, 4};
  msg_reader short_body(three, sizeof three);
  // The port needs four bytes and only three are there. The failed read must leave the port at its
  // initial -1.
  EXPECT_EQ(port.read(&short_body), E_IO_FAILURE);
  EXPECT_EQ(port.port, -1);
  memory_output closed;
  closed.close();
  // The port message reports a closed stream as E_IO_FAILURE, whereas write_envelope returns
  // E_STREAM_CLOSED for the same state.
  EXPECT_EQ(port.write(&closed), E_IO_FAILURE);

  SvcMsgGetNMSPortT request;
  memory_output out;
  EXPECT_EQ(request.write(&out), E_OK);
  // The port request has no fields, so writing it succeeds with no bytes, in line with the empty
  // body of the decoded request envelope.
  EXPECT_TRUE(out.bytes().empty());
}
