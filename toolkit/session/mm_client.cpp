// The client side of the message-module protocol: the records and their XDR, one stub per
// procedure, the queue wrappers at the local message module, the liveness query of a
// module at an address and the lock shared with the local module.
#include "toolkit/session/mm_client.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/end_signals.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/packet.h"
#include "platform/named_mutex.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/session/session_state.h"

namespace {

enum stub_slot { kSlotMessage, kSlotAlive, kSlotNext, kSlotNextSession, kSlotPeek, kSlotDelete, kSlotShutdown,
                 kSlotVersion, kSlotNextRequest, kSlotInitialize, kSlotCount };
static_assert(kSlotCount == kMmStubSlots, "one reply record per stub");


// Enum fields travel as XDR enums; free mode leaves them alone.
bool_t xdr_enum_field(XDR* xdrs, int32_t* value) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  enum_t v = *value;
  if (!xdr_enum(xdrs, &v)) return FALSE;
  *value = v;
  return TRUE;
}

// The peek count, refused above the list cap in both directions before the array coder
// allocates anything for it.
bool_t xdr_peek_count(XDR* xdrs, int32_t* count) {
  if (!xdr_int(xdrs, count)) return FALSE;
  if (xdrs->x_op != XDR_FREE && *count > kMmPeekMaxEntries) return FALSE;
  return TRUE;
}

bool_t xdr_queued_element(XDR* xdrs, void* element) {
  return xdr_mm_queued_message(xdrs, static_cast<mm_queued_message*>(element));
}

// BRANTEL_MM_CALL_TIMEOUT seconds (1..300), else 300; read at the first call of the
// process (and again after reread_mm_call_timeout_setting), not at every call.
bool g_timeout_read = false;
timeval g_configured_timeout{300, 0};

timeval read_configured_timeout() {
  timeval timeout{300, 0};
  if (const char* text = std::getenv("BRANTEL_MM_CALL_TIMEOUT"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && seconds > 0 && seconds <= 300) timeout.tv_sec = seconds;
  }
  return timeout;
}

bool shorter(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

timeval configured_timeout() {
  if (!g_timeout_read) {
    g_configured_timeout = read_configured_timeout();
    g_timeout_read = true;
  }
  return g_configured_timeout;
}

mm_reply* call_stub(stub_slot slot, const char* name, uint32_t procedure, mm_request* request, CLIENT* client) {
  mm_reply& reply = g_session.mm.replies[slot];
  g_session.mm.last_cut_short = false;
  // What the previous reply of this stub still holds (a list a caller did not take, such
  // as one a module sent where none belongs) goes now, before the record is reused.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(&reply));
  std::memset(&reply, 0, sizeof reply);
  if (client == nullptr || request == nullptr) {
    g_session.mm.last_status = RPC_FAILED;
    comm_log_printf(name, "no client to the message module");
    return nullptr;
  }
  const timeval timeout = mm_call_timeout();
  const clnt_stat status =
      rpc_call_unless_ended(client, procedure, reinterpret_cast<xdrproc_t>(xdr_mm_request), request,
                            reinterpret_cast<xdrproc_t>(xdr_mm_reply), &reply, timeout);
  g_session.mm.last_status = status;
  const timeval configured = configured_timeout();
  g_session.mm.last_cut_short = status == RPC_TIMEDOUT && shorter(timeout, configured);
  if (status != RPC_SUCCESS) {
    if (status == RPC_INTR) {
      comm_log_printf(name, "%s: %s", name, clnt_sperrno(status));
    } else {
      comm_log_printf(name, "%s", clnt_sperror(client, name));
    }
    // A reply that failed half-way may hold part of a list.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(&reply));
    std::memset(&reply, 0, sizeof reply);
    return nullptr;
  }
  return &reply;
}

CLIENT* local_module_client() {
  const session_layer_ops& ops = get_session_layer_ops();
  if (ops.local_module_client != nullptr) return ops.local_module_client();
  CLIENT* client = nullptr;
  if (get_msg_module_channel(&client) != 0) return nullptr;
  return client;
}

// A call to our module that got no reply leaves the client's record stream behind the
// module's replies (the next reply would be skipped as the rest of the unanswered one):
// the client goes, and the next call connects anew. A client a test installed stays.
void forget_local_client() {
  if (get_session_layer_ops().local_module_client == nullptr) drop_msg_module_channel();
}

bool lock_held() { return ost_is_locked(g_session.mm.lock, 0) == 1; }

// The three next-message queries share their steps.
int32_t queue_query(mm_request* request, mm_reply* (*stub)(mm_request*, CLIENT*), int32_t expected,
                    mm_session_message* out) {
  if (lock_held()) return 0;
  if (out == nullptr) return -1;
  CLIENT* client = local_module_client();
  if (client == nullptr) return -1;
  mm_reply* reply = stub(request, client);
  if (reply == nullptr) forget_local_client();
  if (reply == nullptr || reply->type != expected) {
    if (reply != nullptr) xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
    return -1;
  }
  if (reply->u.queued.queue_id == 0) return 0;
  *out = reply->u.queued.message;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  return 1;
}


}  // namespace

