/*
 * Keeps the known peers in a fixed array of slots within the global session state and gives
 * callers handles, each a slot index plus a key, instead of pointers. Accessors check the handle
 * against the slot first, so a handle to a freed peer fails instead of reaching the slot's next
 * owner. Adding a peer may reuse a live record, take a free slot or run the collector, which
 * probes message modules and frees dead peers. RPC clients are made on first use and kept in the
 * record. Liveness checks can free a record, so a caller must validate its handle again after one.
 */
#include "toolkit/session/peer_db.h"
#include "toolkit/vocabulary/session_texts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/clock.h"
#include "platform/kit_diag.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/session/time_values.h"
#include "toolkit/session/session_state.h"

namespace {


// The pointer leads into the shared array. After a call that may invalidate the peer, the same
// memory may be zeroed or hold another peer.
peer_record* record_of(peer_handle handle) {
  return validate_peer_handle(handle) ? &g_session.peers.records[handle.array_index] : nullptr;
}


// UTF-8 label to UTF-16, at most units - 1 units and a terminator; a cut never splits a
// surrogate pair, and a malformed sequence becomes U+FFFD.
void label_to_wide(const char* in, char16_t* out, size_t units) {
  // The caller must pass at least one unit, since the terminator is written in every case.
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in != nullptr ? in : "");
  while (*p != 0) {
    char32_t c = *p++;
    // The lead byte tells how many bytes follow: 0xE2 announces 2.
    int follow = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0x80 && c < 0xC0) c = 0xFFFD;
    // Strips the length bits from the lead byte. For E2 82 AC the mask 0x0F leaves 2, and the two
    // following bytes bring it to 0x20AC.
    if (follow > 0) c &= (0x3F >> follow);
    for (; follow > 0; --follow) {
      // The terminating zero fails this test too, so a cut-off sequence cannot run past the end.
      // The offending byte is not consumed and is decoded on its own next.
      if ((*p & 0xC0) != 0x80) {
        c = 0xFFFD;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    const size_t need = c >= 0x10000 ? 2 : 1;
    // Stops before a character that does not fit whole, with one unit kept for the terminator.
    if (n + need > units - 1) break;
    if (need == 2) {
      // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
  }
  out[n] = u'\0';
}

// Accessor bodies: copy one field out of / into a record whose handle validates.
template <typename T>
bool read_field(peer_handle handle, T peer_record::*field, T* out) {
  // On failure the output is left untouched, so callers must look at the result before using it.
  const peer_record* r = record_of(handle);
  if (r == nullptr || out == nullptr) return false;
  *out = r->*field;
  return true;
}

template <typename T>
bool write_field(peer_handle handle, T peer_record::*field, const T& value) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  r->*field = value;
  return true;
}

void release_rpc_channel(peer_channel& channel) {
  session_destroy_client(channel.client);
  // With the pointer cleared, the next user makes a new client and this one is not destroyed
  // twice. Copies of the channel handed out earlier still hold the old pointer and must not be
  // used.
  channel.client = nullptr;
}

// Zeroing clears in_use, which makes handles to the slot fail. Clients and descriptors must be
// released before, because their values are lost here.
void free_slot(int32_t slot) { std::memset(&g_session.peers.records[slot], 0, sizeof(peer_record)); }

// Invalidation that logs a failure with the slot, as the collector and the reset do.
bool invalidate_logged(int32_t slot) {
  if (invalidate_peer(g_session.peers.records[slot].handle)) return true;
  comm_log_printf("peerdb", "error invalidating peer at entry %d\n", slot);
  return false;
}

// Lookup shared by the message-module and request address scans.
template <typename Accept>
bool find_peer_by(const PeerChannelAddress* address, PeerChannelAddress peer_record::*field, peer_handle* handle,
                     Accept accept) {
  if (handle != nullptr) *handle = kNoPeer;
  if (address == nullptr) return false;
  for (int32_t slot = 0; slot < kPeerSlots; ++slot) {
    peer_record& r = g_session.peers.records[slot];
    // The in_use test comes first because the zeroed address of a free slot would match an
    // all-zero address.
    if (r.in_use != 1 || !peer_channel_address_match(&(r.*field), address)) continue;
    // The accept step may free the record it is given; the scan then goes on with the next slot.
    if (!accept(r)) continue;
    if (handle != nullptr) *handle = r.handle;
    return true;
  }
  return false;
}

}  // namespace

