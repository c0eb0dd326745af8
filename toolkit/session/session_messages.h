// The session-message layer: agreeing a session with a peer through the message modules
// (request, accept, reject, cancel, abort), serving the requests other processes queue
// for this one, the caches of cancelled requests and aborted sessions, the request-id
// counters and the shut-down sequence of the communication layer.
//
// Results: session operations answer a com_ses_result (COM_SES_SUCCESS 0, else 1-7 as
// named in the enum); accessors and predicates answer 1/0 or bool. Nothing throws.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/session/mm_client.h"

// Session operations answer a com_ses_result.

enum com_ses_result : int32_t {
  COM_SES_SUCCESS = 0,
  COM_SES_APPL_ERR = 1,
  COM_SES_PROTO_ERR = 2,
  COM_SES_TRANSP_ERR = 3,
  COM_SES_ADDR_ERR = 4,
  COM_SES_PROC_ERR = 5,
  COM_SES_TIMEOUT_ERR = 6,
  COM_SES_UNKNOWN_ERR = 7,
};

enum sm_msg_type : int32_t {
  SM_MSG_NULL = 0,
  SM_MSG_REQUEST = 1,
  SM_MSG_ACCEPT = 2,
  SM_MSG_REJECT = 3,
  SM_MSG_CANCEL = 4,
  SM_MSG_ABORT = 5,
};

enum sm_reason : int32_t {
  SM_REASON_NULL = 0,
  SM_REJECT_DEADLOCK = 1,
  SM_ABORT_ERROR = 2,
  SM_ABORT_NO_PROC = 3,
  SM_ABORT_PROC_DIED = 4,
  SM_ABORT_USER_REQ = 5,
  SM_CANCEL_PROTO = 6,
  SM_REJECT_PROTO = 7,
};

enum session_request_result : int32_t {
  SR_ACCEPTED = 0,
  SR_REJECTED = 1,
  SR_ABORTED = 2,
  SR_TIMEOUT = 3,
  SR_NOT_ALIVE = 4,
};

enum sess_input_result : int32_t {
  SESS_INPUT_NONE = 0,
  SESS_INPUT_ACCEPTED = 1,
  SESS_INPUT_CANCELLED = 2,
  SESS_INPUT_ABORTED = 3,
};

// Results of get_session_message.
enum session_message_result : int32_t {
  SESS_MSG_NONE = 0,
  SESS_MSG_REQUEST_ACCEPTED = 1,
  SESS_MSG_ACCEPT = 2,
  SESS_MSG_REJECT = 3,
  SESS_MSG_CANCEL = 4,
  SESS_MSG_ABORT = 5,
};

// Mode words of get_input_message / get_session_message.
constexpr int32_t kSessModeOwnRequest = 0;
constexpr int32_t kSessModeInSession = 1;
constexpr int32_t kSessModeWaitRequests = 2;

// "SM_MSG_NULL" ... or "Invalid msg_type %d"; "SR_ACCEPTED" ... or "Invalid type %d".
const char* sm_msg_type_name(int32_t type);
const char* session_result_name(int32_t result);

struct session_request_info {
  PeerChannelAddress request_address;
  PeerChannelAddress msg_module_address;
  Session_Id session_id;
  peer_handle peer;  // array_index -1 when none
  int32_t compat_prod;
};

// Request ids.
int32_t next_request_id();
int32_t get_last_request_id();
void set_accepted_request_id(int32_t id);
int32_t get_accepted_request_id();
// Abandoned prods (an old-transport peer answered "retry").
void count_abandoned_prod();
bool consume_abandoned_prod();
int32_t abandoned_prod_count();

// Portmapper probe: 1 a real portmapper answers (flag cleared), 0 it is down (flag set).
int32_t check_portmapper();
int32_t portmapper_down();

// This process's local incarnation number (set by the communication-layer start).
void set_local_incarnation_number(int32_t value);
int32_t local_incarnation_number();

// Caches of cancelled requests and aborted sessions (one hour each, bounded).
constexpr int32_t kSessionCacheMaxEntries = 1024;
void add_to_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address);
void add_to_abort_cache(const Session_Id* id, int32_t reason);
bool find_in_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address);
bool find_in_abort_cache(const Session_Id* id, int32_t* reason);

int32_t get_input_message(int32_t budget_seconds, int32_t mode, session_request_info* info,
                          sess_input_result* result);
// Asks the peer for a session through its message module (a new session outside one,
// else the current one) and waits up to budget_seconds for the answer, sending the
// request again after a reject that allows a retry. *result tells the outcome; with
// SR_ACCEPTED the session (with the id the accepting side chose) is current. A peer
// without a message module is prodded when needed and counts as accepted at once. The
// status is COM_SES_SUCCESS unless the peer is unknown (COM_SES_ADDR_ERR), the request
// could not be sent or polled for (that status), or a cancel after a time-out failed.
int32_t initiate_session(peer_handle peer, int32_t budget_seconds, session_request_result* result);
int32_t get_session_message(Session_Id* id, const PeerChannelAddress* target, int32_t request_id, int32_t mode,
                            int32_t* retry, PeerChannelAddress* accepted_address, session_request_info* info,
                            int32_t* message_result);
int32_t process_session_message(const Session_Id* id, int32_t mode, int32_t* again, session_request_info* info,
                                sess_input_result* result);
int32_t process_any_message(int32_t* again, session_request_info* info, sess_input_result* result);
int32_t process_sess_request(mm_session_message* request, int32_t use_current_session, session_request_info* info,
                             int32_t* accepted);
int32_t reply_session_message(const mm_session_message* request, int32_t msg_type, int32_t reason);
peer_handle sn_add_or_update_peer(const PeerChannelAddress* request_address,
                                  const PeerChannelAddress* msg_module_address, int32_t peer_type, int32_t comm_type,
                                  int32_t comm_version);
int32_t create_session_message(const Session_Id* id, int32_t msg_type, mm_session_message* out);
int32_t send_session_request(peer_handle peer, mm_session_message* message);
int32_t abort_comm_session(peer_handle peer, const Session_Id* id, int32_t reason);
int32_t cancel_comm_session(peer_handle peer, const Session_Id* id, int32_t request_id);
int32_t check_alive(peer_handle peer);
int32_t request_peer_comm_version(const PeerChannelAddress* address, int32_t* version);
bool verify_request_id(int32_t id);
// Shuts the started communication layer down (nothing when it is not started): the
// inbound channel closed, the own module told, every peer and the transport's addresses
// forgotten, the session stack emptied.
void comm_layer_shutdown();
// Unregisters the callback service's program (every version down to 0), forgets the
// callback address when forget is not 0, and closes the inbound channel
// (close_in_channel).
void shutdown_in_channels(int32_t forget);
void sleep_microseconds(int32_t n);

// Forgets the layer's per-process state (counters, flags, caches).
void session_messages_reset();