const char* sm_type_name(int32_t type) {
  static const char* const kNames[] = {"SM_TYPE_NULL",        "SM_TYPE_MESSAGE", "SM_TYPE_ARE_YOU_ALIVE",
                                       "SM_TYPE_GET_NEXT",    "SM_TYPE_GET_NEXT_SESSION",
                                       "SM_TYPE_PEEK_REQUESTS", "SM_TYPE_DELETE", "SM_TYPE_INITIALIZE",
                                       "SM_TYPE_ERROR"};
  static char text[40];
  if (type >= 0 && type <= 8) return kNames[type];
  std::snprintf(text, sizeof text, "Invalid type %d", type);
  return text;
}

// ---- XDR ------------------------------------------------------------------------------

bool_t xdr_mm_session_message(XDR* xdrs, mm_session_message* message) {
  if (message == nullptr) return FALSE;
  return xdr_enum_field(xdrs, &message->msg_type) && xdr_Session_Id(xdrs, &message->session_id) &&
         xdr_int(xdrs, &message->request_id) && xdr_PeerChannelAddress(xdrs, &message->request_address) &&
         xdr_PeerChannelAddress(xdrs, &message->msg_module_address) && xdr_enum_field(xdrs, &message->reason) &&
         xdr_int(xdrs, &message->incarnation);
}

bool_t xdr_mm_queued_message(XDR* xdrs, mm_queued_message* entry) {
  if (entry == nullptr) return FALSE;
  if (!xdr_int(xdrs, &entry->queue_id)) return FALSE;
  if (entry->queue_id == 0) {
    if (xdrs->x_op == XDR_DECODE) std::memset(&entry->message, 0, sizeof entry->message);
    return TRUE;
  }
  return xdr_mm_session_message(xdrs, &entry->message);
}

bool_t xdr_mm_request_list(XDR* xdrs, mm_request_list* list) {
  if (list == nullptr) return FALSE;
  void* array = list->entries;
  if (xdrs->x_op == XDR_DECODE) array = nullptr;
  const bool_t ok = xdr_xar(xdrs, &array, 1, sizeof(mm_queued_message), &xdr_peek_count, &xdr_queued_element,
                            list->count, 0, 0, 0, 0);
  list->entries = static_cast<mm_queued_message*>(array);
  if (xdrs->x_op == XDR_FREE) {
    list->count = 0;
  } else if (xdrs->x_op == XDR_DECODE) {
    // The count is the one of the array that was made, not a number read on its own.
    const int32_t count = xar_count_or_minus_one(array);
    list->count = count < 0 ? 0 : count;
  }
  return ok;
}

