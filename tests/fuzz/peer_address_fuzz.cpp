// A name-server record turned into the host session's address (the record lookup, the
// hex-pair decoder and the address parser) and a connection-id text turned into an
// address, in both address modes.
//
// Byte 0: bit 0 picks IPv6 mode, the other bits a count for the hex-pair decoder. The
// rest up to the first LF is the record, TAB-separated "key=value" entries; after it
// comes the connection-id text. An address read either way, written as a connection-id
// text, must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connect/nms_search.h"
#include "platform/kit.h"
#include "platform/net_mode.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/transport/channel_state.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string id_text_of(const PeerChannelAddress& a, const char* host) {
  std::string hex;
  for (int32_t i = 0; i < mode_wire_netaddr_bytes(); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", a.netaddr[i]);
    hex += pair;
  }
  return std::string("host:") + host + ":address_version:" + std::to_string(a.address_version) +
         ":address_type:" + std::to_string(a.address_type) + ":rpcnum:" + std::to_string(a.rpcnum) +
         ":rpcversion:" + std::to_string(a.rpcversion) + ":netaddr:" + hex +
         ":netaddr_length:" + std::to_string(a.netaddr_length);
}

// The address written as a connection-id text reads back with the same fields.
void check_round_trip(const PeerChannelAddress& a) {
  const std::string text = id_text_of(a, "h");
  PeerChannelAddress* back = nullptr;
  char* host = nullptr;
  check(GetHostAddressByID(text.c_str(), &back, &host) == 1);
  check(std::strcmp(host, "h") == 0);
  check(back->address_version == a.address_version && back->address_type == a.address_type &&
        back->rpcnum == a.rpcnum && back->rpcversion == a.rpcversion && back->netaddr_length == a.netaddr_length);
  check(std::memcmp(back->netaddr, a.netaddr, static_cast<size_t>(mode_wire_netaddr_bytes())) == 0);
  getmem_free(back);
  getmem_free(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  set_ipv6_mode((data[0] & 1) != 0 ? kIpv6Mode : kIpv4OnlyMode);
  const int hex_count = data[0] >> 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t lf = rest.find('\n');
  const std::string_view record_text = rest.substr(0, lf);
  const std::string id_text(lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1));

  std::unique_ptr<nms_map, void (*)(nms_map*)> record(nms_map_new(4711), [](nms_map* m) { nms_map_free(&m); });
  size_t start = 0;
  while (start <= record_text.size()) {
    size_t end = record_text.find('\t', start);
    if (end == std::string_view::npos) end = record_text.size();
    const std::string entry(record_text.substr(start, end - start));
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) nms_map_set(record.get(), entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
    start = end + 1;
  }

  // The decoder is handed exactly the bytes it may write.
  const char* inetaddr = nms_map_get(record.get(), "_RPC_inetaddr");
  std::vector<uint8_t> bytes(static_cast<size_t>(hex_count));
  hex_pair_decode_cb(inetaddr != nullptr ? inetaddr : id_text.c_str(), hex_count, bytes.data());

  PeerChannelAddress* address = nullptr;
  if (parse_rpc_peer_address(&address, record.get(), nms_record_lookup, hex_pair_decode_cb)) {
    check(address->netaddr_length == mode_netaddr_length());
    check_round_trip(*address);
    getmem_free(address);
  }

  address = nullptr;
  char* host = nullptr;
  if (GetHostAddressByID(id_text.c_str(), &address, &host) == 1) {
    check(host != nullptr && std::strlen(host) < 280);
    if (std::strchr(host, ':') == nullptr) check_round_trip(*address);
    getmem_free(address);
    getmem_free(host);
  }
  return 0;
}
