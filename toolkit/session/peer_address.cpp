/*
 * Converts peer addresses and session ids to and from XDR, compares addresses, and builds them
 * from raw bytes, a host name or this host's own address. The address mode decides how many bytes
 * travel and which length a decoded address gets. Building by name resolves the host first and
 * then uses the same builder as raw bytes, so both give the same layout.
 */
#include "toolkit/session/peer_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "platform/net_mode.h"
#include "toolkit/transport/loopback.h"

int32_t mode_netaddr_length() { return ipv4_mode() ? 4 : 16; }

// In IPv4 mode 8 bytes travel although 4 count as the address; make_sunrpc_add leaves the other 4
// zero.
int32_t mode_wire_netaddr_bytes() { return ipv4_mode() ? 8 : 16; }

bool peer_channel_address_match(const PeerChannelAddress* a, const PeerChannelAddress* b) {
  if (a->address_version != b->address_version || a->address_type != b->address_type || a->rpcnum != b->rpcnum ||
      a->rpcversion != b->rpcversion || a->netaddr_length != b->netaddr_length) {
    return false;
  }
  // The lengths are already known to be equal, so checking one covers both before it becomes the
  // memcmp size.
  if (a->netaddr_length < 0 || a->netaddr_length > kNetAddrBytes) return false;
  if (std::memcmp(a->netaddr, b->netaddr, static_cast<size_t>(a->netaddr_length)) != 0) {
    comm_log_printf("peer_channel_address_match", "memcmp failed");
    return false;
  }
  return true;
}

// One routine serves both directions. For the none and pipes types only the version and the type
// travel, and decoding leaves the other fields as they were.
bool_t xdr_PeerChannelAddress(XDR* xdrs, PeerChannelAddress* address) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!xdr_int(xdrs, &address->address_version)) return FALSE;
  enum_t type = address->address_type;
  if (!xdr_enum(xdrs, &type)) return FALSE;
  if (type == kAddressTypeNone || type == kAddressTypePipes) {
    address->address_type = type;
    return TRUE;
  }
  if (type != kAddressTypeSockets) return FALSE;
  address->address_type = type;
  // The RPC number travels as an XDR long; code it from a real long.
  long rpcnum = address->rpcnum;
  if (!xdr_long(xdrs, &rpcnum)) return FALSE;
  if (!xdr_int(xdrs, &address->rpcversion)) return FALSE;
  const int32_t wire_bytes = mode_wire_netaddr_bytes();
  if (xdrs->x_op == XDR_DECODE) {
    // The library reads the 4 bytes as unsigned; keep the low 32 bits as the number.
    if (rpcnum < INT32_MIN || rpcnum > static_cast<long>(UINT32_MAX)) return FALSE;
    // A number above INT32_MAX wraps to a negative one: 4294967295 is stored as -1.
    address->rpcnum = static_cast<int32_t>(static_cast<uint32_t>(rpcnum));
    std::memset(address->netaddr, 0, sizeof address->netaddr);
    // The length does not travel but follows from the local mode. Both ends must therefore use the
    // same mode, or they would disagree on how many bytes follow.
    address->netaddr_length = mode_netaddr_length();
  }
  // One XDR char (a 4-byte unit) per byte.
  for (int32_t i = 0; i < wire_bytes; ++i) {
    char byte = static_cast<char>(address->netaddr[i]);
    if (!xdr_char(xdrs, &byte)) return FALSE;
    address->netaddr[i] = static_cast<uint8_t>(byte);
  }
  return TRUE;
}

bool_t xdr_Session_Id(XDR* xdrs, Session_Id* id) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  return xdr_int(xdrs, &id->serial) && xdr_int(xdrs, &id->process_id) && xdr_int(xdrs, &id->host_number) &&
         xdr_u_int(xdrs, &id->microseconds);
}

// The length is written only on success, so callers set it to 0 beforehand.
bool lookup_host_address(const char* host, uint8_t bytes[16], int32_t* length) {
  sockaddr_storage address{};
  socklen_t address_length = 0;
  if (!tk_gethostbyname(host, &address, &address_length)) return false;
  if (address.ss_family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    *length = 4;
    return true;
  }
  if (address.ss_family == AF_INET6) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
    *length = 16;
    return true;
  }
  return false;
}

void make_sunrpc_add(PeerChannelAddress* address, int32_t rpc_number, const uint8_t* bytes, int32_t length) {
  uint8_t local[16] = {};
  // When bytes is null the length passed in is ignored and replaced by that of the local address.
  if (bytes == nullptr && is_loopback_forced()) {
    // While sockets are restricted to the loopback address our listeners bind only there,
    // so that is the address of this host that peers must be told; the host name may
    // resolve to another one (127.0.1.1 on a default Debian host).
    if (ipv4_mode()) {
      const in_addr loopback{htonl(INADDR_LOOPBACK)};
      std::memcpy(local, &loopback, 4);
      length = 4;
    } else {
      std::memcpy(local, &in6addr_loopback, 16);
      length = 16;
    }
    bytes = local;
  } else if (bytes == nullptr) {
    char name[256] = {};
    length = 0;
    if (tk_get_hostname(name, sizeof name)) {
      // Cuts the name at its first dot, so "alpha.example" is looked up as "alpha".
      name[std::strcspn(name, ".")] = '\0';
      if (!lookup_host_address(name, local, &length)) length = 0;
    }
    bytes = local;
  }
  if (length < 0) length = 0;
  // The copy below writes into a field of kNetAddrBytes, so a longer length is cut to fit.
  if (length > kNetAddrBytes) length = kNetAddrBytes;
  if (length == 0) {
    // Only the type changes here; the other fields keep their old contents and must not be read
    // for this type.
    address->address_type = kAddressTypeNone;
    return;
  }
  address->address_version = 0;
  address->address_type = kAddressTypeSockets;
  address->rpcnum = rpc_number;
  address->rpcversion = 2;
  // Clears the whole field first, so that no bytes of an earlier, longer address go out on the
  // wire.
  std::memset(address->netaddr, 0, sizeof address->netaddr);
  std::memcpy(address->netaddr, bytes, static_cast<size_t>(length));
  address->netaddr_length = length;
}

bool make_sunrpc_add_byname(PeerChannelAddress* address, int32_t rpc_number, const char* host) {
  uint8_t bytes[16] = {};
  int32_t length = 0;
  // Fails before touching the address, so the caller's old one survives a failed lookup.
  if (!lookup_host_address(host, bytes, &length)) return false;
  make_sunrpc_add(address, rpc_number, bytes, length);
  return true;
}