bool_t xdr_mm_request(XDR* xdrs, mm_request* request) {
  if (request == nullptr) return FALSE;
  if (!xdr_enum_field(xdrs, &request->type)) return FALSE;
  switch (request->type) {
    case SM_TYPE_MESSAGE:
      return xdr_mm_session_message(xdrs, &request->u.message);
    case SM_TYPE_GET_NEXT_SESSION:
      return xdr_Session_Id(xdrs, &request->u.session_id);
    case SM_TYPE_DELETE:
      return xdr_int(xdrs, &request->u.queue_id);
    case SM_TYPE_INITIALIZE:
      return xdr_int(xdrs, &request->u.init.argument) && xdr_int(xdrs, &request->u.init.incarnation) &&
             xdr_enum_field(xdrs, &request->u.init.comm_version);
    case kSmTypeShutdown:
      return xdr_bool(xdrs, &request->u.shutdown_flag);
    case kSmTypeGetVersion:
      return xdr_enum_field(xdrs, &request->u.comm_version);
    case kSmTypeGetNextForRequest:
      return xdr_int(xdrs, &request->u.request_id);
    default:
      return TRUE;
  }
}

bool_t xdr_mm_reply(XDR* xdrs, mm_reply* reply) {
  if (reply == nullptr) return FALSE;
  if (xdrs->x_op != XDR_FREE && !xdr_int(xdrs, &reply->type)) return FALSE;
  switch (reply->type) {
    case SM_TYPE_MESSAGE:
    case SM_TYPE_ARE_YOU_ALIVE:
      return xdr_int(xdrs, &reply->u.incarnation);
    case SM_TYPE_GET_NEXT:
    case SM_TYPE_GET_NEXT_SESSION:
    case kSmTypeGetNextForRequest:
      return xdr_mm_queued_message(xdrs, &reply->u.queued);
    case SM_TYPE_PEEK_REQUESTS:
      return xdr_mm_request_list(xdrs, &reply->u.requests);
    case SM_TYPE_INITIALIZE:
      return xdr_int(xdrs, &reply->u.session_number);
    case SM_TYPE_ERROR:
      return xdr_enum_field(xdrs, &reply->u.error);
    case kSmTypeVersionFirstForm:
    case kSmTypeGetVersion:
      return xdr_enum_field(xdrs, &reply->u.comm_version);
    default:
      return TRUE;
  }
}

// ---- stubs ----------------------------------------------------------------------------

// A call made for a request never outlasts what is left of that request's budget (a
// frozen peer module would otherwise hold the request for the whole time-out).
void reread_mm_call_timeout_setting() { g_timeout_read = false; }

timeval mm_call_timeout() {
  const timeval timeout = budget_timeout(configured_timeout(), g_session.mm.call_floor_ms);
  if (end_signal_received() == 0) return timeout;
  const timeval end_limit{static_cast<time_t>(kMmEndCallMs / 1000), static_cast<suseconds_t>((kMmEndCallMs % 1000) * 1000)};
  return shorter(end_limit, timeout) ? end_limit : timeout;
}

bool mm_last_call_cut_short() { return g_session.mm.last_cut_short; }

mm_notice_scope::mm_notice_scope() : floor_ms_(g_session.mm.call_floor_ms), connect_deadline_(connect_deadline()) {
  g_session.mm.call_floor_ms = kMmNoticeFloorMs;
  if (run_budget_left_ms() >= 0 && run_budget_left_ms() < kMmNoticeFloorMs) {
    const time_value floor{0, static_cast<int32_t>(kMmNoticeFloorMs * 1000)};
    time_value extended{};
    make_deadline(&floor, &extended);
    set_connect_deadline(extended);
  }
}

mm_notice_scope::~mm_notice_scope() {
  g_session.mm.call_floor_ms = floor_ms_;
  set_connect_deadline(connect_deadline_);
}

int32_t mm_send_session_message(const Session_Id* id, int32_t msg_type, int32_t* reply_type) {
  CLIENT* client = local_module_client();
  if (client == nullptr) return kMmNoModule;
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  const int32_t request_id = next_request_id();
  if (create_session_message(id, msg_type, &request.u.message) != 0) return kMmMessageNotBuilt;
  request.u.message.request_id = request_id;
  const mm_reply* reply = mm_message_1(&request, client);
  if (reply == nullptr) return kMmNoReply;
  if (reply_type != nullptr) *reply_type = reply->type;
  return kMmReplied;
}