bool validate_peer_handle(peer_handle handle) {
  if (handle.array_index < 0 || handle.array_index >= kPeerSlots) return false;
  const peer_record& r = g_session.peers.records[handle.array_index];
  return (r.in_use == 1 && same_peer_handle(r.handle, handle));
}

// Compares the handle alone, without in_use, so callers that need a live record must also ask
// peer_slot_in_use.
bool peer_handle_matches(peer_handle handle) {
  return handle.array_index >= 0 && handle.array_index < kPeerSlots &&
         same_peer_handle(g_session.peers.records[handle.array_index].handle, handle);
}

bool peer_slot_in_use(peer_handle handle) {
  return handle.array_index >= 0 && handle.array_index < kPeerSlots && g_session.peers.records[handle.array_index].in_use == 1;
}

bool peer_has_msg_module(peer_handle handle) {
  const peer_record* r = record_of(handle);
  return r != nullptr && (r->peer_type == kPeerWithMsgModule || r->peer_type == kPeerSkipsNegotiation);
}

bool peer_skips_negotiation(peer_handle handle) {
  const peer_record* r = record_of(handle);
  return r != nullptr && r->peer_type == kPeerSkipsNegotiation && r->comm_version >= 2;
}

peer_handle make_peer_handle(int32_t slot) {
  // Numbering starts at the process id and grows by one for each handle. If slot 3 had key 500 and
  // is filled again, its new key is a later one, so the old handle no longer fits.
  if (g_session.peers.key_counter == 0) g_session.peers.key_counter = static_cast<int32_t>(getpid());
  const peer_handle handle{slot, g_session.peers.key_counter++};
  if (slot >= 0 && slot < kPeerSlots) g_session.peers.records[slot].handle = handle;
  return handle;
}

bool set_peer_out_request_address(peer_handle handle, const PeerChannelAddress* address) {
  peer_record* r = record_of(handle);
  if (r == nullptr || address == nullptr) return false;
  // An unchanged address keeps the open connection; a changed one drops it below, so that requests
  // do not go on to the old address.
  if (peer_channel_address_match(&r->out_request_address, address)) return true;
  r->out_request_address = *address;
  r->out_request_address.address_type = kAddressTypeSockets;
  // The next get_peer_out_channel connects to the new address.
  if (r->comm_type == kCommTypeRpc) release_rpc_channel(r->out_channel);
  return true;
}

bool get_peer_out_request_address(peer_handle handle, PeerChannelAddress* address) {
  return read_field(handle, &peer_record::out_request_address, address);
}

// invalidate_peer releases the out and message-module channels but not this one, so a client
// stored here is not destroyed with the record.
bool set_peer_out_ack_channel(peer_handle handle, const peer_channel* channel) {
  return channel != nullptr ? write_field(handle, &peer_record::out_ack_channel, *channel) : false;
}

bool get_peer_out_ack_channel(peer_handle handle, peer_channel* channel) {
  return read_field(handle, &peer_record::out_ack_channel, channel);
}

bool set_peer_mm_address(peer_handle handle, const PeerChannelAddress* address) {
  peer_record* r = record_of(handle);
  if (r == nullptr || address == nullptr) return false;
  r->mm_address = *address;
  r->mm_address.address_type = kAddressTypeSockets;
  return true;
}

bool get_peer_mm_address(peer_handle handle, PeerChannelAddress* address) {
  return read_field(handle, &peer_record::mm_address, address);
}

// The record takes over the client in the channel, as invalidate_peer destroys it later. A client
// already stored is overwritten without being released.
bool set_peer_mm_channel(peer_handle handle, const peer_channel* channel) {
  return channel != nullptr ? write_field(handle, &peer_record::mm_channel, *channel) : false;
}

bool get_peer_mm_channel(peer_handle handle, peer_channel* channel) {
  return read_field(handle, &peer_record::mm_channel, channel);
}

