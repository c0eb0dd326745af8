// Peer channel addresses and session ids on the wire, address matching, building RPC peer
// addresses, and the connection ID text that names a host session address.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "toolkit/vocabulary/peer_types.h"

constexpr int32_t kAddressTypeNone = 0;
constexpr int32_t kAddressTypeSockets = 1;
constexpr int32_t kAddressTypePipes = 2;

// The address length the current address mode expects: 4 in IPv4 mode, else 16.
int32_t mode_netaddr_length();
// Bytes of netaddr on the wire and in the connection ID text: 8 in IPv4 mode, else 16.
int32_t mode_wire_netaddr_bytes();

// Versions, type, RPC number and version and lengths equal, and the first netaddr_length
// bytes equal. A length outside the 32-byte field never matches.
bool peer_channel_address_match(const PeerChannelAddress* a, const PeerChannelAddress* b);

// Builds a sockets address for the RPC number (version 2) from the given bytes (at most
// 32), or from the local host's address when bytes is null: while the loopback
// restriction is on that is the loopback address of the address mode (where our listeners
// bind), else the address the local host name resolves to. A length of 0 (or no local
// address) leaves an address of type 0.
void make_sunrpc_add(PeerChannelAddress* address, int32_t rpc_number, const uint8_t* bytes, int32_t length);
// The same with the address bytes of a named host; false when it cannot be resolved.
bool make_sunrpc_add_byname(PeerChannelAddress* address, int32_t rpc_number, const char* host);
// Address bytes of a host by the address mode (4 for IPv4, 16 for IPv6); false when none.
bool lookup_host_address(const char* host, uint8_t bytes[16], int32_t* length);

// Parses a connection ID text
// "host:%s:address_version:%d:address_type:%d:rpcnum:%ld:rpcversion:%d:netaddr:%s:netaddr_length:%d"
// (keys in any order). 1 with a new address and a new copy of the host name, both from
// getmem (the caller releases them with getmem_free); else 0 and nothing allocated.
int32_t GetHostAddressByID(const char* text, PeerChannelAddress** address, char** host);
