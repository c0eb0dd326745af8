// The session engine's public face: the outgoing call, the service pump and the
// message-module-alive flag. The client core calls the functions below directly; the
// engine codes payloads and serves calls with the payload-coder table
// (toolkit/session/payload_coders.h) that the layer above fills.
//
// How the session layer says success or failure (all its headers):
// - accessors and predicates answer bool: true for success or yes;
// - session operations answer a com_ses_result (COM_SES_SUCCESS 0, else 1-7);
// - the message-module client's queue wrappers answer 1 (got one), 0 (nothing) or -1
//   (failure), its stubs their reply record or nullptr;
// - a run of the engine leaves its outcome in a p_error (0 success, see session_p_error);
// - the transport packet leaves a transp_status in its status record, its XDR routines
//   answer 1 or 0;
// - nothing throws.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/session/service_types.h"
#include "toolkit/session/input_pump.h"
#include "toolkit/session/packet.h"

// One outgoing call through the engine. request_data and reply_data are handed to the
// payload routines of (interface_number, interface_version); *status is the run's
// outcome: 0 success, 1 rejected, 2 peer gone, 4 transport or protocol failure,
// 5 cancelled, 6 aborted, 7 session request timed out, 8 internal or message module
// not alive, 9 the module died during a good run.
// The contract the client core relies on:
//  - request_data is the address of the rpc_call_record pointer and reply_data that of
//    the rpc_reply_record pointer, as the call-head coders take them (reply_data may be
//    null for a call without reply). Both records belong to call_client's frame: they
//    are valid only while call_peer runs; the engine keeps no pointer to them after.
//  - The engine always writes *status, its p_error. prod_client repeats a call answered 1
//    (retry); any other value ends the call. The core never retries 8 (the message module
//    is not marked alive, or an internal failure): it is permanent.
//  - Serving a host call meanwhile: after a served call the argument slot still holds
//    the decoded request, which the out-data release frees together with the out data.
//    The engine therefore frees the argument slot itself (the argument release) only
//    when no service function took it, and invokes the out-data release on every path
//    once the service has run: with may_return_callback 0 and 1, also with 2 and 3
//    (no reply sent) and when the serve was aborted. It clears the slot, the out data
//    and the out-data release before each serve, so that nothing of an earlier serve
//    is released twice.
void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
               void* request_data, void* reply_data, time_value timeout, int32_t* status);
// Called once when a call's time-out passes before its reply arrived, just before the run
// ends with its time-out status; its answer is kept with the call for the engine's log
// only and does not change the status.
using session_timeout_callback = int32_t (*)();
// call_peer with such a callback kept with it (the connect call of the connection road);
// a null callback makes it call_peer. Same contract as call_peer.
void call_peer_with_timeout_callback(peer_handle peer, int32_t interface_number, int32_t function_number,
                                     int32_t interface_version, void* request_data, void* reply_data,
                                     time_value timeout, session_timeout_callback timeout_callback, int32_t* status);
// True when calls the peer makes to this process can be served: its packets have a
// receiver here. A peer of comm version 0 (the old framing) has none, so a reversed call to
// such a peer cannot arrive and the client core fails it at once instead of waiting; an
// unknown handle has none either.
bool peer_calls_served(peer_handle peer);
// (pump_service_requests, the wait for queued session requests, is the input pump's.)
// The message-module-alive flag: calls answer 8 at once while it is 0.
int32_t msg_module_alive();
int32_t set_msg_module_alive(int32_t value);  // answers the previous value
// Forgets the packet's, pump's and engine's process-wide state (flag, counters, input
// array, pending answers).
void reset_session_engine_globals();

enum session_state : int32_t {
  IN_APPN = 0,
  WAIT_INCOMING_REQ = 1,
  WAITING_CALLBACK = 2,
  GOT_RPC_REPLY = 3,
  NEGOTIATE_SESSION = 4,
};

enum session_token : int32_t {
  EPSILON_TRANSITION = 0,
  CALL_SOMEBODY = 1,
  SERVICE_A_CALL = 2,
  TIMED_OUT = 3,
  RPC_SAME_SID = 4,
  CALLBACK_ARRIVED = 5,
  RPC_REPLY_ARRIVED = 6,
  WAIT_FOR_CALLBACK = 7,
  RPC_FAILURE = 8,
  SESSION_ACCEPTED = 9,
  SESSION_REJECTED = 10,
  SESSION_CANCELLED = 11,
  ABANDON_SESSION = 12,
  NO_INPUT = 13,
  CALLBACK_TIMEOUT = 14,
  COMPAT_SESSION = 15,
  INTERNAL_ABORT = 16,
};