bool get_peer_type(peer_handle handle, int32_t* type) {
  return read_field(handle, &peer_record::peer_type, type);
}

bool set_peer_type(peer_handle handle, int32_t type) {
  return write_field(handle, &peer_record::peer_type, type);
}

bool get_peer_compat_info(peer_handle handle, peer_compat_info* info) {
  return read_field(handle, &peer_record::compat_info, info);
}

bool set_peer_compat_info(peer_handle handle, const peer_compat_info* info) {
  return info != nullptr ? write_field(handle, &peer_record::compat_info, *info) : false;
}

bool get_peer_comm_type(peer_handle handle, int32_t* type) {
  return read_field(handle, &peer_record::comm_type, type);
}

bool get_peer_comm_version(peer_handle handle, int32_t* version) {
  const peer_record* r = record_of(handle);
  if (r == nullptr || version == nullptr) return false;
  *version = r->comm_version;
  comm_log_printf("get_peer_comm_version", "comm version %d", *version);
  return true;
}

bool set_peer_comm_version(peer_handle handle, int32_t version) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  r->comm_version = version;
  comm_log_printf("set_peer_comm_version", "comm version %d", version);
  return true;
}

bool set_peer_mm_addr_initialized(peer_handle handle, int32_t value) {
  return write_field(handle, &peer_record::mm_address_set, value);
}

bool get_peer_mm_addr_initialized(peer_handle handle, int32_t* value) {
  return read_field(handle, &peer_record::mm_address_set, value);
}

bool get_peer_incarnation_number(peer_handle handle, int32_t* incarnation) {
  const peer_record* r = record_of(handle);
  if (r == nullptr || incarnation == nullptr) return false;
  *incarnation = r->incarnation;
  // The test spares the work of formatting the address when nothing would be logged.
  if (comm_log_enabled()) {
    comm_log_printf("get_peer_incarnation_number", "msg module=%s at incarnation = %ld\n", channel_address_text(r->mm_address),
                    static_cast<long>(r->incarnation));
  }
  return true;
}

bool set_peer_incarnation_number(peer_handle handle, int32_t incarnation) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  r->incarnation = incarnation;
  if (comm_log_enabled()) {
    comm_log_printf("set_peer_incarnation_number", "msg module=%s at incarnation = %ld\n", channel_address_text(r->mm_address),
                    static_cast<long>(incarnation));
  }
  return true;
}

bool get_peer_name(peer_handle handle, char16_t name[kPeerNameUnits]) {
  const peer_record* r = record_of(handle);
  if (r == nullptr || name == nullptr) return false;
  std::memcpy(name, r->name, sizeof r->name);
  return true;
}

// Gives the handle of a live peer with the same message-module address, or fills a slot with a new
// record. The handle is kNoPeer whenever this returns false with a non-null handle pointer.
bool add_peer_entry(const char* name, int32_t comm_type, int32_t comm_version, const PeerChannelAddress* mm_address,
                       int32_t peer_type, peer_handle* handle) {
  if (handle == nullptr) return false;
  *handle = kNoPeer;
  if (mm_address == nullptr) return false;
  // Reuse is for RPC peers with a message module whose version is not 0; the -1 of add_host_peer
  // qualifies. The found record keeps its own name, type and version.
  if (comm_type == kCommTypeRpc && comm_version != 0 &&
      (peer_type == kPeerWithMsgModule || peer_type == kPeerSkipsNegotiation)) {
    peer_handle found = kNoPeer;
    if (get_peer_by_mm_address(mm_address, &found) && check_peer_alive(found)) {
      *handle = found;
      return true;
    }
  }
  // Collects on the first add and then on each fifth one, at counts 0, 5, 10 and so on. Adds that
  // were answered by an existing record do not count.
  if (g_session.peers.add_counter % 5 == 0) peerdb_garbage_collect();
  ++g_session.peers.add_counter;

  int32_t slot = -1;
  // Looks at each slot once, starting from the round-robin position; after a full circle that
  // position is back where it began.
  for (int32_t probed = 0; probed < kPeerSlots; ++probed) {
    if (g_session.peers.records[g_session.peers.round_robin].in_use != 1) {
      slot = g_session.peers.round_robin;
      break;
    }
    g_session.peers.round_robin = (g_session.peers.round_robin + 1) % kPeerSlots;
  }
  // With no free slot the collector is the last resort. It may evict an idle peer, and -1 means
  // that nothing could be given up.
  if (slot < 0) slot = peerdb_garbage_collect();
  if (slot < 0) return false;

  // Clears what is left in the slot, so that fields not set below, such as the channels and the
  // incarnation, start at zero.
  free_slot(slot);
  peer_record& r = g_session.peers.records[slot];
  r.in_use = 1;
  label_to_wide(name, r.name, kPeerNameUnits);
  r.comm_type = comm_type;
  r.comm_version = comm_version;
  r.mm_address = *mm_address;
  r.peer_type = peer_type;
  *handle = make_peer_handle(slot);
  // Without this mark check_peer_alive would report a peer with a message module as dead, and the
  // collector would free it.
  r.mm_address_set = 1;
  g_session.peers.round_robin = (slot + 1) % kPeerSlots;
  return true;
}

