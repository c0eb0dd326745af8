// The peer database: one record per peer the session layer exchanges calls with, in 100
// slots named by peer_handle, and the current and last caller.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

constexpr int32_t kPeerSlots = 100;
constexpr int32_t kPeerNameUnits = 64;
constexpr peer_handle kNoPeer{-1, -1};

// Comm types.
constexpr int32_t kCommTypeNone = 0;
constexpr int32_t kCommTypeRpc = 1;
constexpr int32_t kCommTypePipes = 2;

// Peer types.
constexpr int32_t kPeerWithMsgModule = 1;
constexpr int32_t kPeerSkipsNegotiation = 2;
constexpr int32_t kPeerOldTransport = 4;
constexpr int32_t kPeerProdMode = 5;

// A channel to a peer: an ONC RPC client for comm type 1 (none until made), a pipe pair
// (descriptors, 0 for none) for comm type 2. Owned by the record that holds it.
struct peer_channel {
  CLIENT* client;
  int pipe_read;
  int pipe_write;
};

// Prod-mode flag (1 once the peer has been seen in prod mode) and the peer's prod port.
struct peer_compat_info {
  int32_t prod_flag;
  int32_t prod_port;
};

struct peer_record {
  int32_t in_use;
  char16_t name[kPeerNameUnits];
  int32_t comm_type;
  int32_t peer_type;
  int32_t comm_version;  // -1 unknown, 0 VER_1, 1 and 2 VER_2_0
  peer_compat_info compat_info;
  peer_channel out_channel;
  PeerChannelAddress out_request_address;
  peer_channel out_ack_channel;
  PeerChannelAddress mm_address;
  int32_t mm_address_set;
  peer_channel mm_channel;
  peer_handle handle;
  int32_t incarnation;  // 0 and 1: not yet known
};

inline bool same_peer_handle(const peer_handle& a, const peer_handle& b) {
  return a.array_index == b.array_index && a.auth_key == b.auth_key;
}

// 0 <= array_index < 100, the slot in use and its stored handle equal to the given one.
bool validate_peer_handle(peer_handle handle);
bool peer_handle_matches(peer_handle handle);
bool peer_slot_in_use(peer_handle handle);
bool peer_has_msg_module(peer_handle handle);
bool peer_skips_negotiation(peer_handle handle);
peer_handle make_peer_handle(int32_t slot);

// Accessors: true on success, false when the handle does not validate (nothing changes
// then).
bool set_peer_out_request_address(peer_handle handle, const PeerChannelAddress* address);
bool get_peer_out_request_address(peer_handle handle, PeerChannelAddress* address);
bool set_peer_out_ack_channel(peer_handle handle, const peer_channel* channel);
bool get_peer_out_ack_channel(peer_handle handle, peer_channel* channel);
bool set_peer_mm_address(peer_handle handle, const PeerChannelAddress* address);
bool get_peer_mm_address(peer_handle handle, PeerChannelAddress* address);
bool set_peer_mm_channel(peer_handle handle, const peer_channel* channel);
bool get_peer_mm_channel(peer_handle handle, peer_channel* channel);
bool get_peer_type(peer_handle handle, int32_t* type);
bool set_peer_type(peer_handle handle, int32_t type);
bool get_peer_compat_info(peer_handle handle, peer_compat_info* info);
bool set_peer_compat_info(peer_handle handle, const peer_compat_info* info);
bool get_peer_comm_type(peer_handle handle, int32_t* type);
bool get_peer_comm_version(peer_handle handle, int32_t* version);
bool set_peer_comm_version(peer_handle handle, int32_t version);
bool set_peer_mm_addr_initialized(peer_handle handle, int32_t value);
bool get_peer_mm_addr_initialized(peer_handle handle, int32_t* value);
bool get_peer_incarnation_number(peer_handle handle, int32_t* incarnation);
bool set_peer_incarnation_number(peer_handle handle, int32_t incarnation);
// The label the peer was added with (64 units including the terminator).
bool get_peer_name(peer_handle handle, char16_t name[kPeerNameUnits]);

// Adds a peer, or answers a live peer of the same message-module address (comm type 1,
// comm version not 0, peer type 1 or 2). True with the handle, else false with {-1, -1}.
bool add_peer_entry(const char* name, int32_t comm_type, int32_t comm_version, const PeerChannelAddress* mm_address,
                       int32_t peer_type, peer_handle* handle);
bool add_host_peer(const char* name, const PeerChannelAddress* address, peer_handle* handle);
// Releases the peer's channels and frees its slot; false when the handle does not validate.
bool invalidate_peer(peer_handle handle);
// Invalidates every peer and restarts the counters; true when every invalidation succeeded.
bool reset_all_peers();
// Frees the slots of dead peers, else evicts an idle peer of comm version 0, then 1;
// answers a free slot index or -1.
int32_t peerdb_garbage_collect();
// True alive, false not; a peer whose message module is gone or was restarted is invalidated.
bool check_peer_alive(peer_handle handle);
bool get_peer_by_mm_address(const PeerChannelAddress* address, peer_handle* handle);
// The first peer in use with this message-module address, without asking its module
// anything (no call, nothing invalidated). True found, false not (handle {-1, -1}).
bool find_peer_by_mm_address(const PeerChannelAddress* address, peer_handle* handle);
bool get_peer_by_req_address(const PeerChannelAddress* address, peer_handle* handle);
bool find_async_compat_peer(peer_handle* handle);
bool next_peer_in_use(int32_t slot, peer_handle* handle);
bool get_peer_out_channel(peer_handle handle, peer_channel* channel);
// Closes the peer's call connection (comm type 1), so that the next get_peer_out_channel
// connects anew: a call whose answer never came may still hold the old one at the peer.
// True on success, false when the handle does not validate.
bool release_peer_out_channel(peer_handle handle);
bool ensure_peer_comm_version(peer_handle handle);

// The peer of the packet being decoded ({0, 0} at start).
void set_current_caller_handle(peer_handle handle);
peer_handle get_current_caller_handle();
void clear_current_caller_handle();
// The peer of the host call being served (the top session stack entry): true and the
// handle, false when the stack is empty.
bool get_handle_to_last_caller(peer_handle* handle);
