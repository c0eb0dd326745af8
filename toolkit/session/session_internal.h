// The calls the session layer's pieces make to each other: session messages and the
// message-module client on one side, the transport packet, input pump and session engine
// on the other. Each piece keeps its own header for its public face; this header gathers
// what the pieces need from one another, so that no piece reaches into another's source.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "toolkit/api/tk_types.h"
#include "toolkit/session/peer_types.h"

// ==== session messages and message-module client ====================================
// (owned by the session-message work; add declarations only inside this section)

// ---- message-module client ------------------------------------------------------------
// Wrappers answer 1 (got one), 0 (nothing) or -1 (failure); stubs answer their reply
// record, or nullptr when the call failed.

// Request types of the message-module protocol (the type word of mm_request / mm_reply).
enum sm_request_type : int32_t {
  SM_TYPE_NULL = 0,
  SM_TYPE_MESSAGE = 1,
  SM_TYPE_ARE_YOU_ALIVE = 2,
  SM_TYPE_GET_NEXT = 3,
  SM_TYPE_GET_NEXT_SESSION = 4,
  SM_TYPE_PEEK_REQUESTS = 5,
  SM_TYPE_DELETE = 6,
  SM_TYPE_INITIALIZE = 7,
  SM_TYPE_ERROR = 8,
};
// The types the protocol leaves unnamed.
constexpr int32_t kSmTypeShutdown = 9;
constexpr int32_t kSmTypeVersionFirstForm = 10;
constexpr int32_t kSmTypeGetVersion = 11;
constexpr int32_t kSmTypeGetNextForRequest = 12;

// Procedure numbers of the message module.
constexpr uint32_t kMmProcMessage = 1;
constexpr uint32_t kMmProcAreYouAlive = 2;
constexpr uint32_t kMmProcGetNext = 3;
constexpr uint32_t kMmProcGetNextSession = 4;
constexpr uint32_t kMmProcPeekRequests = 5;
constexpr uint32_t kMmProcDelete = 6;
constexpr uint32_t kMmProcInitialize = 7;
constexpr uint32_t kMmProcShutdown = 8;
constexpr uint32_t kMmProcVersionCheck = 10;  // plain int argument and result
constexpr uint32_t kMmProcGetVersion = 11;
constexpr uint32_t kMmProcGetNextForRequest = 12;

// Comm version this side announces.
constexpr int32_t kOwnCommVersion = 2;
// Most entries a peek reply may carry; a larger count is refused before anything is
// allocated.
constexpr int32_t kMmPeekMaxEntries = 4096;

// "SM_TYPE_NULL" ... "SM_TYPE_ERROR", or "Invalid type %d" (text valid until the next call).
const char* sm_type_name(int32_t type);

// The session message carried through the message modules.
struct mm_session_message {
  int32_t msg_type;  // sm_msg_type
  Session_Id session_id;
  int32_t request_id;  // negative for a request to open a new session
  PeerChannelAddress request_address;     // the sender's callback service
  PeerChannelAddress msg_module_address;  // the sender's message module
  int32_t reason;       // sm_reason
  int32_t incarnation;  // the sender's local incarnation number
};

// A queue entry: queue id 0 when the queue had nothing (no message then).
struct mm_queued_message {
  int32_t queue_id;
  mm_session_message message;
};

// The peek list: count and a toolkit array (xar) of entries (nullptr when none).
struct mm_request_list {
  int32_t count;
  mm_queued_message* entries;
};

struct mm_initialize_args {
  int32_t argument;
  int32_t incarnation;
  int32_t comm_version;
};

struct mm_request {
  int32_t type;
  union {
    mm_session_message message;  // 1
    Session_Id session_id;       // 4
    int32_t queue_id;            // 6
    mm_initialize_args init;     // 7
    bool_t shutdown_flag;        // 9 (false)
    int32_t comm_version;        // 11
    int32_t request_id;          // 12
  } u;
};

struct mm_reply {
  int32_t type;
  union {
    int32_t incarnation;        // 1, 2 (0: not alive)
    mm_queued_message queued;   // 3, 4, 12
    mm_request_list requests;   // 5
    int32_t session_number;     // 7
    int32_t error;              // 8
    int32_t comm_version;       // 10, 11
  } u;
};