// Version -1 stands for not yet known; ensure_peer_comm_version settles it later.
bool add_host_peer(const char* name, const PeerChannelAddress* address, peer_handle* handle) {
  return add_peer_entry(name, kCommTypeRpc, -1, address, kPeerWithMsgModule, handle);
}

bool invalidate_peer(peer_handle handle) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  // The comm type decides what is released. It must happen before free_slot, which wipes the
  // clients and descriptors.
  if (r->comm_type == kCommTypeRpc) {
    release_rpc_channel(r->out_channel);
    release_rpc_channel(r->mm_channel);
  } else if (r->comm_type == kCommTypePipes) {
    for (int fd : {r->out_channel.pipe_read, r->out_channel.pipe_write}) {
      // Descriptor 0 is what a zeroed record holds, so it counts as not set.
      if (fd > 0) close(fd);
    }
  } else if (r->comm_type != kCommTypeNone) {
    comm_log_printf("invalidate_peer", "Unrecognized comm type %d", r->comm_type);
  }
  free_slot(handle.array_index);
  return true;
}

// Stops at the first slot that cannot be invalidated, yet still resets the counters. With the key
// counter at 0, the next handle starts from the process id again.
bool reset_all_peers() {
  bool ok = true;
  for (int32_t slot = 0; slot < kPeerSlots; ++slot) {
    if (g_session.peers.records[slot].in_use != 1) continue;
    if (!invalidate_logged(slot)) {
      ok = false;
      break;
    }
  }
  g_session.peers.round_robin = 0;
  g_session.peers.key_counter = 0;
  return ok;
}

// Returns a slot that can be filled, or -1. The first pass probes peers and can block on RPC
// calls; the second gives up peers that may still be alive, and runs only when the first found
// nothing.
int32_t peerdb_garbage_collect() {
  const time_value budget{30, 0};
  time_value deadline{};
  make_deadline(&budget, &deadline);

  // Pass 1: free every dead peer (until the deadline, once a slot has been found).
  int32_t candidate = -1;
  int32_t last = g_session.peers.collector_index;
  for (int32_t i = 0; i < kPeerSlots; ++i) {
    const int32_t slot = (g_session.peers.collector_index + i) % kPeerSlots;
    last = slot;
    peer_record& r = g_session.peers.records[slot];
    if (r.in_use != 1) {
      // A free slot is a candidate as well. Later finds replace earlier ones, so the last one is
      // returned.
      candidate = slot;
    } else if (!check_peer_alive(r.handle)) {
      // Fails (and is logged) when the liveness check has already freed the slot.
      invalidate_logged(slot);
      candidate = slot;
    }
    // The 30 seconds alone do not end the pass; until there is a candidate it goes on to the last
    // slot.
    if (candidate >= 0 && deadline_passed(&deadline)) break;
  }
  // The next scan begins after the last slot looked at, so a pass cut short at slot 7 is followed
  // by one from slot 8.
  g_session.peers.collector_index = (last + 1) % kPeerSlots;
  if (candidate >= 0) return candidate;

  // Pass 2: evict an idle RPC peer of comm version 0, then of comm version 1.
  for (int32_t version = 0; version <= 1; ++version) {
    for (int32_t i = 0; i < kPeerSlots; ++i) {
      const int32_t slot = (g_session.peers.collector_index + i) % kPeerSlots;
      peer_record& r = g_session.peers.records[slot];
      bool take = r.in_use != 1;
      // Peers on the session stack are spared because a call with them is still in progress.
      // Versions other than 0 and 1, including the unknown -1, are not evicted here.
      if (!take && r.comm_type == kCommTypeRpc && r.comm_version == version && !peer_on_session_stack(r.handle)) {
        invalidate_logged(slot);
        take = true;
      }
      if (take) {
        g_session.peers.collector_index = (slot + 1) % kPeerSlots;
        return slot;
      }
    }
  }
  return -1;
}