enum callback_state : int32_t {
  CALLBACK_NOOP = 0,
  CALLBACK_WAITING_FOR_REQUEST = 1,
  CALLBACK_WAITING_FOR_CALLBACK = 2,
  CALLBACK_SEND_CALLBACK = 3,
  CALLBACK_SEND_REPLY = 4,
};

// p_error: the outcome of a run.
enum session_p_error : int32_t {
  P_ERROR_NONE = 0,
  P_ERROR_REJECTED = 1,     // session rejected (or a failed send to a peer that skips negotiation)
  P_ERROR_PEER_GONE = 2,    // no result / not alive / failed liveness / stale caller
  P_ERROR_TRANSPORT = 4,    // send, receive, protocol or deadline failure; session given up
  P_ERROR_CANCELLED = 5,
  P_ERROR_ABORTED = 6,
  P_ERROR_TIMEOUT = 7,      // the session request timed out
  P_ERROR_INTERNAL = 8,     // invalid state/token/input; message module not alive
  P_ERROR_MM_DIED = 9,      // run_call_session only: the module died during a good run
};

// Run kinds.
constexpr int32_t kRunOutgoingCall = 1;
constexpr int32_t kRunServeQueued = 2;

struct service_release;

// One run of the engine.
struct comm_session {
  int32_t token;
  int32_t interface_number;
  peer_handle peer;
  int32_t timeout_seconds;
  int32_t function_number;
  int32_t interface_version;
  void* request_data;
  void* reply_data;
  time_value timeout;
  int32_t terminating;
  int32_t p_error;
  time_value service_budget;
  time_value deadline;
  Session_transp_data transport;
  int32_t caller_interface_number;
  peer_handle caller;
  int32_t caller_function_number;
  int32_t caller_interface_version;
  void* argument_slot;
  void* out_data;
  service_release* out_data_release;
  peer_handle partner;
  int32_t partner_known;
  int32_t kind;
  int32_t state;
  // Depth of the session stack when the run began: the run pops only its own entries.
  int32_t stack_base;
  // Runs once when the call's time-out passes before its reply (kind 1), or none.
  session_timeout_callback timeout_callback;
  int32_t timeout_reported;
};

// One outgoing call as a run of the engine; *status is the run's p_error (call_peer's
// outcome above).
void run_call_session(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
                      void* request_data, void* reply_data, time_value timeout, int32_t terminating,
                      int32_t* status, session_timeout_callback timeout_callback = nullptr);
// Serves one call that another peer has queued for this process.
void service_pending_call(time_value budget);
bool engine(comm_session* session);
bool wait_for_input(comm_session* session);
bool change_state(comm_session* session);
bool negotiate_session(comm_session* session, int32_t* p_error);
// Token name followed by blanks; other values "INVALID_TOKEN     ".
const char* session_token_name(int32_t token);
// (session_state_name and callback_state_name are the session stack's.)

// The budget of the request being run: the deadline connects end by (a run sets it to its
// own deadline, never later than an outer run's). Milliseconds left of it, -1 when no run
// is on.
int64_t run_budget_left_ms();
// At most `limit`, cut to what is left of the run's budget, never below floor_ms.
timeval budget_timeout(timeval limit, int64_t floor_ms);

// ---- process-wide state of the packet, pump and engine -------------------------------------
constexpr int32_t kMaxPendingAnswers = 100;
// Inbound connections served at once; past that, the listening sockets are not served and
// the longest idle connection is closed.
constexpr int32_t kMaxInboundConnections = 48;

struct inbound_connection {
  int fd;
  time_value last_active;
};

struct session_engine_globals {
  int32_t msg_module_alive;
  int32_t no_input_cycles;         // NO_INPUT cycles, shared by all runs
  comm_input_array inputs;         // built on first use, refilled each cycle
  int32_t choose_direction = 1;    // 1 or -1, negated on every fair choice
  time_value pump_sleep_step;      // grows by 10 ms per idle poll
  Session_transp_data* receiving;  // the record receive_data is filling, or none
  transp_status_record receive_status;
  // Service transports holding a received call that is not answered yet; their sockets
  // are not served again until it is.
  SVCXPRT* pending[kMaxPendingAnswers];
  int32_t pending_count;
  // While send_data waits for a VER_2_0 answer: the answer must carry ACK or
  // ACK_WITH_REPLY for this interface and function.
  int32_t expecting_answer;
  int32_t answer_interface;
  int32_t answer_function;
  // Inbound connections of the service sockets and when each last brought a record; the
  // back-off of a listening socket whose accept failed.
  inbound_connection inbound[kMaxInboundConnections];
  int32_t inbound_count;
  time_value listen_backoff_until;
  int32_t listen_backoff_ms;
};
session_engine_globals& engine_globals();
