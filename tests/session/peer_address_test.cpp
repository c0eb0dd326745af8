/*
 * Checks how peer addresses and session ids are read from and written to XDR, and how addresses
 * are compared, built and parsed from text. Two fixed wire images serve both directions: decode
 * turns one into a record, and encode must give the same bytes back. The IP mode is shared state
 * outside the records and sets how wide a network address is, so a test that needs IPv6 sets it
 * before its first codec or parser call. Log text is part of the checked behaviour, because it
 * tells which of several refusals took place.
 */
#include "toolkit/session/peer_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kit.h"
#include "platform/net_mode.h"
#include "tests/session/fake_ops.h"
#include "tests/session/fakes.h"

namespace {

using PeerAddress = SessionLayerTest;
using Bytes = std::vector<uint8_t>;

// Type 1 address in IPv4 mode: version 0, type 1, rpcnum 0x40000002 (XDR long), rpcversion 2,
// then 8 network-address bytes 7F 00 00 01 AA BB CC DD, each an XDR char (a sign-extended int).
const Bytes kIpv4Wire = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x40, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0xFF, 0xFF, 0xFF, 0xAA, 0xFF, 0xFF, 0xFF, 0xBB, 0xFF, 0xFF, 0xFF, 0xCC, 0xFF, 0xFF, 0xFF, 0xDD,
};

// Type 1 address in IPv6 mode: version 3, type 1, rpcnum 0x20000001, rpcversion 1, then the
// 16 bytes of fe80::1.
const Bytes kIpv6Wire = {
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};

// Decodes; answers the routine's result and the bytes it consumed.
bool decode(const Bytes& wire, PeerChannelAddress* out, unsigned* used) {
  // The memory stream wants a non-const pointer, so it works on a copy and the shared wire
  // constants stay untouched. The stream is as long as the copy, which lets a shortened input fail
  // at its real end.
  Bytes copy = wire;
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
  const bool ok = xdr_PeerChannelAddress(&xdrs, out);
  *used = xdr_getpos(&xdrs);
  // The position has to be read before this call, since a destroyed stream may no longer be used.
  xdr_destroy(&xdrs);
  return ok;
}