// More than a query: it may connect to the message module, store the incarnation or free the
// record. Pointers to the record must not be used after it returns false.
bool check_peer_alive(peer_handle handle) {
  if (!peer_slot_in_use(handle) || !peer_handle_matches(handle)) return false;
  peer_record& r = g_session.peers.records[handle.array_index];
  // Without a message module there is nobody to ask, so such a peer counts as alive.
  if (r.peer_type != kPeerWithMsgModule && r.peer_type != kPeerSkipsNegotiation) return true;
  if (r.mm_address_set == 0) return false;
  if (r.mm_channel.client == nullptr) {
    CLIENT* client = peer_channel_client_create(&r.mm_address);
    if (client == nullptr) return false;
    // The client stays in the record, so later probes use the same connection until the peer is
    // invalidated.
    r.mm_channel.client = client;
  }
  const int32_t incarnation = check_alive(handle);
  // No answer within what was left of the request's budget: not known to be dead.
  if (incarnation == 0 && mm_last_call_cut_short()) return true;
  if (incarnation == 0) {
    invalidate_peer(handle);
    return false;
  }
  // A stored 0 or 1 means no incarnation has been learnt yet, so the first answer is adopted. With
  // 57 stored, an answer of 57 keeps the peer, while 58 falls through and frees it.
  if (r.incarnation == 0 || r.incarnation == 1) {
    r.incarnation = incarnation;
    return true;
  }
  if (r.incarnation == incarnation) return true;
  // The message module was restarted: the peer we knew is gone.
  invalidate_peer(handle);
  return false;
}

// Unlike find_peer_by_mm_address, this asks the module of each matching record that has a client,
// so it can block and can free records.
bool get_peer_by_mm_address(const PeerChannelAddress* address, peer_handle* handle) {
  return find_peer_by(address, &peer_record::mm_address, handle, [](peer_record& r) {
    // Without a client there is no connection to probe, so the address match is enough;
    // add_peer_entry follows up with check_peer_alive.
    if (r.mm_channel.client == nullptr) return true;
    int32_t type = 0;
    long value = 0;
    mm_request request{};
    request.type = SM_TYPE_ARE_YOU_ALIVE;
    const mm_reply* reply = mm_are_you_alive_1(&request, r.mm_channel.client);
    const bool replied = reply != nullptr;
    // The reply is read only when there is one; otherwise type and value stay 0, which cannot
    // count as alive.
    if (replied) {
      type = reply->type;
      value = reply->u.incarnation;
    }
    // Found only when the module answers as alive (a non-zero incarnation), or when it
    // could not answer within what was left of the request's budget.
    if (replied && type > 0 && type != 8 && value != 0) return true;
    if (!replied && mm_last_call_cut_short()) return true;
    // Frees the stale record and rejects it, so the scan can still find a later slot with the same
    // address.
    invalidate_peer(r.handle);
    return false;
  });
}

// Compares addresses without an RPC call, so a match may be a peer that has died since.
bool find_peer_by_mm_address(const PeerChannelAddress* address, peer_handle* handle) {
  return find_peer_by(address, &peer_record::mm_address, handle, [](peer_record&) { return true; });
}

bool get_peer_by_req_address(const PeerChannelAddress* address, peer_handle* handle) {
  return find_peer_by(address, &peer_record::out_request_address, handle, [](peer_record&) { return true; });
}

