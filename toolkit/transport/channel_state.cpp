/*
 * Keeps the addresses, the mode words and the one message-module client that several layers share,
 * all in g_transport.channels, and builds a peer address from a name-server record. The client is
 * made on first demand from the stored module address and the local host name, then reused until
 * it breaks or is dropped. The module address must therefore be set before the first request for
 * the channel, because a later change does not touch an existing client.
 */
#include "toolkit/transport/channel_state.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/host_lookup.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "platform/net_mode.h"
#include "toolkit/transport/rpc_client.h"
#include "toolkit/transport/transport_state.h"

namespace {

constexpr size_t kMaxLocalHostName = 31;

// atoi's reading (leading blanks, a sign, decimal digits; none gives 0), refusing values
// outside int32 instead of overflowing.
bool read_int32(const char* text, int32_t* out) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    value = value * 10 + (*text++ - '0');
    // Stops long digit strings before they overflow, yet lets 2147483648 through, since with a
    // minus sign it is INT32_MIN; the range test below refuses it when positive.
    if (value > static_cast<long long>(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// False for an absent key or a value outside int32; a text without digits succeeds with 0.
bool read_key(const void* record, peer_record_lookup_fn lookup, const char* key, int32_t* out) {
  const char* text = lookup(record, key);
  return text != nullptr && read_int32(text, out);
}

}  // namespace

// The label is ignored, and a null address leaves the stored one as it was while the result is
// still 1.
int set_msg_module_address(const char*, const PeerChannelAddress* address) {
  if (address != nullptr) g_transport.channels.msg_module_address = *address;
  return 1;
}

void get_msg_module_address(PeerChannelAddress* out) {
  if (out != nullptr) *out = g_transport.channels.msg_module_address;
}

int register_cback_service_address(const char*, const PeerChannelAddress* address) {
  if (address != nullptr) g_transport.channels.cback_service_address = *address;
  return 1;
}

void get_cback_service_address(PeerChannelAddress* out) {
  if (out != nullptr) *out = g_transport.channels.cback_service_address;
}

void set_host_address(const PeerChannelAddress* address) {
  if (address == nullptr) return;
  g_transport.channels.host_address = *address;
  g_transport.channels.host_address_stored = true;
}

// Only the flag is cleared; the address bytes stay until the next set_host_address.
void clear_host_address() { g_transport.channels.host_address_stored = false; }
bool host_address_stored() { return g_transport.channels.host_address_stored; }

void msg_module_host_name(const char* local_host_name, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  const char* name = local_host_name != nullptr ? local_host_name : "";
  // Without a dot this is the whole length: "alpha.example" and "alpha" both give 5. A null name
  // or one starting with a dot gives 0 and takes the loopback address.
  size_t len = std::strcspn(name, ".");
  if (len == 0 || len > kMaxLocalHostName) {
    // A name this system cannot hold still has a way to the local message module.
    std::snprintf(out, size, "%s", ipv4_mode() ? "127.0.0.1" : "::1");
    return;
  }
  std::snprintf(out, size, "%.*s", static_cast<int>(len), name);
}

int get_msg_module_channel(CLIENT** client) {
  channel_addresses_state& channels = g_transport.channels;
  // A connection an end signal shut down (or one that failed) carries no further call:
  // the clean-up's calls to the module take a new one.
  if (channels.msg_module_client != nullptr && rpc_client_broken(channels.msg_module_client)) {
    comm_log_printf("get_msg_module_channel", "the connection to the message module is broken; a new one is made");
    destroy_rpc_client(channels.msg_module_client);
    channels.msg_module_client = nullptr;
  }
  if (channels.msg_module_client == nullptr) {
    char local[256] = {};
    tk_get_hostname(local, sizeof local);
    // Large enough for either result of msg_module_host_name: a name of at most 31 characters or a
    // loopback address.
    char host[64];
    msg_module_host_name(local, host, sizeof host);
    channels.msg_module_client = rpc_client_create(host, static_cast<uint32_t>(channels.msg_module_address.rpcnum),
                                                   static_cast<uint32_t>(channels.msg_module_address.rpcversion));
  }
  // Written before the failure test, so a caller that gets -1 holds nullptr and not an old client.
  if (client != nullptr) *client = channels.msg_module_client;
  if (channels.msg_module_client == nullptr) {
    comm_log_error("get_msg_module_channel", "unable to connect to the message module\n");
    return -1;
  }
  return 0;
}

void drop_msg_module_channel() {
  destroy_rpc_client(g_transport.channels.msg_module_client);
  // The null is what makes the next request connect again; without it the destroyed client would
  // be handed out.
  g_transport.channels.msg_module_client = nullptr;
}

int32_t get_comm_mode() { return g_transport.channels.comm_mode; }
void set_comm_mode(int32_t mode) { g_transport.channels.comm_mode = mode; }
bool msg_module_mode_on() { return g_transport.channels.comm_mode == 1 || g_transport.channels.comm_mode == 2; }
int32_t reset_comm_mode() {
  g_transport.channels.comm_mode = 1;
  return 1;
}
void set_check_msg_module_alive(int32_t value) { g_transport.channels.check_msg_module_alive = value; }
int32_t get_check_msg_module_alive() { return g_transport.channels.check_msg_module_alive; }

// Fills a fresh address step by step, with ok carrying the first failure past the remaining steps.
// The caller's pointer is written only on full success; on failure it keeps its old value and the
// allocation is freed here.
bool parse_rpc_peer_address(PeerChannelAddress** out, const void* record, peer_record_lookup_fn lookup,
                            peer_hex_decode_fn decode) {
  if (out == nullptr || record == nullptr || lookup == nullptr || decode == nullptr) return false;
  auto* address = static_cast<PeerChannelAddress*>(getmem(sizeof(PeerChannelAddress)));
  if (address == nullptr) return false;
  // These four keys are required, and the chain stops at the first one that is missing or out of
  // range.
  bool ok = read_key(record, lookup, "_RPC_Peer_address_version", &address->address_version) &&
            read_key(record, lookup, "_RPC_Peer_channel_address_type", &address->address_type) &&
            read_key(record, lookup, "_RPC_number", &address->rpcnum) &&
            read_key(record, lookup, "_RPC_version", &address->rpcversion);
  if (ok) {
    // The length is the one every address decoded from the wire in this address mode
    // has (4 in IPv4 mode, 16 in IPv6 mode): addresses match only when their lengths
    // are equal, so the host found here must carry the length of its own packets. An
    // absent length is that length; a present one must be it.
    const int32_t mode_length = ipv4_mode() ? 4 : 16;
    address->netaddr_length = mode_length;
    // Presence is asked separately because read_key answers false both for an absent key and for a
    // bad value, and only the absent one is acceptable here.
    if (lookup(record, "_RPC_inetaddrlen") != nullptr) {
      ok = read_key(record, lookup, "_RPC_inetaddrlen", &address->netaddr_length) &&
           address->netaddr_length == mode_length;
    }
  }
  if (ok) {
    const char* text = lookup(record, "_RPC_inetaddr");
    // The count of bytes to decode, which in IPv4 mode differs from the recorded length of 4. The
    // text thus needs at least 16 hexadecimal characters in IPv4 mode and 32 in IPv6 mode;
    // characters beyond that are ignored.
    const int length = ipv4_mode() ? 8 : address->netaddr_length;
    uint8_t bytes[kNetAddrBytes] = {};
    // The bounds on length come before the decode because it writes that many bytes into the fixed
    // buffer.
    ok = text != nullptr && length > 0 && length <= kNetAddrBytes &&
         std::strlen(text) >= static_cast<size_t>(2 * length) && decode(text, length, bytes);
    if (ok) {
      // Clears the bytes after the decoded ones, whatever the allocation held.
      std::memset(address->netaddr, 0, sizeof address->netaddr);
      std::memcpy(address->netaddr, bytes, static_cast<size_t>(length));
    }
  }
  if (!ok) {
    getmem_free(address);
    return false;
  }
  *out = address;
  return true;
}

