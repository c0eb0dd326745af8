// Address and identity types that travel in every session message and transport packet.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

constexpr int kNetAddrBytes = 32;
// The RPC program number an address holds while no number is assigned to it yet (the
// communication-layer start then takes a fresh transient one).
constexpr int32_t kRpcNumberUnassigned = 322;

struct PeerChannelAddress {
  int32_t address_version;
  int32_t address_type;       // 0 none, 1 sockets, 2 anonymous pipes
  int32_t rpcnum;
  int32_t rpcversion;
  uint8_t netaddr[kNetAddrBytes];
  int32_t netaddr_length;     // 4 (IPv4) or 16 (IPv6)
};

struct Session_Id {
  int32_t serial;
  int32_t process_id;
  int32_t host_number;
  uint32_t microseconds;
};

// XDR of the two types (1 success, 0 failure). An address codes its version and type and,
// for type 1 (sockets) only, its RPC number (XDR long), RPC version and the network
// address as 8 (IPv4 mode) or 16 (IPv6 mode) XDR chars; other types than 0, 1 and 2 fail.
bool_t xdr_PeerChannelAddress(XDR* xdrs, PeerChannelAddress* address);
bool_t xdr_Session_Id(XDR* xdrs, Session_Id* id);