mm_reply* mm_message_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotMessage, "mm_message_1", kMmProcMessage, request, client);
}
mm_reply* mm_are_you_alive_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotAlive, "mm_are_you_alive_1", kMmProcAreYouAlive, request, client);
}
mm_reply* mm_get_next_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotNext, "mm_get_next_1", kMmProcGetNext, request, client);
}
mm_reply* mm_get_next_session_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotNextSession, "mm_get_next_session_1", kMmProcGetNextSession, request, client);
}
mm_reply* mm_peek_requests_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotPeek, "mm_peek_requests_1", kMmProcPeekRequests, request, client);
}
mm_reply* mm_delete_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotDelete, "mm_delete_1", kMmProcDelete, request, client);
}
mm_reply* mm_shutdown_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotShutdown, "mm_shutdown_1", kMmProcShutdown, request, client);
}
mm_reply* mm_get_version_2(mm_request* request, CLIENT* client) {
  return call_stub(kSlotVersion, "mm_get_version_2", kMmProcGetVersion, request, client);
}
mm_reply* mm_get_next_request_id_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotNextRequest, "mm_get_next_request_id_1", kMmProcGetNextForRequest, request, client);
}

mm_reply* mm_initialize_1(mm_request* request, CLIENT* client) {
  return call_stub(kSlotInitialize, "mm_initialize_1", kMmProcInitialize, request, client);
}

int32_t mm_version_check(CLIENT* client, int32_t own_version, int32_t* module_version) {
  if (client == nullptr || module_version == nullptr) return 0;
  int32_t answer = 0;
  const clnt_stat status =
      rpc_call_unless_ended(client, kMmProcVersionCheck, reinterpret_cast<xdrproc_t>(xdr_int), &own_version,
                            reinterpret_cast<xdrproc_t>(xdr_int), &answer, mm_call_timeout());
  g_session.mm.last_status = status;
  if (status != RPC_SUCCESS) {
    comm_log_printf("mm_version_check", "%s", clnt_sperror(client, "mm_version_check"));
    return 0;
  }
  *module_version = answer;
  return 1;
}

CLIENT* peer_channel_client_create(const PeerChannelAddress* address) {
  const session_layer_ops& ops = get_session_layer_ops();
  return ops.client_create != nullptr ? ops.client_create(address) : client_create(address);
}

clnt_stat mm_last_call_status() { return g_session.mm.last_status; }

bool mm_shutdown_answered() { return g_session.mm.shutdown_answered; }

// ---- queue wrappers ---------------------------------------------------------------------

int32_t pcm_getnext_sess_msg(const Session_Id* id, mm_session_message* out) {
  mm_request request{};
  request.type = SM_TYPE_GET_NEXT_SESSION;
  if (id != nullptr) request.u.session_id = *id;
  return queue_query(&request, &mm_get_next_session_1, SM_TYPE_GET_NEXT_SESSION, out);
}

int32_t pcm_getnext_any_session_msg(mm_session_message* out) {
  mm_request request{};
  request.type = SM_TYPE_GET_NEXT;
  return queue_query(&request, &mm_get_next_1, SM_TYPE_GET_NEXT, out);
}

int32_t pcm_getnext_request_msg(int32_t request_id, mm_session_message* out) {
  mm_request request{};
  request.type = kSmTypeGetNextForRequest;
  request.u.request_id = request_id;
  return queue_query(&request, &mm_get_next_request_id_1, kSmTypeGetNextForRequest, out);
}

int32_t pcm_get_all_request_message(mm_request_list* list) {
  if (lock_held()) return 0;
  if (list == nullptr) return -1;
  *list = {};
  CLIENT* client = local_module_client();
  if (client == nullptr) {
    set_msg_module_alive(0);
    return -1;
  }
  mm_request request{};
  request.type = SM_TYPE_PEEK_REQUESTS;
  mm_reply* reply = mm_peek_requests_1(&request, client);
  if (reply == nullptr) {
    comm_log_printf("pcm_get_all_request_message", "call to message module failed");
    forget_local_client();
    // Only a module that stayed silent for its whole time-out is gone. A call cut short by
    // the request's budget or by an end signal says nothing about the module: it fails
    // this run and the module stays up for the next request.
    if (!mm_last_call_cut_short() && end_signal_received() == 0) set_msg_module_alive(0);
    return -1;
  }
  if (reply->type != SM_TYPE_PEEK_REQUESTS) {
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
    return -1;
  }
  if (reply->u.requests.count <= 0) {
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
    return 0;
  }
  // The list now belongs to the caller.
  *list = reply->u.requests;
  reply->u.requests = {};
  return 1;
}

