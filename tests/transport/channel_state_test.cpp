// Channel addresses, the comm mode word, the peer address parser and the log texts.
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "platform/kit.h"
#include "platform/net_mode.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/transport/transport_state.h"

namespace {

using Record = std::map<std::string, std::string>;

// The parser passes its record as an untyped pointer, so callers must hand in a Record and nothing
// else. A missing key gives nullptr while a key with an empty value gives "", and the two lead to
// different results. The returned text belongs to the map entry and is valid only until that entry
// is changed or erased.
const char* lookup(const void* record, const char* key) {
  const auto* r = static_cast<const Record*>(record);
  auto found = r->find(key);
  return found == r->end() ? nullptr : found->second.c_str();
}

// Accepts both letter cases. Any other character gives -1, outside the range 0 to 15, so a caller
// can tell it from a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The count is in output bytes, so 2 * count characters are read: "0D" becomes 0 * 16 + 13 = 13.
// Text after those characters is not looked at. On failure the bytes before the bad pair have
// already been written to out.
bool decode_hex(const char* text, int count, uint8_t* out) {
  for (int i = 0; i < count; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// A complete IPv4 record as the name server sends it, without "_RPC_inetaddrlen".
Record ipv4_record() {
  // The address text has 24 digits, which is 12 bytes. The tests expect only the first 8 to be
  // taken in IPv4 mode, so the FFFFFFFF tail must not show up in a result.
  return {{"_RPC_Peer_address_version", "1"},
          {"_RPC_Peer_channel_address_type", "1"},
          {"_RPC_number", "1073741825"},
          {"_RPC_version", "2"},
          {"_RPC_inetaddr", "0200030D7F000001FFFFFFFF"}};
}

// Sets the process-wide address mode for one scope. The old mode is read in the initializer list,
// before the body changes it, and objects nested in one scope unwind in reverse order back to the
// first mode.
class AddressMode {
 public:
  explicit AddressMode(int32_t mode) : old_(get_ipv6_mode()) { set_ipv6_mode(mode); }
  ~AddressMode() { set_ipv6_mode(old_); }

 private:
  int32_t old_;
};

}  // namespace

TEST(PeerAddressParser, Ipv4RecordTakesEightBytes) {
  AddressMode mode(kIpv4OnlyMode);
  Record record = ipv4_record();
  PeerChannelAddress* address = nullptr;
  ASSERT_TRUE(parse_rpc_peer_address(&address, &record, lookup, decode_hex));
  EXPECT_EQ(address->address_version, 1);
  EXPECT_EQ(address->address_type, 1);
  EXPECT_EQ(address->rpcnum, 1073741825);
  EXPECT_EQ(address->rpcversion, 2);
  // Eight bytes are stored, yet the length says 4, so the length field does not tell how many
  // bytes of netaddr were filled.
  EXPECT_EQ(address->netaddr_length, 4) << "the length of every IPv4 address decoded from the wire";
  // The array is zero-filled past the eight listed values, so the comparison also fails if the FF
  // tail of the record reaches any later byte it covers.
  const uint8_t expected[kNetAddrBytes] = {0x02, 0x00, 0x03, 0x0D, 0x7F, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(address->netaddr, expected, kNetAddrBytes), 0);
  // The result is the caller's to release, with getmem_free.
  getmem_free(address);
}

// The host found through the name server is stored with the address of the record; its
// own packets carry the same address, which the sender lookup must find again, or the
// host is added a second time as an unknown peer.
TEST(PeerAddressParser, HostFromARecordIsFoundAgainByItsWireAddress) {
  AddressMode mode(kIpv4OnlyMode);
  Record record = ipv4_record();
  // The packet below carries version 0, so the record's version is changed from 1 to make both
  // addresses agree in every field.
  record["_RPC_Peer_address_version"] = "0";
  PeerChannelAddress* parsed = nullptr;
  ASSERT_TRUE(parse_rpc_peer_address(&parsed, &record, lookup, decode_hex));
  // Starts from an empty peer table, so the lookup at the end can find only the host added here.
  ASSERT_EQ(reset_all_peers(), 1);
  peer_handle host{};
  ASSERT_EQ(add_host_peer("Host", parsed, &host), 1);
  // Released before the lookup, which therefore has to work from the peer entry alone.
  getmem_free(parsed);

  // The same address as it travels in a packet, written by hand: version 0, type 1,
  // number, version 2, then 8 address bytes, one XDR unit each.
  std::vector<uint8_t> wire;
  // Appends one XDR unit, four bytes with the highest first: 258 goes out as 00 00 01 02.
  auto put = [&wire](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<uint8_t>(v >> shift));
  };
  put(0);
  put(1);
  put(1073741825);
  put(2);
  // Each address byte fills a whole unit, so the packet is 4 + 8 = 12 units, or 48 bytes.
  for (uint8_t byte : {0x02, 0x00, 0x03, 0x0D, 0x7F, 0x00, 0x00, 0x01}) put(byte);
  XDR xdrs;
  // The stream reads straight from the vector's memory, so wire must not grow or go away before
  // decoding is done.
  xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
  PeerChannelAddress sender{};
  ASSERT_TRUE(xdr_PeerChannelAddress(&xdrs, &sender));
  xdr_destroy(&xdrs);

  peer_handle found{};
  EXPECT_EQ(get_peer_by_mm_address(&sender, &found), 1);
  EXPECT_EQ(found.array_index, host.array_index);
  EXPECT_EQ(found.auth_key, host.auth_key);
  EXPECT_EQ(reset_all_peers(), 1);
}

// Each row changes a fresh copy of the valid IPv4 record, so a refusal comes from that row's
// change or mode alone.
TEST(PeerAddressParser, RefusesIncompleteBadOrOutOfRangeRecords) {
  struct Row {
    const char* what;
    int32_t mode;
    std::map<std::string, const char*> changes;  // nullptr removes the key
    bool ok;
  };
  // In IPv4 mode 8 bytes are decoded from 16 characters: a G in the 16th fails, a ZZ after them
  // does not matter. The number 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32
  // bits. The last row asks for 32 bytes, 64 characters, from a text of 24.
  const Row rows[] = {
      {"bad hex inside the first 16 characters", kIpv4OnlyMode, {{"_RPC_inetaddr", "0200030D7F00000G"}}, false},
      {"bad hex after them is not read", kIpv4OnlyMode, {{"_RPC_inetaddr", "0200030D7F000001ZZ"}}, true},
      {"address text shorter than 8 bytes", kIpv4OnlyMode, {{"_RPC_inetaddr", "0200030D7F"}}, false},
      {"no address", kIpv4OnlyMode, {{"_RPC_inetaddr", nullptr}}, false},
      {"no number", kIpv4OnlyMode, {{"_RPC_number", nullptr}}, false},
      {"no version", kIpv4OnlyMode, {{"_RPC_version", nullptr}}, false},
      {"no address type", kIpv4OnlyMode, {{"_RPC_Peer_channel_address_type", nullptr}}, false},
      {"no address version", kIpv4OnlyMode, {{"_RPC_Peer_address_version", nullptr}}, false},
      {"IPv4 length 4", kIpv4OnlyMode, {{"_RPC_inetaddrlen", "4"}}, true},
      {"IPv6 length in IPv4 mode", kIpv4OnlyMode, {{"_RPC_inetaddrlen", "16"}}, false},
      {"length 0 in IPv4 mode", kIpv4OnlyMode, {{"_RPC_inetaddrlen", "0"}}, false},
      {"length 32 in IPv4 mode", kIpv4OnlyMode, {{"_RPC_inetaddrlen", "32"}}, false},
      {"negative length", kIpv4OnlyMode, {{"_RPC_inetaddrlen", "-1"}}, false},
      {"number beyond 32 bits", kIpv4OnlyMode, {{"_RPC_number", "4294967297"}}, false},
      {"IPv6 record with length 16", kIpv6Mode,
       {{"_RPC_inetaddrlen", "16"}, {"_RPC_inetaddr", "00000000000000000000000000000001"}}, true},
      {"IPv6 record without length takes 16 bytes", kIpv6Mode,
       {{"_RPC_inetaddr", "00000000000000000000000000000001"}}, true},
      {"IPv4 length in IPv6 mode", kIpv6Mode, {{"_RPC_inetaddrlen", "4"}}, false},
      {"IPv6 record with length 40", kIpv6Mode, {{"_RPC_inetaddrlen", "40"}}, false},
      {"IPv6 length longer than the text", kIpv6Mode, {{"_RPC_inetaddrlen", "32"}}, false},
  };
  for (const Row& row : rows) {
    // Built anew for each row and undone at the end of the pass, so an IPv6 row does not affect
    // the next one.
    AddressMode mode(row.mode);
    Record record = ipv4_record();
    for (const auto& [key, value] : row.changes) {
      if (value == nullptr) {
        record.erase(key);
      } else {
        record[key] = value;
      }
    }
    PeerChannelAddress* address = nullptr;
    EXPECT_EQ(parse_rpc_peer_address(&address, &record, lookup, decode_hex), row.ok) << row.what;
    // The pointer starts null in each pass, so a refused record must not leave an address behind.
    EXPECT_EQ(address != nullptr, row.ok) << row.what;
    getmem_free(address);
  }
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "
// 1073741830xyz" gives 1073741830. An empty version is read as 0 and accepted, unlike a missing
// one, which is refused.
TEST(PeerAddressParser, NumbersAreReadAsAtoiReadsThem) {
  AddressMode mode(kIpv4OnlyMode);
  Record record = ipv4_record();
  record["_RPC_number"] = " 1073741830xyz";
  record["_RPC_version"] = "";
  record["_RPC_Peer_address_version"] = "-3";
  PeerChannelAddress* address = nullptr;
  ASSERT_TRUE(parse_rpc_peer_address(&address, &record, lookup, decode_hex));
  EXPECT_EQ(address->rpcnum, 1073741830);
  EXPECT_EQ(address->rpcversion, 0);
  EXPECT_EQ(address->address_version, -3);
  getmem_free(address);
  // The lookup callback dereferences the record without a check, so the parser has to turn a null
  // record away before calling it.
  EXPECT_FALSE(parse_rpc_peer_address(&address, nullptr, lookup, decode_hex));
  EXPECT_FALSE(parse_rpc_peer_address(nullptr, &record, lookup, decode_hex));
}

TEST(LogTexts, NamesAndTheirFallbacks) {
  // The position in each array is the numeric code, so the order matters. Codes 8 and -1 lie just
  // outside the range and give a text that contains the number.
  const char* statuses[] = {"SUCCESS",          "COM_SES_APPL_ERR", "COM_SES_PROTO_ERR",   "COM_SES_TRANSP_ERR",
                            "COM_SES_ADDR_ERR", "COM_SES_PROC_ERR", "COM_SES_TIMEOUT_ERR", "COM_SES_UNKNOWN_ERR"};
  const char* reasons[] = {"SM_REASON_NULL",     "SM_REJECT_DEADLOCK", "SM_ABORT_ERROR",  "SM_ABORT_NO_PROC",
                           "SM_ABORT_PROC_DIED", "SM_ABORT_USER_REQ",  "SM_CANCEL_PROTO", "SM_REJECT_PROTO"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_STREQ(com_ses_status_name(i), statuses[i]);
    EXPECT_STREQ(sm_reason_name(i), reasons[i]);
  }
  EXPECT_STREQ(com_ses_status_name(8), "Invalid status 8");
  EXPECT_STREQ(com_ses_status_name(-1), "Invalid status -1");
  EXPECT_STREQ(sm_reason_name(-1), "Invalid reason -1");
  EXPECT_STREQ(sm_reason_name(8), "Invalid reason 8");
  EXPECT_STREQ(session_id_text(Session_Id{7, 4242, -5, 999999}), "7.4242.-5.999999");
}

// One address is changed step by step, so each expectation depends on the fields set before it. A
// zeroed address has type 0 and counts as uninitialized.
TEST(LogTexts, ChannelAddressText) {
  PeerChannelAddress address{};
  EXPECT_STREQ(channel_address_text(address), "UNINITIALIZED");
  address.address_type = 1;
  address.rpcnum = 1073741824;
  address.rpcversion = 2;
  address.netaddr_length = 4;
  const uint8_t v4[] = {127, 0, 0, 1};
  std::memcpy(address.netaddr, v4, 4);
  EXPECT_STREQ(channel_address_text(address), "127.0.0.1:1073741824.2");
  // The length picks the format: 4 prints dotted IPv4, 16 prints IPv6. The bytes are cleared first
  // because the 127 and 1 left from the IPv4 case would otherwise appear in the text.
  address.netaddr_length = 16;
  std::memset(address.netaddr, 0, sizeof address.netaddr);
  address.netaddr[15] = 1;
  EXPECT_STREQ(channel_address_text(address), "::1:1073741824.2");
  // For types other than 1 the number and address still stored here do not appear in the text.
  address.address_type = 2;
  EXPECT_STREQ(channel_address_text(address), "ANONPIPES");
  address.address_type = 9;
  EXPECT_STREQ(channel_address_text(address), "UNKNOWN TYPE");
}

TEST(MessageModuleHost, LocalNameUpToTheFirstDotOrLoopback) {
  struct Row {
    const char* local;
    const char* host;
  };
  // A name of 31 characters is kept and one of 32 is replaced by the loopback address. In the
  // fifth row the part before the dot has 35 characters, so cutting at the dot does not save it.
  const Row rows[] = {
      {"vm", "vm"},
      {"build7.example.com", "build7"},
      {"a234567890123456789012345678901", "a234567890123456789012345678901"},
      {"a2345678901234567890123456789012", "127.0.0.1"},
      {"a2345678901234567890123456789012345.example", "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  AddressMode mode(kIpv4OnlyMode);
  char host[64];
  for (const Row& row : rows) {
    msg_module_host_name(row.local, host, sizeof host);
    EXPECT_STREQ(host, row.host) << row.local;
  }
  // The fallback follows the address mode: a 40-character name gives ::1 here, not 127.0.0.1.
  AddressMode v6(kIpv6Mode);
  msg_module_host_name(std::string(40, 'h').c_str(), host, sizeof host);
  EXPECT_STREQ(host, "::1");
}

TEST(TransportState, ResetClearsAddressesAndRestoresCommMode) {
  PeerChannelAddress address{1, 1, 1073741824, 2, {127, 0, 0, 1}, 4};
  EXPECT_EQ(set_msg_module_address("mm", &address), 1);
  EXPECT_EQ(register_cback_service_address("cb", &address), 1);
  set_host_address(&address);
  EXPECT_TRUE(host_address_stored());
  PeerChannelAddress copy{};
  get_msg_module_address(&copy);
  EXPECT_EQ(copy.rpcnum, 1073741824);
  EXPECT_EQ(get_comm_mode(), 1);
  EXPECT_TRUE(msg_module_mode_on());
  // Moves the mode away from 1, so that reading 1 after the reset shows it was restored and not
  // merely left alone.
  set_comm_mode(3);
  EXPECT_FALSE(msg_module_mode_on());

  EXPECT_EQ(reset_transport_state(), 1);
  // The copy still holds 1073741824 from the earlier read, so the getter must overwrite it with
  // the cleared address for this check to pass.
  get_msg_module_address(&copy);
  EXPECT_EQ(copy.rpcnum, 0);
  get_cback_service_address(&copy);
  EXPECT_EQ(copy.address_type, 0);
  EXPECT_FALSE(host_address_stored());
  EXPECT_EQ(get_comm_mode(), 1);
}

// What belongs to the process and not to one connection outlives the reset: the
// reserved-port cursor, the connect deadline and the module liveness setting.
TEST(TransportState, ResetKeepsTheProcessWideMembers) {
  // These values are shared by the whole process, so they are saved here and put back at the end
  // for the tests that run later.
  const int16_t cursor = next_reserved_port();
  const time_value deadline = connect_deadline();
  const int32_t alive = get_check_msg_module_alive();
  set_next_reserved_port(700);
  set_connect_deadline(time_value{12345, 6});
  set_check_msg_module_alive(1);

  EXPECT_EQ(reset_transport_state(), 1);
  EXPECT_EQ(next_reserved_port(), 700);
  EXPECT_EQ(connect_deadline().seconds, 12345);
  EXPECT_EQ(connect_deadline().microseconds, 6);
  EXPECT_EQ(get_check_msg_module_alive(), 1);

  // The checks above are EXPECT, which continues after a failure, so the old values are put back
  // even then.
  set_next_reserved_port(cursor);
  set_connect_deadline(deadline);
  set_check_msg_module_alive(alive);
}
