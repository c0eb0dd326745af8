// Process-wide pieces of the communication layer: this process's own addresses and host
// name, the comm-layer-initialised flag and the prod of a prod-mode peer. The layer's
// start and stop are in comm_layer_start.h.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

struct own_address_pair {
  PeerChannelAddress callback_service;
  PeerChannelAddress msg_module;
};

// The own address pair, copied from the transport's channel addresses (this process's
// callback service and message module) on the first use that finds both known; until
// then it is empty.
const own_address_pair& get_own_addresses();
// Drops the copy so that the next get_own_addresses reads the addresses again.
void forget_own_addresses();

int32_t comm_layer_initialized();
void set_comm_layer_initialized(int32_t value);
// Clears the flag; answers 1.
int32_t comm_layer_mark_uninitialized();

// The host name's part before the first "."; empty when the lookup failed or the name
// has 255 characters or more. Looked up once and kept (the text stays valid for the
// process's life).
const char* local_host_name();
constexpr int kLocalHostNameMax = 254;
// The rule above applied to a given name (null gives ""); out gets "" when the part does
// not fit in out_size bytes with its terminator.
void host_part_of_name(const char* name, char* out, int out_size);

// prod_peer results.
constexpr int32_t kProdDone = 0;
constexpr int32_t kProdSendFailed = 2;
constexpr int32_t kProdNoCompatInfo = 7;

// Wakes a prod-mode peer: the first call only marks the peer as prodded; later calls
// connect to its prod port and send one XDR int 0. A failed connect or send invalidates
// the peer.
int32_t prod_peer(peer_handle peer);