bool_t xdr_mm_session_message(XDR* xdrs, mm_session_message* message);
bool_t xdr_mm_queued_message(XDR* xdrs, mm_queued_message* entry);
bool_t xdr_mm_request_list(XDR* xdrs, mm_request_list* list);
bool_t xdr_mm_request(XDR* xdrs, mm_request* request);
bool_t xdr_mm_reply(XDR* xdrs, mm_reply* reply);

// Time-out of every message-module call: BRANTEL_MM_CALL_TIMEOUT seconds, default 300;
// inside a run of the engine cut to what is left of the request's budget, never below
// the current floor (kMmCallFloorMs, or kMmNoticeFloorMs while a notice is sent).
timeval mm_call_timeout();
constexpr int64_t kMmCallFloorMs = 1000;
constexpr int64_t kMmNoticeFloorMs = 2000;
// While one lives, module calls and connects take at least kMmNoticeFloorMs even when the
// request's budget is spent: an abort or cancel notice still gets a short chance to go out.
class mm_notice_scope {
 public:
  mm_notice_scope();
  ~mm_notice_scope();
  mm_notice_scope(const mm_notice_scope&) = delete;
  mm_notice_scope& operator=(const mm_notice_scope&) = delete;

 private:
  int64_t floor_ms_;
  time_value connect_deadline_;
};

// Stubs: one call each; the reply record is the stub's own, valid until its next call,
// which first releases what it still holds (a caller that keeps a list takes it out of
// the record).
mm_reply* mm_message_1(mm_request* request, CLIENT* client);
mm_reply* mm_are_you_alive_1(mm_request* request, CLIENT* client);
mm_reply* mm_get_next_1(mm_request* request, CLIENT* client);
mm_reply* mm_get_next_session_1(mm_request* request, CLIENT* client);
mm_reply* mm_peek_requests_1(mm_request* request, CLIENT* client);
mm_reply* mm_delete_1(mm_request* request, CLIENT* client);
mm_reply* mm_shutdown_1(mm_request* request, CLIENT* client);
mm_reply* mm_get_version_2(mm_request* request, CLIENT* client);
mm_reply* mm_get_next_request_id_1(mm_request* request, CLIENT* client);
// Session initialisation of this process at its module (procedure 7, request type 7).
mm_reply* mm_initialize_1(mm_request* request, CLIENT* client);
// The module's version check (procedure 10): a plain int argument (this side's module
// version, kMmLocalVersion) and a plain int result. 1 with *module_version, 0 on failure.
constexpr int32_t kMmLocalVersion = 3;
int32_t mm_version_check(CLIENT* client, int32_t own_version, int32_t* module_version);
// The RPC status of the latest stub call (RPC_SUCCESS after a reply).
clnt_stat mm_last_call_status();

// A client of the address's program: the installed client-creation edge of the session
// layer's operations when there is one (tests), else client_create.
CLIENT* mm_client_create(const PeerChannelAddress* address);

// Queue wrappers at the local message module.
int32_t pcm_getnext_sess_msg(const Session_Id* id, mm_session_message* out);
int32_t pcm_getnext_any_session_msg(mm_session_message* out);
int32_t pcm_getnext_request_msg(int32_t request_id, mm_session_message* out);
// 1 with the list (release with xdr_free(xdr_mm_request_list, list)), 0 none, -1 failure.
int32_t pcm_get_all_request_message(mm_request_list* list);
int32_t delete_queued_request(int32_t queue_id);  // 1 deleted, 0 failure
int32_t send_shutdown();                          // 1 done, 0 failure
// 1 alive, 0 not alive, -1 no answer, -2 no portmapper.
int32_t are_you_alive(const PeerChannelAddress* address);

// The lock shared with the local message module: held while its queue for this process
// is empty. Named "-<program>.<version>.<pid>" (msg_module_lock_name).
struct NamedMutex;
void set_msg_module_handle(NamedMutex* handle);
NamedMutex* get_msg_module_handle();
// "%s-%d.%d.%d" with the empty prefix, the module's program number and version and this
// process id.
void msg_module_lock_name(int32_t program, int32_t version, int32_t pid, char* out, size_t size);
// Waits up to timeout_ms for the lock: 1 when it stays held, 0 when it was free (taken
// and released again at once). No lock: 0.
int32_t ost_is_locked(NamedMutex* handle, int timeout_ms);
// Forgets the client's per-process state (the stubs' reply records, the lock handle).
void mm_client_reset();