bool find_async_compat_peer(peer_handle* handle) {
  for (const peer_record& r : g_session.peers.records) {
    if (r.in_use == 1 && r.peer_type == kPeerProdMode) {
      if (handle != nullptr) *handle = r.handle;
      return true;
    }
  }
  if (handle != nullptr) *handle = kNoPeer;
  return false;
}

bool next_peer_in_use(int32_t slot, peer_handle* handle) {
  // Start with -1 and pass the last handle's slot index to go on. Records freed between calls are
  // skipped, and the handle keeps its value once the end is reached.
  for (int32_t s = slot < -1 ? 0 : slot + 1; s < kPeerSlots; ++s) {
    if (g_session.peers.records[s].in_use == 1) {
      if (handle != nullptr) *handle = g_session.peers.records[s].handle;
      return true;
    }
  }
  return false;
}

// Connects on first use. The caller gets a copy of the channel while the record keeps the client,
// so the caller must not destroy it.
bool get_peer_out_channel(peer_handle handle, peer_channel* channel) {
  peer_record* r = record_of(handle);
  if (r == nullptr || channel == nullptr) return false;
  if (r->comm_type != kCommTypeRpc) {
    *channel = r->out_channel;
    return true;
  }
  if (r->out_channel.client != nullptr) {
    comm_log_printf("get_peer_out_channel", "returning existing client handle \n");
    *channel = r->out_channel;
    return true;
  }
  // An address of this type was never set, so there is nothing to connect to;
  // set_peer_out_request_address has to come first.
  if (r->out_request_address.address_type == kAddressTypeNone) {
    comm_log_printf("get_peer_out_channel", "out request address UNINITIALIZED\n");
    return false;
  }
  CLIENT* client = peer_channel_client_create(&r->out_request_address);
  if (client == nullptr) return false;
  // Stored before the copy is made, so that the record owns the client and the next call finds it.
  r->out_channel.client = client;
  *channel = r->out_channel;
  return true;
}

bool release_peer_out_channel(peer_handle handle) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  // The request address stays in the record, so get_peer_out_channel can connect again.
  if (r->comm_type == kCommTypeRpc) release_rpc_channel(r->out_channel);
  return true;
}

// Settles an unknown version once; later calls return at the test for -1. A false result still
// leaves version 1 in place, unless the handle itself was invalid.
bool ensure_peer_comm_version(peer_handle handle) {
  peer_record* r = record_of(handle);
  if (r == nullptr) return false;
  if (r->comm_version != -1) return true;
  peer_channel channel{};
  if (!get_peer_out_channel(handle, &channel)) {
    set_peer_comm_version(handle, 1);
    return false;
  }
  // Only a message module can be asked for its version, so other peers get 1, and that counts as
  // success.
  if (!peer_has_msg_module(handle)) {
    set_peer_comm_version(handle, 1);
    return true;
  }
  int32_t version = -1;
  if (r->mm_address_set != 0 && request_peer_comm_version(&r->mm_address, &version) && version >= 0) {
    // A newer module may tell a higher version; the transport speaks at most 2.
    set_peer_comm_version(handle, version > 2 ? 2 : version);
    return true;
  }
  // Unset address, no answer or a negative one: assume version 1. Leaving it unknown
  // would make the transport refuse the send and shut the communication layer down.
  set_peer_comm_version(handle, 1);
  return false;
}

void set_current_caller_handle(peer_handle handle) { g_session.peers.current_caller = handle; }

peer_handle get_current_caller_handle() { return g_session.peers.current_caller; }

// An index of -1 is enough to make validate_peer_handle refuse the handle; its key is left as it
// was.
void clear_current_caller_handle() { g_session.peers.current_caller.array_index = -1; }

// Takes the peer from the top of the session stack, not from current_caller, so the two can
// differ.
bool get_handle_to_last_caller(peer_handle* handle) {
  session_stack_entry top{};
  if (!top_session_stack_entry(&top)) {
    comm_log_printf("get_handle_to_last_caller", "stack error \n");
    return false;
  }
  if (handle != nullptr) *handle = top.peer;
  return true;
}
