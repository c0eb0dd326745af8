// The channel address of a program version (2 unless told) on 127.0.0.1, as the simulated peers and the
// fake network give their message modules and callback services.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/peer_types.h"

inline PeerChannelAddress loopback_channel_address(int32_t program, int32_t version = 2) {
  PeerChannelAddress a{};
  a.address_type = 1;
  a.rpcnum = program;
  a.rpcversion = version;
  a.netaddr[0] = 127;
  a.netaddr[3] = 1;
  a.netaddr_length = 4;
  return a;
}
