// The one door through which the client core reaches the layers below it: the session
// engine, the service pump, the peer database, the message-module client, the
// communication-layer start. The core never calls those layers directly;
// it calls the operations installed here. The defaults fail cleanly (no peer to call, no
// message module, a communication layer that does not start), so a process that never
// installs the real layers gets last comm status 2 instead of a crash. Tests install
// fakes; the session layer installs the real operations once it exists.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

// Answers of mm_send_session_message.
enum : int32_t {
  kMmMessageNotBuilt = -1,  // the session message could not be made
  kMmNoReply = 0,           // the call to the message module failed
  kMmReplied = 1,           // a reply arrived; its type is in *reply_type
};

// Called by the session engine when a call's time-out passes before its reply arrived,
// just before the engine ends the call with its time-out status. Its answer is kept with
// the call for the engine's log only; it does not change the status.
using call_timeout_callback = int32_t (*)();

struct client_session_ops {
  // Peer of the host call being served (top of the session stack): 1 and the handle, or 0.
  int32_t (*get_handle_to_last_caller)(peer_handle* out);
  // Peer database reads and writes: 1 on success, 0 when the handle is stale or unknown.
  int32_t (*get_peer_comm_version)(peer_handle peer, int32_t* version);
  int32_t (*get_peer_comm_type)(peer_handle peer, int32_t* comm_type);
  int32_t (*set_peer_type)(peer_handle peer, int32_t type);
  int32_t (*set_peer_compat_info)(peer_handle peer, int32_t flag, int32_t prod_port);
  // One outgoing call through the session engine. The engine's contract:
  //  - request_data is the address of the rpc_call_record pointer and reply_data that of
  //    the rpc_reply_record pointer, as the call-head coders take them (reply_data may be
  //    null for a call without reply). Both records belong to call_client's frame: they
  //    are valid only while call_peer runs; the engine keeps no pointer to them after.
  //  - The engine always writes *status, its p_error: 0 success, 1 retry (prod_client
  //    repeats the call), any other value ends the call. The core never retries 8 (the
  //    message module is not marked alive, or an internal failure): it is permanent.
  //  - Serving a host call meanwhile: after a served call the argument slot still holds
  //    the decoded request, which the out-data release frees together with the out data.
  //    The engine therefore frees the argument slot itself (the argument release) only
  //    when no service function took it, and invokes the out-data release on every path
  //    once the service has run: with may_return_callback 0 and 1, also with 2 and 3
  //    (no reply sent) and when the serve was aborted. It clears the slot, the out data
  //    and the out-data release before each serve, so that nothing of an earlier serve
  //    is released twice.
  void (*call_peer)(peer_handle peer, int32_t interface_number, int32_t function_number,
                    int32_t interface_version, void* request_data, void* reply_data, time_value timeout,
                    int32_t* status);
  // The same call with a time-out callback kept with it (the connect call of the
  // connection road). A null callback makes it call_peer. Same contract as call_peer;
  // timeout_callback runs once when the time-out passes before the reply arrived.
  void (*call_peer_with_timeout_callback)(peer_handle peer, int32_t interface_number, int32_t function_number,
                                          int32_t interface_version, void* request_data, void* reply_data,
                                          time_value timeout, call_timeout_callback timeout_callback,
                                          int32_t* status);
  // Waits up to `wait` for queued session requests and serves them within `budget`. It
  // may return early after serving a request; the core sleeps out the rest of the wait
  // itself on the platform clock, so no waiting loop of the core spins whatever pump is installed.
  int32_t (*pump_service_requests)(time_value wait, time_value budget);
  // 1 when a call the peer makes to us can be served (its transport has a receiver here).
  // Calls from a peer of comm version 0 (the old framing) are never served, so a reversed
  // call to such a peer cannot arrive and the core fails it at once instead of waiting.
  int32_t (*peer_calls_served)(peer_handle peer);
  // Wakes a prod-mode peer through its prod port: 0 done, non-zero failure.
  int32_t (*prod_peer)(peer_handle peer);
  // Message-module mode of the comm mode word: non-zero when sessions go through it.
  int32_t (*msg_module_mode_on)();
  // The RPC client of the local message module: 0 and *client (may be null), or -1.
  int32_t (*get_msg_module_channel)(void** client);
  // Next id of the session-message layer's request counter.
  int32_t (*next_request_id)();
  // Builds a session message of msg_type for id with request_id and sends it to the
  // message module as a MESSAGE request; see kMm* above.
  int32_t (*mm_send_session_message)(void* client, const Session_Id* id, int32_t msg_type, int32_t request_id,
                                     int32_t* reply_type);
  // Starts the communication layer (inbound service and message module): 1 ready, 0 failure.
  int32_t (*comm_layer_initialize)(int32_t flag);
  // The stored own addresses (all zero until the communication layer filled them).
  void (*get_msg_module_address)(PeerChannelAddress* out);
  void (*get_cback_service_address)(PeerChannelAddress* out);
};

// The operations that fail cleanly.
client_session_ops default_client_session_ops();
// Installs a set of operations; any member left null takes its default.
void set_client_session_ops(const client_session_ops& ops);
// The installed operations (every member non-null).
const client_session_ops& client_session();