int32_t delete_queued_request(int32_t queue_id) {
  if (lock_held()) return 0;
  CLIENT* client = local_module_client();
  if (client == nullptr) return 0;
  mm_request request{};
  request.type = SM_TYPE_DELETE;
  request.u.queue_id = queue_id;
  mm_reply* reply = mm_delete_1(&request, client);
  if (reply == nullptr) {
    forget_local_client();
    return 0;
  }
  const bool ok = reply->type == SM_TYPE_DELETE;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  return ok ? 1 : 0;
}

int32_t send_shutdown() {
  g_session.mm.shutdown_answered = false;
  CLIENT* client = local_module_client();
  if (client == nullptr) {
    comm_log_printf("send_shutdown", "channel is invalid");
    return 0;
  }
  mm_request request{};
  request.type = kSmTypeShutdown;
  request.u.shutdown_flag = FALSE;
  mm_reply* reply = mm_shutdown_1(&request, client);
  if (reply == nullptr) {
    comm_log_printf("send_shutdown", "RPC to message module failed");
    return 0;
  }
  const int32_t type = reply->type;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  if (type != kSmTypeShutdown) {
    comm_log_printf("send_shutdown", "Unexpected response type %s", sm_type_name(type));
    return 0;
  }
  g_session.mm.shutdown_answered = true;
  return 1;
}

int32_t are_you_alive(const PeerChannelAddress* address) {
  CLIENT* client = peer_channel_client_create(address);
  if (client == nullptr) {
    time_value second{1, 0};
    sleep_timeval(&second);
    client = peer_channel_client_create(address);
  }
  if (client == nullptr) {
    comm_log_printf("are_you_alive", "%s", clnt_spcreateerror("client_create warning"));
    return rpc_createerr.cf_stat == RPC_PMAPFAILURE ? -2 : -1;
  }
  mm_request request{};
  request.type = SM_TYPE_ARE_YOU_ALIVE;
  mm_reply* reply = mm_are_you_alive_1(&request, client);
  session_destroy_client(client);
  if (reply == nullptr) {
    comm_log_printf("are_you_alive", "clnt_call warning");
    return -1;
  }
  if (reply->type == SM_TYPE_ERROR) {
    stderr_printf("Error response to are_you_alive (error = %d)\n", reply->u.error);
    return 0;
  }
  return reply->u.incarnation != 0 ? 1 : 0;
}

// ---- the lock shared with the module --------------------------------------------------

void set_msg_module_handle(NamedMutex* handle) { g_session.mm.lock = handle; }

NamedMutex* get_msg_module_handle() { return g_session.mm.lock; }

void msg_module_lock_name(int32_t program, int32_t version, int32_t pid, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s-%d.%d.%d", "", program, version, pid);
}

int32_t ost_is_locked(NamedMutex* handle, int timeout_ms) {
  const session_layer_ops& ops = get_session_layer_ops();
  if (ops.module_lock_test != nullptr) return ops.module_lock_test(handle, timeout_ms);
  if (handle == nullptr) return 0;
  // The wait ends the moment the module frees the lock (it does so as soon as something
  // is queued for us), so an answer is taken without any polling step.
  switch (named_mutex_wait(handle, timeout_ms < 0 ? 0 : timeout_ms)) {
    case MutexWait::acquired:
      named_mutex_release(handle);
      return 0;
    case MutexWait::timeout:
      return 1;
    case MutexWait::failed:
    default:
      // The lock cannot tell; the queries then ask the module itself.
      return 0;
  }
}

void mm_client_reset() {
  for (mm_reply& reply : g_session.mm.replies) {
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(&reply));
    std::memset(&reply, 0, sizeof reply);
  }
  g_session.mm.lock = nullptr;
  g_session.mm.last_status = RPC_SUCCESS;
  g_session.mm.shutdown_answered = false;
  reread_mm_call_timeout_setting();
}