// ---- session-message layer ------------------------------------------------------------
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
void comm_layer_shutdown();
void shutdown_in_channels(int32_t forget);
void sleep_microseconds(int32_t n);

// The one hook up to the communication-layer start: closes the inbound channel (its
// service transports and registrations). Installed by that start; empty does nothing.
using close_in_channel_fn = void (*)();
void set_close_in_channel_hook(close_in_channel_fn hook);

// Forgets the layer's per-process state (counters, flags, caches).
void session_messages_reset();

// ==== transport packet, input pump and session engine ===============================
// (owned by the session-engine work; add declarations only inside this section)

#include "platform/clock.h"
#include "toolkit/api/tk_types.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/service_types.h"

// ---- transport packet -------------------------------------------------------------------
// XDR routines answer 1 or 0; send_data, send_ack and receive_data leave a transp_status in
// their status record.

// Kinds of packet (field data_kind).
enum comm17_data_kind : int32_t {
  QUESTION = 0,        // a call; payload: its arguments
  ACK_WITH_REPLY = 1,  // the reply inside the acknowledgement of the call
  ACK = 2,             // a bare acknowledgement
  REPLY_TRANSFER = 3,  // the reply sent later as a call of its own
  ACK_ABORTED = 4,     // answered with an RPC system error, never on the wire
  SKIP = 5,            // set by the decoder on a packet of another session; never sent
};

// How the reply to a QUESTION comes back (field may_return_callback).
enum comm17_reply_mode : int32_t {
  MRC_REPLY_LATER = 0,      // ACK now, REPLY_TRANSFER later
  MRC_REPLY_IN_ACK = 1,     // ACK_WITH_REPLY
  MRC_NO_REPLY = 2,         // ACK now, nothing later (a terminating call)
  MRC_NO_ACK_NO_REPLY = 3,  // neither
};

// Transport statuses.
enum transp_status : int32_t {
  TRANSP_STATUS_OK = 0,
  TRANSP_STATUS_SYSERR = 1,
  TRANSP_STATUS_RPCERR = 2,
  TRANSP_STATUS_SVCERR = 3,
  TRANSP_STATUS_ENCODE = 4,  // encoding failure on the pipe transport (unnamed in the logs)
  TRANSP_STATUS_INTERNAL = 5,
};
// "TRANSP_STATUS_OK" ...; 4 and unknown values give "UNDEFINED".
const char* transp_status_name(int32_t status);

struct transp_status_record {
  int32_t status;
  rpc_err rpc_error;  // of a failed RPC call (TRANSP_STATUS_RPCERR)
};

// Packet fields 1 to 11, in wire order.
struct comm17_header {
  int32_t comm_version;  // 1 or 2 on the wire
  int32_t reserved;
  int32_t interface;
  int32_t function;
  int32_t interface_version;
  int32_t data_kind;
  int32_t id;  // on the wire only for comm_version 2 or more
  int32_t may_return_callback;
  PeerChannelAddress request_address;     // the sender's callback service
  PeerChannelAddress msg_module_address;  // the sender's message module (type 0: none)
  Session_Id session_id;
};

// A whole packet: the header and where its payload is coded from or into. request_data
// takes a QUESTION's arguments, reply_data the results of ACK_WITH_REPLY and
// REPLY_TRANSFER; the payload routines come from the comm app interface table through
// the session hooks. A null target refuses the payload that would go there.
struct comm17_packet {
  comm17_header header;
  void* reply_data;
  void* request_data;
};

// Most sockets a receive serves at once.
constexpr int32_t kTranspChannelSockets = 64;

// The channel of one exchange, by use: the peer's RPC client (sending a call), the RPC
// service transport of the call being answered (acknowledging), or the sockets to serve
// (receiving); pipes for comm type 2.
struct transp_channel {
  CLIENT* client;
  SVCXPRT* transport;
  int32_t socket_count;
  int sockets[kTranspChannelSockets];
  int pipe_read;
  int pipe_write;
};

