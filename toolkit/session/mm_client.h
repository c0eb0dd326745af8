// The message-module client: the message formats of the message-module protocol, one
// stub per procedure of the module (each call with the module call time-out), the queue
// wrappers at this process's own module and the lock shared with it.
//
// Results: stubs answer their own reply record (valid until their next call) or nullptr
// when the call failed; the queue wrappers answer 1 (got one), 0 (nothing) or -1
// (failure); delete_queued_request and send_shutdown 1 or 0; are_you_alive 1 alive,
// 0 not alive, -1 no answer, -2 no portmapper. Nothing throws.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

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
// the current floor (kMmCallFloorMs, or kMmNoticeFloorMs while a notice is sent). Once an
// end signal has come, every call (the clean-up's shut-down request above all) waits at
// most kMmEndCallMs: a module that does not answer by then is ended with its process, and
// the worker ends within about a second of the signal. The setting is read once, at the
// first call of the process.
timeval mm_call_timeout();
// Makes the next message-module call read BRANTEL_MM_CALL_TIMEOUT again (for tests that
// change it).
void reread_mm_call_timeout_setting();
constexpr int64_t kMmCallFloorMs = 1000;
constexpr int64_t kMmNoticeFloorMs = 2000;
constexpr int64_t kMmEndCallMs = 1000;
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
// The latest stub call timed out within a time-out cut short by the request's budget: the
// module did not answer in what was left of the request, which does not tell it is gone.
bool mm_last_call_cut_short();

// A TCP RPC client of the program and version at a peer channel address: a peer's
// message module, or the application at a peer's request address (its out channel).
// Made by the session layer's installed client-creation edge when there is one (tests),
// else by client_create; nullptr when it cannot be made. The caller owns the client and
// releases it with session_destroy_client.
CLIENT* peer_channel_client_create(const PeerChannelAddress* address);

// Answers of mm_send_session_message.
enum : int32_t {
  kMmNoModule = -2,         // no client to this process's own message module
  kMmMessageNotBuilt = -1,  // the session message could not be made
  kMmNoReply = 0,           // the call to the message module failed
  kMmReplied = 1,           // a reply arrived; its type is in *reply_type
};
// Builds a session message of msg_type for id with the next request id (next_request_id)
// and sends it as a MESSAGE request to this process's own message module.
int32_t mm_send_session_message(const Session_Id* id, int32_t msg_type, int32_t* reply_type);

// Queue wrappers at the local message module.
int32_t pcm_getnext_sess_msg(const Session_Id* id, mm_session_message* out);
int32_t pcm_getnext_any_session_msg(mm_session_message* out);
int32_t pcm_getnext_request_msg(int32_t request_id, mm_session_message* out);
// 1 with the list (release with xdr_free(xdr_mm_request_list, list)), 0 none, -1 failure.
// A failure marks the module not alive only when it had its whole time-out to answer (not
// cut short by the request's budget) and no end signal came.
int32_t pcm_get_all_request_message(mm_request_list* list);
int32_t delete_queued_request(int32_t queue_id);  // 1 deleted, 0 failure
int32_t send_shutdown();                          // 1 done, 0 failure
// Whether the module answered the latest send_shutdown (a module that did not is not
// waited for before it is ended).
bool mm_shutdown_answered();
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
// Forgets the client's per-process state (the stubs' reply records, the lock handle); the
// next call reads the call time-out setting again.
void mm_client_reset();