// Encodes into a scratch buffer and hands back just the bytes written. The output is replaced even
// when the routine refuses the record, so callers must test the result before they look at the
// bytes.
bool encode(PeerChannelAddress* in, Bytes* wire) {
  // 128 bytes leave room for the longest form used here, the 80 bytes of an IPv6 address.
  Bytes buffer(128);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(buffer.data()), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool ok = xdr_PeerChannelAddress(&xdrs, in);
  // The stream position is the encoded length, so this cuts off the unused tail and lets callers
  // compare whole vectors.
  buffer.resize(xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  *wire = buffer;
  return ok;
}

// Four header words take 16 bytes and each of the 8 address bytes travels as a 4-byte XDR char: 16
// + 8 * 4 = 48.
TEST_F(PeerAddress, Ipv4AddressTakesFortyEightBytes) {
  PeerChannelAddress a{};
  // The field starts out dirty, so the comparison over all its bytes below passes only if decoding
  // zeroes what lies behind the 8 received bytes.
  std::memset(a.netaddr, 0x5A, sizeof a.netaddr);
  unsigned used = 0;
  ASSERT_TRUE(decode(kIpv4Wire, &a, &used));
  EXPECT_EQ(used, 48u);
  EXPECT_EQ(a.address_version, 0);
  EXPECT_EQ(a.address_type, 1);
  EXPECT_EQ(a.rpcnum, 0x40000002);
  EXPECT_EQ(a.rpcversion, 2);
  // The length is not on the wire; decoding fills it in. It is 4 although 8 bytes travel, because
  // only the first four count as the host address in a comparison.
  EXPECT_EQ(a.netaddr_length, 4);
  const uint8_t expected[kNetAddrBytes] = {0x7F, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};  // rest zeroed
  EXPECT_EQ(std::memcmp(a.netaddr, expected, sizeof expected), 0);

  Bytes wire;
  ASSERT_TRUE(encode(&a, &wire));
  EXPECT_EQ(wire, kIpv4Wire);

  unsigned short_used = 0;
  // With 47 bytes the last XDR char has three of its four bytes, so the routine must fail instead
  // of accepting a partial address.
  const Bytes truncated(kIpv4Wire.begin(), kIpv4Wire.end() - 1);
  EXPECT_FALSE(decode(truncated, &a, &short_used));
}

// The same four header words are followed by 16 address bytes of 4 wire bytes each: 16 + 16 * 4 =
// 80.
TEST_F(PeerAddress, Ipv6AddressTakesEightyBytes) {
  // Has to come before the decoding, which would otherwise run in the IPv4 mode that the other
  // tests count on.
  set_ipv6_mode(kIpv6Mode);
  PeerChannelAddress a{};
  unsigned used = 0;
  ASSERT_TRUE(decode(kIpv6Wire, &a, &used));
  EXPECT_EQ(used, 80u);
  EXPECT_EQ(a.address_version, 3);
  EXPECT_EQ(a.rpcnum, 0x20000001);
  // Here all the bytes that travel also count, unlike the IPv4 form with 8 sent and 4 counted.
  EXPECT_EQ(a.netaddr_length, 16);
  EXPECT_EQ(a.netaddr[0], 0xFE);
  EXPECT_EQ(a.netaddr[1], 0x80);
  EXPECT_EQ(a.netaddr[15], 0x01);
  Bytes wire;
  ASSERT_TRUE(encode(&a, &wire));
  EXPECT_EQ(wire, kIpv6Wire);
}

// Types 0 and 2 end right after the version and type words, so 8 bytes are used up. Type 3 is
// refused in both directions.
TEST_F(PeerAddress, AddressTypesWithoutBodyAndUnknownTypes) {
  const Bytes none = {0, 0, 0, 7, 0, 0, 0, 0};
  const Bytes pipes = {0, 0, 0, 7, 0, 0, 0, 2};
  const Bytes type3 = {0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  PeerChannelAddress a{};
  unsigned used = 0;
  ASSERT_TRUE(decode(none, &a, &used));
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(a.address_type, 0);
  ASSERT_TRUE(decode(pipes, &a, &used));
  EXPECT_EQ(used, 8u);
  EXPECT_EQ(a.address_type, 2);
  EXPECT_FALSE(decode(type3, &a, &used));

  // The refusal comes from the type alone, as all other fields are zero.
  PeerChannelAddress bad{};
  bad.address_type = 3;
  Bytes wire;
  EXPECT_FALSE(encode(&bad, &wire));
}

// As a signed 32-bit value this number is negative, so a slip in widening or sign handling between
// the field and the XDR word would show up here.
TEST_F(PeerAddress, RpcNumberWithTheHighBitKeepsItsValue) {
  PeerChannelAddress a = test_address(static_cast<int32_t>(0x80000001u));
  Bytes wire;
  ASSERT_TRUE(encode(&a, &wire));
  ASSERT_EQ(wire.size(), 48u);
  // Version fills bytes 0 to 3 and type bytes 4 to 7, which puts the RPC number at bytes 8 to 11,
  // high byte first.
  EXPECT_EQ(Bytes(wire.begin() + 8, wire.begin() + 12), (Bytes{0x80, 0x00, 0x00, 0x01}));
  PeerChannelAddress back{};
  unsigned used = 0;
  ASSERT_TRUE(decode(wire, &back, &used));
  EXPECT_EQ(back.rpcnum, static_cast<int32_t>(0x80000001u));
  EXPECT_EQ(back.rpcversion, 1);
}

// Four 4-byte words make 16 bytes. 0x3039 is 12345 and 0xFFFFFFFE is -2 in a signed field, while
// the last word is unsigned and must stay 0x80000000.
TEST_F(PeerAddress, SessionIdTakesSixteenBytes) {
  Bytes wire = {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x30, 0x39, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00};
  Session_Id id{};
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), 16, XDR_DECODE);
  ASSERT_TRUE(xdr_Session_Id(&xdrs, &id));
  EXPECT_EQ(xdr_getpos(&xdrs), 16u);
  xdr_destroy(&xdrs);
  EXPECT_EQ(id.serial, 4);
  EXPECT_EQ(id.process_id, 12345);
  EXPECT_EQ(id.host_number, -2);
  EXPECT_EQ(id.microseconds, 0x80000000u);
  // The same bytes in a stream one byte shorter: the fourth word is incomplete, so the whole id is
  // refused.
  xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), 15, XDR_DECODE);
  EXPECT_FALSE(xdr_Session_Id(&xdrs, &id));
  xdr_destroy(&xdrs);
}