// The transport record of one send or receive.
struct Session_transp_data {
  comm17_header header;
  comm17_header answer_header;  // the header as last sent or as answered by the peer
  void* reply_data;
  void* request_data;
  int32_t comm_version;  // 0 VER_1, 1 and 2 VER_2_0
  int32_t comm_type;     // 1 ONC RPC over TCP, 2 pipes
  transp_channel channel;
  PeerChannelAddress temp_client_address;  // VER_1: where a reply sent as a call goes
  int32_t received;                        // 1 once a dispatch stored an incoming packet
  peer_handle expected_peer;
};

// Fields 1-11 (nothing to do in free mode).
bool_t xdr_session_transmit_data(XDR* xdrs, comm17_packet* packet);
// The whole packet. Decoding checks the session id and, for a REPLY_TRANSFER, the request
// id (a mismatch decodes as SKIP without payload), finds the sender in the peer
// database, refuses comm versions outside 1..2 and unknown data kinds.
bool_t xdr_comm17_packet(XDR* xdrs, comm17_packet* packet);

// Sends the record's packet; for VER_2_0 the peer's answer header is left in the record.
// seconds: the RPC time-out (a REPLY_TRANSFER always uses 30).
void send_data(Session_transp_data* record, transp_status_record* status, int32_t seconds);
// Answers the call held in the record (its RPC service transport).
void send_ack(Session_transp_data* record, transp_status_record* status);
// Serves the record's sockets once; an incoming packet is left in the record (received 1).
void receive_data(Session_transp_data* record, transp_status_record* status);
// Dispatch routine of the callback service for VER_2_0 packets.
void peer_dispatch_sunrpc_VER_2_0(svc_req* request, SVCXPRT* transport);
// A TCP client of the address's RPC program and version, connected within the connect
// time limit; nullptr when it cannot be made.
CLIENT* client_create(const PeerChannelAddress* address);
// A call waiting for its answer on this service transport (received, not yet acknowledged).
bool transport_answer_pending(const SVCXPRT* transport);
// Gives up the answer of a call that expects none (its transport is served again).
void transport_forget_call(SVCXPRT* transport);

// ---- input pump ---------------------------------------------------------------------------

struct comm_session;

constexpr int32_t kInputKindSocket = 1;
constexpr int32_t kInputKindPipe = 2;

struct comm_input_entry {
  int32_t kind;  // kInputKind*
  int handle;    // socket or pipe descriptor
  int32_t ready;
  peer_handle peer;  // the pipe peer; slot index -1 for sockets
};

// The process-wide input array; grows by 5 entries.
struct comm_input_array {
  comm_input_entry* entries;
  int32_t capacity;
};

// One input cycle of the engine: sets the session's token (NO_INPUT, TIMED_OUT,
// RPC_SAME_SID or CALLBACK_ARRIVED); false with p_error on failure.
bool check_input_from_peers(comm_session* session);
// Fills the array with the service sockets and pipe peers; answers the count.
int32_t get_all_peer_inputs(int32_t* count, comm_input_array* inputs);
// 0 when the wait worked (*index the chosen entry, -1 none ready), 1 when it failed.
int32_t comm_test_for_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* index);
// Number of ready inputs (0 none within the time, -1 failure); marks them, *first the lowest.
int32_t comm_detect_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* first);
// A ready entry chosen fairly (alternating scan direction), -1 when none.
int32_t comm_choose_input(int32_t count, comm_input_array* inputs);
// Waits up to `wait` for queued session requests and serves one within `budget`; 1.
int32_t pump_service_requests(time_value wait, time_value budget);

// ---- session engine -----------------------------------------------------------------------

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

// One outgoing call; *status is the run's p_error (see run_call_session).
void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
               void* request_data, void* reply_data, time_value timeout, int32_t* status);
void run_call_session(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
                      void* request_data, void* reply_data, time_value timeout, int32_t terminating,
                      int32_t* status, session_timeout_callback timeout_callback = nullptr);
// Serves one call that another peer has queued for this process.
void service_pending_call(time_value budget);
bool engine(comm_session* session);
bool wait_for_input(comm_session* session);
bool change_state(comm_session* session);
bool negotiate_session(comm_session* session, int32_t* p_error);
int32_t msg_module_alive();
// Answers the previous value.
int32_t set_msg_module_alive(int32_t value);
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
  int32_t choose_direction;        // 1 or -1, negated on every fair choice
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
// Back to the start state (frees the input array, forgets pending answers).
void reset_session_engine_globals();
