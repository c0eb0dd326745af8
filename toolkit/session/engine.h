// The session engine's public face: the outgoing call, the service pump, the
// message-module-alive flag, and the one hook through which the session layer reaches
// up into the client layer.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/session/service_types.h"

// The session layer's calls up into the client layer, installed once by the client
// layer's wiring (install_session_layer). The transport codes payloads with the routines
// of the comm app interface table, the engine serves calls with its service functions
// and asks the RPC table whether a procedure may call back; the input wait calls the
// client core's wait hook while nothing arrives. An empty member answers "none" (no
// routine, no service, 1, the default RPC client time-out, nothing).
struct session_upcalls {
  xdr_routine_getter (*request_xdr_getter)(int32_t interface_number, int32_t interface_version);
  xdr_routine_getter (*reply_xdr_getter)(int32_t interface_number, int32_t interface_version);
  service_fcn_gen (*service_generator)(int32_t interface_number, int32_t interface_version);
  int32_t (*procedure_may_call_back)(int32_t interface_number, int32_t function_number);
  time_value (*rpc_client_timeout)();
  void (*wait_hook)();
};
void set_session_upcalls(const session_upcalls& upcalls);
const session_upcalls& get_session_upcalls();

// One outgoing call through the engine. request_data and reply_data are handed to the
// payload routines of (interface_number, interface_version); *status is the run's
// outcome: 0 success, 1 rejected, 2 peer gone, 4 transport or protocol failure,
// 5 cancelled, 6 aborted, 7 session request timed out, 8 internal or message module
// not alive, 9 the module died during a good run.
void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
               void* request_data, void* reply_data, time_value timeout, int32_t* status);
// Called when a call's time-out passes before its reply arrived, just before the run ends
// with its time-out status; its answer is only logged.
using session_timeout_callback = int32_t (*)();
// call_peer with such a callback (null: plain call_peer).
void call_peer_with_timeout_callback(peer_handle peer, int32_t interface_number, int32_t function_number,
                                     int32_t interface_version, void* request_data, void* reply_data,
                                     time_value timeout, session_timeout_callback timeout_callback, int32_t* status);
// 1 when calls the peer makes to this process can be served: its packets have a receiver
// here. A peer of comm version 0 (the old framing) has none; an unknown handle neither.
int32_t peer_calls_served(peer_handle peer);
// Waits up to `wait` for session requests queued for this process and serves one within
// `budget`. Answers 1.
int32_t pump_service_requests(time_value wait, time_value budget);
// The message-module-alive flag: calls answer 8 at once while it is 0.
int32_t msg_module_alive();
int32_t set_msg_module_alive(int32_t value);  // answers the previous value
// Forgets the packet's, pump's and engine's process-wide state (flag, counters, input
// array, pending answers).
void reset_session_engine_globals();