TEST_F(PeerAddress, MatchingComparesOnlyTheStoredLength) {
  PeerChannelAddress a = test_address(0x40000002);
  PeerChannelAddress b = a;
  // Changes indexes 4 to 7, which lie behind the stored length of 4 and so must not affect the
  // match.
  for (int i = 4; i < 8; ++i) b.netaddr[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_TRUE(peer_channel_address_match(&a, &b)) << "bytes 5-8 do not count for IPv4";

  // Index 1 is inside the compared four bytes. The log line proves that the comparison got as far
  // as the address bytes.
  b = a;
  b.netaddr[1] = 1;
  EXPECT_FALSE(peer_channel_address_match(&a, &b));
  EXPECT_TRUE(log_contains("memcmp failed"));

  // Without this the message of the previous mismatch would still be there and break the check
  // that no byte comparison was reported.
  clear_captured_log();
  b = a;
  b.rpcversion = 9;
  EXPECT_FALSE(peer_channel_address_match(&a, &b));
  EXPECT_FALSE(log_contains("memcmp failed"));

  // A length beyond the 32-byte field is never compared (or matched).
  a.netaddr_length = b.netaddr_length = 64;
  // With the version restored the two records are identical again, so the length is the one reason
  // left to refuse them.
  b.rpcversion = a.rpcversion;
  EXPECT_FALSE(peer_channel_address_match(&a, &b));
  a.netaddr_length = b.netaddr_length = -1;
  EXPECT_FALSE(peer_channel_address_match(&a, &b));
}

TEST_F(PeerAddress, BuildingRpcAddresses) {
  // Longer than the 32-byte field on purpose, for the length limit further down; the bytes after
  // the first four are zero.
  const uint8_t bytes[40] = {10, 1, 2, 3};
  PeerChannelAddress a{};
  // Filling the record with a pattern shows that the builder sets each checked field itself, the
  // zero padding included.
  std::memset(&a, 0x77, sizeof a);
  make_sunrpc_add(&a, 0x40000003, bytes, 4);
  EXPECT_EQ(a.address_version, 0);
  EXPECT_EQ(a.address_type, 1);
  EXPECT_EQ(a.rpcnum, 0x40000003);
  EXPECT_EQ(a.rpcversion, 2);
  EXPECT_EQ(a.netaddr_length, 4);
  EXPECT_EQ(a.netaddr[0], 10);
  EXPECT_EQ(a.netaddr[3], 3);
  EXPECT_EQ(a.netaddr[4], 0) << "zero-padded";

  // Asking for 40 bytes stores 32, so a caller's length cannot run past the field.
  make_sunrpc_add(&a, 1, bytes, 40);
  EXPECT_EQ(a.netaddr_length, 32) << "never more than the field holds";

  // A length of zero makes the address typeless but keeps the old number, so the type must be
  // looked at before the other fields are used.
  PeerChannelAddress none = test_address(5);
  make_sunrpc_add(&none, 1, bytes, 0);
  EXPECT_EQ(none.address_type, 0);
  EXPECT_EQ(none.rpcnum, 5) << "only the type changes";

  PeerChannelAddress local{};
  ASSERT_TRUE(make_sunrpc_add_byname(&local, 0x40000004, "localhost"));
  EXPECT_EQ(local.netaddr_length, 4);
  EXPECT_EQ(local.netaddr[0], 127);
  // An empty or null host name is answered with false, so callers need no check of their own
  // before the call.
  EXPECT_FALSE(make_sunrpc_add_byname(&local, 1, ""));
  EXPECT_FALSE(make_sunrpc_add_byname(&local, 1, nullptr));
}

// One row of the id-text table. The log pointer also picks the branch: null leads to the checks of
// a parsed address, anything else to the checks of a refusal.
struct IdCase {
  const char* what;
  bool ipv6;
  std::string text;
  const char* log;  // expected log text on failure, or nullptr for success
};

// The good rows all describe the same address, so one set of expectations serves them; 1073741826
// is 0x40000002. IPv4 rows need 16 hex characters, which is 8 bytes, together with a length of 4,
// and the IPv6 row needs 32 characters with a length of 16.
TEST_F(PeerAddress, ConnectionIdText) {
  // One character more than the longest field the parser takes.
  const std::string long_host(280, 'h');
  const IdCase cases[] = {
      {"IPv4", false,
       "host:myhost:address_version:0:address_type:1:rpcnum:1073741826:rpcversion:2:netaddr:7F000001AABBCCDD:"
       "netaddr_length:4",
       nullptr},
      {"keys in any order, lower-case hex", false,
       "netaddr_length:4:rpcversion:2:netaddr:7f000001aabbccdd:host:myhost:rpcnum:1073741826:address_type:1:"
       "address_version:0",
       nullptr},
      {"line end and blanks after the last number", false,
       "host:myhost:address_version:0:address_type:1:rpcnum:1073741826:rpcversion:2 :netaddr:7F000001AABBCCDD:"
       "netaddr_length:4\r\n",
       nullptr},
      {"IPv6", true,
       "host:myhost:address_version:0:address_type:1:rpcnum:1073741826:rpcversion:2:"
       "netaddr:7F000001AABBCCDD0000000000000001:netaddr_length:16",
       nullptr},
      {"15 hex characters", false,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F000001AABBCCD:netaddr_length:4",
       "Wrong net address"},
      {"17 hex characters", false,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F000001AABBCCDD0:netaddr_length:4",
       "Wrong net address"},
      {"bad hex digit", false,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F00G001AABBCCDD:netaddr_length:4",
       "Wrong net address"},
      {"IPv6 length in IPv4 mode", false,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F000001AABBCCDD:netaddr_length:16",
       "Wrong net address"},
      {"IPv4 length in IPv6 mode", true,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F000001:netaddr_length:4",
       "Wrong net address"},
      {"length beyond the field in IPv6 mode", true,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:" + std::string(80, '0') +
           ":netaddr_length:40",
       "Wrong net address"},
      {"missing key", false, "host:h:address_version:0:address_type:1:rpcversion:2:netaddr:7F000001AABBCCDD:netaddr_length:4",
       "Wrong ascii id format"},
      {"number that is not a number", false,
       "host:h:address_version:0:address_type:1:rpcnum:1:rpcversion:x2:netaddr:7F000001AABBCCDD:netaddr_length:4",
       "Wrong ascii id format"},
      {"field longer than 279 characters", false,
       "host:" + long_host + ":address_version:0:address_type:1:rpcnum:1:rpcversion:2:netaddr:7F000001AABBCCDD:"
       "netaddr_length:4",
       "Wrong ascii id format"},
      {"white space before the end of a number", false,
       "host:h:address_version:0:address_type:1:rpcnum:1 2:rpcversion:2:netaddr:7F000001AABBCCDD:netaddr_length:4",
       "Wrong ascii id format"},
      {"only white space", false,
       "host:h:address_version:0:address_type:1:rpcnum: \n:rpcversion:2:netaddr:7F000001AABBCCDD:netaddr_length:4",
       "Wrong ascii id format"},
      {"empty text", false, "", "Wrong ascii id format"},
  };
  for (const IdCase& c : cases) {
    // Set for each row, because the mode would otherwise carry over from an IPv6 row to the IPv4
    // row after it.
    set_ipv6_mode(c.ipv6 ? kIpv6Mode : kIpv4OnlyMode);
    // Many rows expect the same message, so text left by an earlier row could make a silent
    // failure pass.
    clear_captured_log();
    PeerChannelAddress* address = nullptr;
    char* host = nullptr;
    const int32_t result = GetHostAddressByID(c.text.c_str(), &address, &host);
    if (c.log != nullptr) {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_EQ(address, nullptr) << c.what;
      EXPECT_EQ(host, nullptr) << c.what;
      EXPECT_TRUE(log_contains(std::string("GetHostAddressByID: ") + c.log)) << c.what;
      continue;
    }
    ASSERT_EQ(result, 1) << c.what;
    EXPECT_STREQ(host, "myhost") << c.what;
    EXPECT_EQ(address->address_version, 0);
    EXPECT_EQ(address->address_type, 1);
    EXPECT_EQ(address->rpcnum, 1073741826);
    EXPECT_EQ(address->rpcversion, 2);
    EXPECT_EQ(address->netaddr_length, c.ipv6 ? 16 : 4);
    const uint8_t head[8] = {0x7F, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(std::memcmp(address->netaddr, head, 8), 0) << c.what;
    // The IPv6 text ends in 01, which lands in byte 15; in the IPv4 rows that byte is padding and
    // must be zero.
    EXPECT_EQ(address->netaddr[15], c.ipv6 ? 1 : 0) << c.what;
    // On success both results belong to the caller and go back through the toolkit's own release
    // call.
    getmem_free(address);
    getmem_free(host);
  }
}

}  // namespace
