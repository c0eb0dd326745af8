/*
 * Holds the process-wide table of function pointers that the client core calls through. The live
 * table starts as a copy of the constant defaults; set_client_session_ops replaces it with a
 * completed copy of the caller's table, and client_session hands out a reference to it. A caller
 * that keeps that reference therefore sees later installs too. Installing is a plain struct
 * assignment without a lock.
 */
#include "toolkit/client/session_seam.h"

#include <cstring>

namespace {

int32_t no_last_caller(peer_handle* out) {
  // The handle is written even though the answer is 0, so a caller that skips the answer reads -1,
  // -1 and not leftover memory.
  if (out != nullptr) *out = peer_handle{-1, -1};
  return 0;
}
// The output is left untouched, so callers must test the answer or preset the variable.
int32_t no_peer_int(peer_handle, int32_t*) { return 0; }
int32_t no_peer_set(peer_handle, int32_t) { return 0; }
int32_t no_peer_compat(peer_handle, int32_t, int32_t) { return 0; }
// No session engine: the call cannot be made, as with no peer to call.
void no_call_peer(peer_handle, int32_t, int32_t, int32_t, void*, void*, time_value, int32_t* status) {
  // Status 1 would make prod_client repeat the call; 2 ends it at once.
  if (status != nullptr) *status = 2;
}
void no_call_peer_with_timeout_callback(peer_handle, int32_t, int32_t, int32_t, void*, void*, time_value,
                                        call_timeout_callback, int32_t* status) {
  if (status != nullptr) *status = 2;
}
// Nothing to serve: the wait passes (the core sleeps it out).
int32_t no_pump(time_value, time_value) { return 1; }
// No session layer: no call from a peer is served.
int32_t no_calls_served(peer_handle) { return 0; }
int32_t no_prod(peer_handle) { return 2; }
int32_t mm_mode_on() { return 1; }
int32_t no_channel(void** client) {
  // Cleared because a caller may look at the pointer as well as at the -1.
  if (client != nullptr) *client = nullptr;
  return -1;
}
int32_t zero_request_id() { return 0; }
int32_t no_mm_send(void*, const Session_Id*, int32_t, int32_t, int32_t*) { return kMmNoReply; }
int32_t no_comm_layer(int32_t) { return 0; }
void zero_address(PeerChannelAddress* out) {
  // An all-zero address has address_type 0, which get_own_addresses takes as not yet known.
  if (out != nullptr) std::memset(out, 0, sizeof *out);
}

// Constant-initialised, so that code running before main already finds the defaults.
constexpr client_session_ops kDefaults{
    .get_handle_to_last_caller = no_last_caller,
    .get_peer_comm_version = no_peer_int,
    .get_peer_comm_type = no_peer_int,
    .set_peer_type = no_peer_set,
    .set_peer_compat_info = no_peer_compat,
    .call_peer = no_call_peer,
    .call_peer_with_timeout_callback = no_call_peer_with_timeout_callback,
    .pump_service_requests = no_pump,
    .peer_calls_served = no_calls_served,
    .prod_peer = no_prod,
    .msg_module_mode_on = mm_mode_on,
    .get_msg_module_channel = no_channel,
    .next_request_id = zero_request_id,
    .mm_send_session_message = no_mm_send,
    .comm_layer_initialize = no_comm_layer,
    .get_msg_module_address = zero_address,
    .get_cback_service_address = zero_address,
};

client_session_ops g_ops = kDefaults;

// F is deduced from both arguments, so a fallback of another signature does not compile. Members
// that share a signature, such as the two peer reads, can still be mixed up unnoticed.
template <typename F>
void fill(F& member, F fallback) {
  if (member == nullptr) member = fallback;
}

}  // namespace

client_session_ops default_client_session_ops() { return kDefaults; }

void set_client_session_ops(const client_session_ops& ops) {
  const client_session_ops& d = kDefaults;
  client_session_ops o = ops;
  // Each member of the struct needs its line here and in kDefaults; without them a null would
  // reach the core and crash on the call.
  fill(o.get_handle_to_last_caller, d.get_handle_to_last_caller);
  fill(o.get_peer_comm_version, d.get_peer_comm_version);
  fill(o.get_peer_comm_type, d.get_peer_comm_type);
  fill(o.set_peer_type, d.set_peer_type);
  fill(o.set_peer_compat_info, d.set_peer_compat_info);
  fill(o.call_peer, d.call_peer);
  fill(o.call_peer_with_timeout_callback, d.call_peer_with_timeout_callback);
  fill(o.pump_service_requests, d.pump_service_requests);
  fill(o.peer_calls_served, d.peer_calls_served);
  fill(o.prod_peer, d.prod_peer);
  fill(o.msg_module_mode_on, d.msg_module_mode_on);
  fill(o.get_msg_module_channel, d.get_msg_module_channel);
  fill(o.next_request_id, d.next_request_id);
  fill(o.mm_send_session_message, d.mm_send_session_message);
  fill(o.comm_layer_initialize, d.comm_layer_initialize);
  fill(o.get_msg_module_address, d.get_msg_module_address);
  fill(o.get_cback_service_address, d.get_cback_service_address);
  // The whole table is replaced: a member left null goes back to its default, not to what was
  // installed before.
  g_ops = o;
}

const client_session_ops& client_session() { return g_ops; }
