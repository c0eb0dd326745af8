// The session engine: a state machine run once per outgoing call (kind 1) or per call
// another peer queued for this process (kind 2). Each cycle the input step of the
// current state yields a token and the transition step acts on (state, token).
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/kit_diag.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/session_state.h"

namespace {

constexpr int32_t kLivenessCycles = 100;
constexpr int32_t kReplyTransferSeconds = 30;
constexpr int32_t kAbortReasonError = 2;
constexpr int32_t kAbortReasonNoProc = 3;
constexpr int32_t kAbortReasonServiceFailed = 8;

session_engine_globals make_start_globals() {
  session_engine_globals g{};
  g.choose_direction = 1;
  return g;
}

// ---- the session stack, within the run's own entries ----------------------------------------

bool pop_own(comm_session* s, session_stack_entry* out = nullptr) {
  if (session_stack_depth() <= s->stack_base) return false;
  return pop_session_stack(out);
}

bool push_or_fail(comm_session* s, const session_stack_entry& entry) {
  if (push_session_stack(&entry)) return true;
  comm_log_error("change_state", "session stack full, the run fails");
  s->p_error = P_ERROR_INTERNAL;
  s->state = IN_APPN;
  return false;
}

// The current session id for a packet about to go out; without one the run ends with
// p_error 8 (nothing a peer sends may end the process).
bool current_sid(comm_session* s, const char* caller, Session_Id* out) {
  if (get_current_session_id(out)) return true;
  comm_log_error(caller, "get_current_session_id failed \n");
  s->p_error = P_ERROR_INTERNAL;
  return false;
}

// Whole seconds of what is left of the run's budget (at least 1): the bound handed to a
// send or a negotiation, which cut it to the budget's milliseconds themselves.
int32_t budget_seconds(const comm_session* s) {
  const int64_t left_ms = run_budget_left_ms();
  if (left_ms < 0) return s->timeout_seconds;
  const int64_t seconds = (left_ms + 999) / 1000;
  return static_cast<int32_t>(seconds < 1 ? 1 : (seconds > INT32_MAX ? INT32_MAX : seconds));
}

void log_stack(const char* caller) { comm_log_printf(caller, "current stack state:\n %s\n", print_session_stack()); }

// The call's time-out passed before its reply: the caller's callback hears of it once.
void report_timeout(comm_session* s) {
  if (s->timeout_callback == nullptr || s->timeout_reported != 0 || s->kind != kRunOutgoingCall) return;
  s->timeout_reported = 1;
  const int32_t answer = s->timeout_callback();
  comm_log_printf("engine", "time-out callback answered %d", answer);
}

// A call whose answer did not come (or could not be sent or read, or the end of the
// process cut it short) may leave the peer holding the connection: the next call to that
// peer takes a new one.
void drop_connection_after(peer_handle peer, const transp_status_record& status) {
  if (status.status != TRANSP_STATUS_RPCERR) return;
  const clnt_stat rc = status.rpc_error.re_status;
  if (rc == RPC_TIMEDOUT || rc == RPC_CANTRECV || rc == RPC_CANTSEND || rc == RPC_INTR) release_peer_out_channel(peer);
}

// ---- sending the call -----------------------------------------------------------------------

bool send_the_call(comm_session* s) {
  constexpr const char* kTag = "send_the_call";
  // A handle whose peer record is gone (freed, or its slot since taken by another peer)
  // names nobody to send to: the call ends as for a peer that went away, nothing is sent.
  if (!validate_peer_handle(s->peer)) {
    comm_log_error(kTag, "peer %d is no longer known", s->peer.array_index);
    s->p_error = P_ERROR_PEER_GONE;
    s->state = IN_APPN;
    return true;
  }
  s->state = GOT_RPC_REPLY;
  Session_transp_data record{};
  comm17_header& h = record.header;
  h.interface = s->interface_number;
  h.function = s->function_number;
  h.interface_version = s->interface_version;
  h.data_kind = QUESTION;
  h.id = get_last_request_id();
  if (s->terminating != 0) {
    h.may_return_callback = MRC_NO_REPLY;
  } else {
    const int32_t may = procedure_may_call_back(s->interface_number, s->function_number);
    h.may_return_callback = may == 1 ? MRC_REPLY_LATER : MRC_REPLY_IN_ACK;
  }
  get_cback_service_address(&h.request_address);
  get_msg_module_address(&h.msg_module_address);
  record.request_data = s->request_data;
  record.reply_data = s->reply_data;
  record.call_timeout = s->timeout;
  if (get_peer_comm_version(s->peer, &record.comm_version) == 0) comm_log_error(kTag, "get_peer_comm_version failed \n");
  if (get_peer_comm_type(s->peer, &record.comm_type) == 0) comm_log_error(kTag, "get_peer_comm_type failed \n");
  peer_channel channel{};
  if (get_peer_out_channel(s->peer, &channel) == 0) {
    comm_log_error(kTag, "get_peer_out_channel failed \n");
  } else {
    record.channel.client = channel.client;
    record.channel.pipe_read = channel.pipe_read;
    record.channel.pipe_write = channel.pipe_write;
  }
  if (get_peer_out_request_address(s->peer, &record.temp_client_address) == 0) {
    comm_log_error(kTag, "get_peer_out_request_address failed");
  }
  record.expected_peer = s->peer;
  if (!current_sid(s, kTag, &h.session_id)) {
    s->state = IN_APPN;
    return false;
  }
  const int32_t sent_id = h.id;
  const int32_t sent_mrc = h.may_return_callback;
  const Session_Id sent_sid = h.session_id;

  transp_status_record status{};
  send_data(&record, &status, budget_seconds(s));
  s->transport = record;
  if (status.status != TRANSP_STATUS_OK) {
    s->p_error = peer_skips_negotiation(s->peer) && sent_mrc == MRC_REPLY_IN_ACK ? P_ERROR_REJECTED : P_ERROR_TRANSPORT;
    comm_log_error(kTag, "send_data returned %s", transp_status_name(status.status));
    if (status.status == TRANSP_STATUS_RPCERR && status.rpc_error.re_status == RPC_TIMEDOUT) report_timeout(s);
    drop_connection_after(s->peer, status);
    int32_t version = -1;
    if (get_peer_comm_version(s->peer, &version) != 0 && version == 0 && status.status == TRANSP_STATUS_RPCERR) {
      comm_log_printf(kTag, "Invalidating version 1 peer");
      invalidate_peer(s->peer);
    } else {
      abort_this_session(s->peer, kAbortReasonError);
    }
    set_session_abort_reason(kAbortReasonError);
    s->state = IN_APPN;
    return true;
  }
  s->p_error = P_ERROR_NONE;
  session_stack_entry entry{};
  entry.prod = s->interface_number;
  entry.peer = s->peer;
  entry.request_func = s->function_number;  // a reply transfer must name it
  entry.session_id = sent_sid;
  entry.request_id = sent_id;
  if (record.header.data_kind == ACK_WITH_REPLY || s->terminating != 0) {
    entry.cb_state = CALLBACK_NOOP;
    comm_log_printf(kTag, "callback state set to CALLBACK_NOOP");
  } else {
    entry.cb_state = CALLBACK_WAITING_FOR_CALLBACK;
    comm_log_printf(kTag, "callback state set to CALLBACK_WAITING_FOR_CALLBACK");
  }
  return push_or_fail(s, entry);
}

// ---- serving a call -----------------------------------------------------------------------

// What the argument release needs to free the decoded arguments the way they were decoded.
struct argument_release {
  service_release closure;  // first: the service sees a service_release*
  int32_t interface;
  int32_t interface_version;
  int32_t function;
  int32_t data_kind;
};

void release_arguments(service_release* closure, void* data) {
  auto* r = reinterpret_cast<argument_release*>(closure);
  if (r == nullptr) return;
  if (data != nullptr) {
    comm17_packet packet{};
    packet.header.interface = r->interface;
    packet.header.interface_version = r->interface_version;
    packet.header.function = r->function;
    packet.header.data_kind = r->data_kind;
    packet.request_data = data;
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_comm17_packet(&x, &packet);
  }
  std::free(r);
}

// Frees decoded arguments that no service took over.
void free_unserved_arguments(comm_session* s) {
  if (s->argument_slot == nullptr) return;
  comm17_packet packet{};
  packet.header = s->transport.header;
  packet.header.data_kind = QUESTION;
  packet.request_data = &s->argument_slot;
  XDR x{};
  x.x_op = XDR_FREE;
  xdr_comm17_packet(&x, &packet);
  s->argument_slot = nullptr;
}

// Answers a received call with a system error (a call that will not be served).
void refuse_call(const Session_transp_data* received) {
  if (received->channel.transport == nullptr || !transport_answer_pending(received->channel.transport)) return;
  Session_transp_data refusal = *received;
  refusal.header.data_kind = ACK_ABORTED;
  transp_status_record status{};
  send_ack(&refusal, &status);
}

// ---- serving a call: the steps of serve_the_call -------------------------------------------

constexpr const char* kServeTag = "service_loop";

// A call from the partner being served, across the steps of serve_the_call.
struct served_call {
  // The transport record of the received QUESTION: its header, channel block and the
  // caller's comm version and type, which the answer reuses.
  Session_transp_data received{};
  // The call's session stack entry: what is owed to the caller (cb_state) and, once the
  // service has run, the abort reason set meanwhile.
  session_stack_entry entry{};
  // The session was aborted during or after the service, and the reason passed on to the
  // peer of this run's own call.
  bool aborted = false;
  int32_t abort_reason = 0;
  // Sending the reply, or the acknowledgement that carries it, failed.
  bool reply_failed = false;
};

// A call that will not be served: the caller's waiting call gets a refusal and the
// decoded arguments go.
void drop_unserved_call(comm_session* s, const served_call& call) {
  refuse_call(&call.received);
  free_unserved_arguments(s);
}

// The steps below answer std::nullopt when the serve goes on to the next step, or what
// serve_the_call answers when the step ends the serve.

// Takes the received call and makes its stack entry in the current session; without a
// current session id the call is refused and the step fails.
std::optional<bool> open_served_entry(comm_session* s, served_call& call) {
  call.received = s->transport;
  const comm17_header& header = call.received.header;
  call.entry.prod = s->caller_interface_number;
  call.entry.peer = s->caller;
  call.entry.request_id = header.id;
  call.entry.request_func = header.function;
  call.entry.abort_reason = 0;
  if (!current_sid(s, kServeTag, &call.entry.session_id)) {
    drop_unserved_call(s, call);
    return false;
  }
  return std::nullopt;
}

// What the call's may_return_callback owes the caller: the entry's callback state and
// whether the call is acknowledged before it is served. False for a value no peer sends.
bool owed_to_caller(int32_t may_return_callback, int32_t* cb_state, bool* ack_now) {
  switch (may_return_callback) {
    case MRC_REPLY_LATER: *cb_state = CALLBACK_SEND_CALLBACK; *ack_now = true; return true;
    case MRC_REPLY_IN_ACK: *cb_state = CALLBACK_SEND_REPLY; *ack_now = false; return true;
    case MRC_NO_REPLY: *cb_state = CALLBACK_NOOP; *ack_now = true; return true;
    case MRC_NO_ACK_NO_REPLY: *cb_state = CALLBACK_NOOP; *ack_now = false; return true;
    default: return false;
  }
}

// Acknowledges the call now when its mode asks for it (the reply then follows as a
// transfer of its own, or not at all). A failed acknowledgement leaves the call unserved:
// a serve run ends with a transport failure, a call's run goes on waiting for its reply.
// A call that expects neither acknowledgement nor reply releases its transport at once.
std::optional<bool> acknowledge_call(comm_session* s, served_call& call) {
  const int32_t may_return_callback = call.received.header.may_return_callback;
  bool ack_now = false;
  if (!owed_to_caller(may_return_callback, &call.entry.cb_state, &ack_now)) {
    comm_log_error(kServeTag, "Invalid value %d for may_return_callback", may_return_callback);
    drop_unserved_call(s, call);
    s->p_error = P_ERROR_INTERNAL;
    return false;
  }
  if (ack_now) {
    Session_transp_data ack = call.received;
    ack.header.data_kind = ACK;
    ack.reply_data = nullptr;
    transp_status_record status{};
    send_ack(&ack, &status);
    if (status.status != TRANSP_STATUS_OK) {
      comm_log_error(kServeTag, "send ack returned %s", transp_status_name(status.status));
      free_unserved_arguments(s);
      if (s->kind == kRunServeQueued) {
        s->p_error = P_ERROR_TRANSPORT;
        s->state = IN_APPN;
      } else {
        s->state = WAITING_CALLBACK;
      }
      return true;
    }
  } else if (call.entry.cb_state == CALLBACK_NOOP) {
    transport_forget_call(call.received.channel.transport);
  }
  return std::nullopt;
}

// Runs the service the client layer registered for the caller's interface and function
// on the decoded arguments, handing it their release. No service (or no memory for the
// release) aborts the session with kAbortReasonNoProc, a service that answers failure
// with kAbortReasonServiceFailed. The service owns the arguments afterwards; its result
// and the result's release are left in the session's out data.
void run_service(comm_session* s, const served_call& call) {
  auto* release = static_cast<argument_release*>(std::calloc(1, sizeof(argument_release)));
  if (release != nullptr) {
    release->closure = service_release{release_arguments, nullptr};
    release->interface = s->caller_interface_number;
    release->interface_version = s->caller_interface_version;
    release->function = s->caller_function_number;
    release->data_kind = call.received.header.data_kind;
  }
  service_fcn_gen generator = service_fcn_generator(s->caller_interface_number, s->caller_interface_version);
  service_function service = generator != nullptr ? generator(s->caller_function_number) : nullptr;
  s->out_data = nullptr;
  s->out_data_release = nullptr;
  if (service == nullptr || release == nullptr) {
    abort_this_session(s->caller, kAbortReasonNoProc);
    std::free(release);
    free_unserved_arguments(s);
  } else if (service(&s->argument_slot, &release->closure, &s->out_data, &s->out_data_release) == 0) {
    abort_this_session(s->caller, kAbortReasonServiceFailed);
  }
  s->argument_slot = nullptr;  // the service owns what it was given
}

// Takes the call's entry off the stack with the abort reason set while the service ran,
// and tells the caller's module of an abort. A caller whose handle went stale meanwhile
// ends the run as a peer that went away.
void close_served_entry(comm_session* s, served_call& call, int32_t entry_depth) {
  // The entry pushed for the call is on top again once every nested run has ended.
  if (session_stack_depth() == entry_depth) {
    pop_session_stack(&call.entry);
  } else {
    comm_log_error(kServeTag, "session stack out of step after the service: depth %d, expected %d",
                   session_stack_depth(), entry_depth);
  }
  call.aborted = abort_flag() != 0;
  call.abort_reason = call.entry.abort_reason;
  if (call.aborted) {
    comm_log_printf(kServeTag, "session aborted during service function call");
    if (peer_has_msg_module(s->caller)) abort_comm_session(s->caller, &call.entry.session_id, call.entry.abort_reason);
  }
  if (!peer_handle_matches(s->caller)) s->p_error = P_ERROR_PEER_GONE;
}

// The reply record of the served call: its interface, function and id, this process's
// addresses, the service's out data as payload, and the channel, comm version and type
// the call came with.
Session_transp_data reply_record(comm_session* s, const served_call& call, const Session_Id& session_id) {
  Session_transp_data reply{};
  reply.header.interface = call.entry.prod;
  reply.header.function = call.entry.request_func;
  reply.header.id = call.entry.request_id;
  reply.header.interface_version = s->caller_interface_version;
  get_msg_module_address(&reply.header.msg_module_address);
  get_cback_service_address(&reply.header.request_address);
  reply.reply_data = &s->out_data;
  reply.comm_version = call.received.comm_version;
  reply.comm_type = call.received.comm_type;
  reply.channel = call.received.channel;
  reply.temp_client_address = call.received.header.request_address;
  reply.header.session_id = session_id;
  return reply;
}

// Sends the reply as a transfer of its own over the caller's out channel, while the
// caller's slot is in use. A transfer whose acknowledgement alone was lost counts as
// sent; a version 1 peer that fails is invalidated; any other failure aborts the session.
void send_reply_transfer(comm_session* s, served_call& call, Session_transp_data* reply) {
  if (!peer_slot_in_use(s->caller)) return;
  reply->header.data_kind = REPLY_TRANSFER;
  reply->channel.transport = nullptr;
  peer_channel channel{};
  if (get_peer_out_channel(s->caller, &channel) == 0) comm_log_error(kServeTag, "get_peer_out_channel failed");
  reply->channel.client = channel.client;
  transp_status_record status{};
  send_data(reply, &status, kReplyTransferSeconds);
  if (status.status == TRANSP_STATUS_OK) return;
  comm_log_error(kServeTag, "send data returned %s", transp_status_name(status.status));
  drop_connection_after(s->caller, status);
  int32_t version = -1;
  if (status.status == TRANSP_STATUS_RPCERR && status.rpc_error.re_status == RPC_CANTRECV) {
    // Sent; only the acknowledgement was lost.
  } else if (get_peer_comm_version(s->caller, &version) != 0 && version == 0 &&
             status.status == TRANSP_STATUS_RPCERR) {
    comm_log_printf(kServeTag, "Invalidating version 1 peer");
    invalidate_peer(s->caller);
    call.reply_failed = true;
  } else {
    abort_this_session(s->caller, kAbortReasonError);
    call.aborted = true;
    call.abort_reason = kAbortReasonError;
    call.reply_failed = true;
  }
}

// Answers the waiting call with the reply in its acknowledgement (ACK_ABORTED when the
// session was aborted); a failed answer aborts the session.
void send_reply_in_ack(comm_session* s, served_call& call, Session_transp_data* reply) {
  reply->header.data_kind = call.aborted ? ACK_ABORTED : ACK_WITH_REPLY;
  transp_status_record status{};
  send_ack(reply, &status);
  if (status.status == TRANSP_STATUS_OK) return;
  comm_log_error(kServeTag, "send ack 2 returned %s", transp_status_name(status.status));
  call.reply_failed = true;
  if (!call.aborted) {
    abort_this_session(s->caller, kAbortReasonError);
    call.aborted = true;
    call.abort_reason = kAbortReasonError;
  }
}

// Sends the reply the caller is owed: none for a call that expects none, and none after
// an abort unless the caller waits for it in the acknowledgement. False when there is no
// current session id to send it in (a caller waiting in the acknowledgement is refused).
bool answer_call(comm_session* s, served_call& call) {
  const int32_t owed = call.entry.cb_state;
  const bool reply_due = owed != CALLBACK_NOOP && (!call.aborted || owed == CALLBACK_SEND_REPLY);
  if (!reply_due) return true;
  Session_Id session_id{};
  if (!current_sid(s, kServeTag, &session_id)) {
    call.reply_failed = true;
    if (owed == CALLBACK_SEND_REPLY) refuse_call(&call.received);
    return false;
  }
  Session_transp_data reply = reply_record(s, call, session_id);
  if (owed == CALLBACK_SEND_CALLBACK) {
    send_reply_transfer(s, call, &reply);
  } else {
    send_reply_in_ack(s, call, &reply);
  }
  return true;
}

// Releases the service's result through the release it left, if any.
void release_out_data(comm_session* s) {
  if (s->out_data_release != nullptr) {
    s->out_data_release->release(s->out_data_release, s->out_data);
  } else {
    comm_log_printf(kServeTag, "skipped call to out_data_free");
  }
  s->out_data = nullptr;
  s->out_data_release = nullptr;
}

// After the serve: a serve run ends (a transport failure when the reply did not go out).
// A call's run takes its own call's entry, which lies below the served one: after an
// abort the run ends and the peer of its own call hears of the abort; otherwise the run
// goes on waiting for its own reply, in a session with that peer.
bool end_serve(comm_session* s, const served_call& call) {
  if (s->kind == kRunServeQueued) {
    if (call.reply_failed) s->p_error = P_ERROR_TRANSPORT;
    s->state = IN_APPN;
    return true;
  }
  session_stack_entry own{};
  if (!pop_own(s, &own)) {
    comm_log_error(kServeTag, "no outgoing call of this run on the session stack");
    s->p_error = P_ERROR_INTERNAL;
    s->state = IN_APPN;
    return true;
  }
  if (call.aborted) {
    if (!same_peer_handle(own.peer, s->caller) && peer_has_msg_module(own.peer)) {
      abort_comm_session(own.peer, &own.session_id, call.abort_reason);
    }
    set_session_abort_reason(call.abort_reason);
    s->p_error = P_ERROR_TRANSPORT;
    s->state = IN_APPN;
    return true;
  }
  s->partner = own.peer;
  if (!push_or_fail(s, own)) return false;
  s->state = WAITING_CALLBACK;
  return true;
}

// Serves a call the partner made in the current session (token RPC_SAME_SID): its entry
// goes on the session stack while the service runs (nested runs see the caller in a
// session), the caller gets what its mode asks for, and the run goes on or ends.
bool serve_the_call(comm_session* s) {
  served_call call;
  if (const auto done = open_served_entry(s, call)) return *done;
  if (const auto done = acknowledge_call(s, call)) return *done;
  if (!push_or_fail(s, call.entry)) {
    drop_unserved_call(s, call);
    return false;
  }
  const int32_t entry_depth = session_stack_depth();
  run_service(s, call);
  close_served_entry(s, call, entry_depth);
  const bool answered = answer_call(s, call);
  release_out_data(s);
  if (!answered) {
    s->state = IN_APPN;
    return false;
  }
  return end_serve(s, call);
}

// ---- partner liveness -------------------------------------------------------------------

void check_partner(comm_session* s) {
  if (s->partner_known == 0) {
    s->state = IN_APPN;
    s->p_error = P_ERROR_NONE;
    return;
  }
  ++g_session.engine.no_input_cycles;
  if (g_session.engine.no_input_cycles % kLivenessCycles != 0) return;
  if (s->partner.array_index == -1 || check_peer_alive(s->partner) != 0) return;
  invalidate_peer(s->partner);
  s->state = IN_APPN;
  g_session.engine.no_input_cycles = 0;
  comm_log_error("service_loop", "peer appn and/or msg module is not alive\n");
  stderr_printf(" giving up- peer appn and/or msg module is not alive\n");
  pop_own(s);
  s->p_error = P_ERROR_PEER_GONE;
}

// ---- the transition steps -----------------------------------------------------------------

// now + span, but never past the run's budget: that began with the run, before the engine
// (the peer's comm version may have been asked first), and the wait ends with it.
void set_deadline(comm_session* s, const time_value& span) {
  make_deadline(&span, &s->deadline);
  const time_value budget = connect_deadline();
  if ((budget.seconds != 0 || budget.microseconds != 0) && time_after(&s->deadline, &budget)) s->deadline = budget;
}

bool app_to_com(comm_session* s) {
  switch (s->token) {
    case INTERNAL_ABORT:
      pop_own(s);
      comm_log_printf("app_to_com", "bailing out with TRUE");
      s->state = IN_APPN;
      return true;
    case CALL_SOMEBODY:
      s->kind = kRunOutgoingCall;
      set_deadline(s, s->timeout);
      s->state = NEGOTIATE_SESSION;
      return true;
    case SERVICE_A_CALL:
      s->kind = kRunServeQueued;
      set_deadline(s, s->service_budget);
      s->state = WAIT_INCOMING_REQ;
      return true;
    default:
      comm_log_error("app_to_com", "invalid state\n");
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

bool negotiate_transition(comm_session* s) {
  switch (s->token) {
    case SESSION_ACCEPTED:
      return send_the_call(s);
    case ABANDON_SESSION:
    case INTERNAL_ABORT:
      comm_log_printf("change_state", "bailing out with TRUE");
      s->state = IN_APPN;
      return true;
    case SESSION_REJECTED:
      comm_log_printf("change_state", "intoken is not SESSION_ACCEPTED! \n");
      s->state = IN_APPN;
      return true;
    default:
      comm_log_error("change_state", "intoken is not SESSION_ACCEPTED! \n");
      s->p_error = P_ERROR_INTERNAL;
      s->state = IN_APPN;
      return false;
  }
}

bool got_rpc_reply(comm_session* s) {
  switch (s->token) {
    case RPC_REPLY_ARRIVED:
    case RPC_FAILURE:
      pop_own(s);
      s->state = IN_APPN;
      return true;
    case WAIT_FOR_CALLBACK:
      s->state = WAITING_CALLBACK;
      return true;
    case INTERNAL_ABORT:
      comm_log_printf("got_rpc_reply", "bailing out with TRUE");
      s->state = IN_APPN;
      return true;
    default:
      comm_log_error("got_rpc_reply", "unknown token\n");
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

bool poll_for_messages(comm_session* s) {
  switch (s->token) {
    case TIMED_OUT:
    case SERVICE_A_CALL:
      s->state = IN_APPN;
      return true;
    case SESSION_CANCELLED:
      s->state = s->kind == kRunServeQueued ? IN_APPN : WAITING_CALLBACK;
      return true;
    case SESSION_ACCEPTED:
      s->state = WAITING_CALLBACK;
      return true;
    case ABANDON_SESSION:
      if (!session_stack_empty()) set_abort_flag(1);
      s->state = IN_APPN;
      return true;
    case NO_INPUT:
    case COMPAT_SESSION:  // no compatibility service is installed
      return true;
    case INTERNAL_ABORT:
      comm_log_printf("poll_for_messages", "bailing out with TRUE");
      s->state = IN_APPN;
      return true;
    default:
      comm_log_error("poll_for_messages", "unknown input token\n");
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

// An abandoned or timed-out session: the run's own call is given up towards its peer.
// With no entry of the run on the stack (a serve run whose requester never called) there
// is nothing to give up and nothing is sent.
void give_up_session(comm_session* s) {
  session_stack_entry top{};
  if (pop_own(s, &top)) {
    abort_this_session(top.peer, kAbortReasonError);
    set_session_abort_reason(kAbortReasonError);
  }
  s->p_error = P_ERROR_TRANSPORT;
  s->state = IN_APPN;
}

bool service_loop(comm_session* s) {
  switch (s->token) {
    case RPC_SAME_SID:
      return serve_the_call(s);
    case CALLBACK_ARRIVED: {
      g_session.engine.no_input_cycles = 0;
      Session_transp_data ack = s->transport;
      ack.header.data_kind = ACK;
      ack.reply_data = nullptr;
      transp_status_record status{};
      send_ack(&ack, &status);
      if (status.status != TRANSP_STATUS_OK) {
        comm_log_error("service_loop", "send ack returned %s", transp_status_name(status.status));
      }
      pop_own(s);
      s->p_error = P_ERROR_NONE;
      s->state = IN_APPN;
      return true;
    }
    case SESSION_ACCEPTED:
      return true;
    case SESSION_CANCELLED:
      if (session_stack_empty() || s->kind == kRunServeQueued) {
        s->p_error = P_ERROR_CANCELLED;
        s->state = IN_APPN;
      }
      return true;
    case CALLBACK_TIMEOUT:
      report_timeout(s);
      give_up_session(s);
      return true;
    case ABANDON_SESSION:
      give_up_session(s);
      return true;
    case NO_INPUT:
      check_partner(s);
      return true;
    case INTERNAL_ABORT:
      // The session-message layer failed: the run ends, and its own call goes with it.
      pop_own(s);
      comm_log_printf("service_loop", "bailing out with TRUE");
      s->state = IN_APPN;
      return true;
    default:
      comm_log_error("service_loop", "unknown input\n");
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

// ---- input steps ----------------------------------------------------------------------------

void run_input_check(comm_session* s) {
  if (check_input_from_peers(s)) {
    s->p_error = P_ERROR_NONE;
    if (s->token == TIMED_OUT) s->token = CALLBACK_TIMEOUT;
  } else {
    s->token = ABANDON_SESSION;
  }
}

void take_session_input(comm_session* s, const session_request_info& info, bool compat_allowed) {
  s->token = compat_allowed && info.compat_prod != 0 ? COMPAT_SESSION : SESSION_ACCEPTED;
  if (s->token == COMPAT_SESSION) s->caller_interface_number = 0;
  s->p_error = P_ERROR_NONE;
  s->caller = info.peer;
  s->partner = info.peer;
  s->partner_known = 1;
}

bool wait_incoming_request(comm_session* s) {
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  const int32_t status = get_input_message(s->service_budget.seconds, kSessModeWaitRequests, &info, &result);
  if (status != 0) {
    comm_log_error("wait_for_input", "get_input_message error %s in state WAIT_INCOMING_REQ\n",
                   com_ses_status_name(status));
    s->token = INTERNAL_ABORT;
    s->p_error = P_ERROR_TRANSPORT;
    return true;
  }
  switch (result) {
    case SESS_INPUT_NONE: s->token = TIMED_OUT; s->p_error = P_ERROR_NONE; return true;
    case SESS_INPUT_ACCEPTED: take_session_input(s, info, true); return true;
    case SESS_INPUT_CANCELLED: s->token = SESSION_CANCELLED; s->p_error = P_ERROR_CANCELLED; return true;
    case SESS_INPUT_ABORTED: s->token = ABANDON_SESSION; s->p_error = P_ERROR_ABORTED; return true;
    default:
      comm_log_error("wait_for_input", "unknown value (%d) sess_input_result in state WAIT_INCOMING_REQ",
                     static_cast<int>(result));
      s->token = INTERNAL_ABORT;
      s->p_error = P_ERROR_TRANSPORT;
      return false;
  }
}

bool wait_in_session(comm_session* s) {
  const bool stack_was_empty = session_stack_empty();
  if (!stack_was_empty) {
    s->token = NO_INPUT;
    run_input_check(s);
    if (s->token != NO_INPUT) return true;
  }
  session_request_info info{};
  sess_input_result result = SESS_INPUT_NONE;
  if (get_input_message(0, kSessModeInSession, &info, &result) != 0) {
    comm_log_error("wait_for_input", "get_input_message failed in state WAITING_CALLBACK\n");
    s->token = INTERNAL_ABORT;
    s->p_error = P_ERROR_TRANSPORT;
    return true;
  }
  switch (result) {
    case SESS_INPUT_ACCEPTED: take_session_input(s, info, false); return true;
    case SESS_INPUT_CANCELLED: s->token = SESSION_CANCELLED; s->p_error = P_ERROR_CANCELLED; return true;
    case SESS_INPUT_ABORTED: s->token = ABANDON_SESSION; s->p_error = P_ERROR_ABORTED; return true;
    case SESS_INPUT_NONE:
      if (stack_was_empty) {
        s->token = NO_INPUT;
        run_input_check(s);
      }
      return true;
    default:
      comm_log_error("wait_for_input", "unknown value (%d) sess_input_result in state WAITING_CALLBACK\n",
                     static_cast<int>(result));
      s->p_error = P_ERROR_TRANSPORT;
      return false;
  }
}

bool negotiate_input(comm_session* s) {
  if (abort_flag() != 0) {
    s->token = ABANDON_SESSION;
    s->p_error = P_ERROR_ABORTED;
    return true;
  }
  if (peer_skips_negotiation(s->peer)) {
    if (!in_session()) {
      Session_Id id{};
      new_session_id(&id);
      set_current_session_id(&id);
    }
    s->token = SESSION_ACCEPTED;
  } else {
    int32_t p_error = P_ERROR_NONE;
    const bool ok = negotiate_session(s, &p_error);
    s->p_error = p_error;
    s->token = ok ? SESSION_ACCEPTED : SESSION_REJECTED;
    if (p_error == P_ERROR_TIMEOUT) report_timeout(s);
  }
  if (s->token == SESSION_ACCEPTED) {
    s->partner = s->peer;
    s->partner_known = 1;
  }
  return true;
}

const char* const kTokenNames[] = {
    "EPSILON_TRANSITION", "CALL_SOMEBODY     ", "SERVICE_A_CALL    ", "TIMED_OUT         ",
    "RPC_SAME_SID      ", "CALLBACK_ARRIVED  ", "RPC_REPLY_ARRIVED ", "WAIT_FOR_CALLBACK ",
    "RPC_FAILURE       ", "SESSION_ACCEPTED  ", "SESSION_REJECTED  ", "SESSION_CANCELLED ",
    "ABANDON_SESSION   ", "NO_INPUT          ", "CALLBACK_TIMEOUT  ", "COMPAT_SESSION    ",
};

comm_session* new_session(int32_t token) {
  auto* s = static_cast<comm_session*>(std::calloc(1, sizeof(comm_session)));
  if (s == nullptr) report_fatal_error("comm_session", "memory allocation failed");
  s->token = token;
  s->peer = kNoPeer;
  s->caller = kNoPeer;
  s->partner = kNoPeer;
  s->state = IN_APPN;
  s->transport.expected_peer = kNoPeer;
  s->stack_base = session_stack_depth();
  return s;
}

// A connect made during the run ends by the run's deadline (an inner run never extends
// the outer one's).
time_value begin_connect_deadline(const time_value& span) {
  const time_value outer = connect_deadline();
  time_value mine{};
  make_deadline(&span, &mine);
  if ((outer.seconds != 0 || outer.microseconds != 0) && time_after(&mine, &outer)) mine = outer;
  set_connect_deadline(mine);
  return outer;
}

// A run that failed leaves nothing of its own behind: its stack entries are popped, and
// with the stack empty the session id goes, so the next call starts clean.
void clean_up_failed_run(comm_session* s) {
  while (session_stack_depth() > s->stack_base) pop_session_stack(nullptr);
  if (session_stack_empty()) {
    clear_current_session_id();
    set_abort_flag(0);
  }
}

}  // namespace

int64_t run_budget_left_ms() {
  const time_value deadline = connect_deadline();
  if (deadline.seconds == 0 && deadline.microseconds == 0) return -1;
  return millis_until(deadline);
}

timeval budget_timeout(timeval limit, int64_t floor_ms) {
  int64_t left_ms = run_budget_left_ms();
  if (left_ms < 0) return limit;
  if (left_ms < floor_ms) left_ms = floor_ms;
  if (left_ms < 1) left_ms = 1;
  const int64_t limit_ms = static_cast<int64_t>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
  if (limit_ms <= left_ms) return limit;
  return timeval{static_cast<time_t>(left_ms / 1000), static_cast<suseconds_t>((left_ms % 1000) * 1000)};
}

session_engine_globals& engine_globals() { return g_session.engine; }

void reset_session_engine_globals() {
  std::free(g_session.engine.inputs.entries);
  g_session.engine = make_start_globals();
}

int32_t msg_module_alive() { return g_session.engine.msg_module_alive; }

int32_t set_msg_module_alive(int32_t value) {
  const int32_t previous = g_session.engine.msg_module_alive;
  g_session.engine.msg_module_alive = value;
  return previous;
}

const char* session_token_name(int32_t token) {
  if (token >= 0 && token < static_cast<int32_t>(sizeof kTokenNames / sizeof kTokenNames[0])) return kTokenNames[token];
  return "INVALID_TOKEN     ";
}

void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
               void* request_data, void* reply_data, time_value timeout, int32_t* status) {
  run_call_session(peer, interface_number, function_number, interface_version, request_data, reply_data, timeout, 0,
                   status);
}

void call_peer_with_timeout_callback(peer_handle peer, int32_t interface_number, int32_t function_number,
                                     int32_t interface_version, void* request_data, void* reply_data,
                                     time_value timeout, session_timeout_callback timeout_callback, int32_t* status) {
  run_call_session(peer, interface_number, function_number, interface_version, request_data, reply_data, timeout, 0,
                   status, timeout_callback);
}

bool peer_calls_served(peer_handle peer) {
  int32_t version = -1;
  if (!get_peer_comm_version(peer, &version)) return false;
  return version != 0;
}

void run_call_session(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
                      void* request_data, void* reply_data, time_value timeout, int32_t terminating,
                      int32_t* status, session_timeout_callback timeout_callback) {
  comm_session* s = new_session(CALL_SOMEBODY);
  s->timeout_callback = timeout_callback;
  s->interface_number = interface_number;
  s->peer = peer;
  s->timeout_seconds = timeout.seconds;
  s->function_number = function_number;
  s->interface_version = interface_version;
  s->request_data = request_data;
  s->reply_data = reply_data;
  s->timeout = timeout;
  s->terminating = terminating;
  // Every exchange of the call, the comm version queries included, ends by its deadline.
  const time_value outer = begin_connect_deadline(timeout);
  const bool version_known = ensure_peer_comm_version(peer) != 0;
  if (msg_module_alive() == 0) {
    set_connect_deadline(outer);
    if (status != nullptr) *status = P_ERROR_INTERNAL;
    std::free(s);
    return;
  }
  const bool ok = engine(s);
  if (!ok) {
    clean_up_failed_run(s);
    if (s->p_error == P_ERROR_NONE) s->p_error = P_ERROR_INTERNAL;
  }
  // A failed run leaves the message module marked alive: a peer's protocol error, or a
  // requester whose module cannot be reached, ends this call and leaves the layer usable
  // for the next. Only a failed call to our own module marks it dead (the module client
  // does).
  if (!version_known) {
    set_peer_comm_version(peer, -1);
    ensure_peer_comm_version(peer);
  }
  set_connect_deadline(outer);
  int32_t result = s->p_error;
  if (result == P_ERROR_NONE && msg_module_alive() == 0) result = P_ERROR_MM_DIED;
  if (status != nullptr) *status = result;
  std::free(s);
}

void service_pending_call(time_value budget) {
  comm_session* s = new_session(SERVICE_A_CALL);
  s->service_budget = budget;
  if (msg_module_alive() != 0) {
    const time_value outer = begin_connect_deadline(budget);
    const bool ok = engine(s);
    set_connect_deadline(outer);
    if (!ok) clean_up_failed_run(s);
  }
  std::free(s);
}

bool engine(comm_session* s) {
  constexpr const char* kTag = "engine";
  comm_log_printf(kTag, "Entered");
  const bool first = change_state(s);
  comm_log_printf(kTag, "initial transition by change_state returned %d \n", first ? 1 : 0);
  while (s->state != IN_APPN) {
    if (s->p_error != 0) comm_log_printf(kTag, "p_error detected %d\n", s->p_error);
    if (!wait_for_input(s)) {
      comm_log_error(kTag, "wait_for_input returned FALSE \n");
      log_stack(kTag);
      return false;
    }
    if (s->p_error != 0) {
      comm_log_printf(kTag, "p_error detected %d\n", s->p_error);
      if (s->p_error == P_ERROR_REJECTED) return true;
    }
    if (!change_state(s)) {
      comm_log_error(kTag, "change_state returned FALSE \n");
      log_stack(kTag);
      return false;
    }
  }
  if (session_stack_empty()) {
    comm_log_printf(kTag, "invalidating SID");
    clear_current_session_id();
    set_abort_flag(0);
  }
  comm_log_printf(kTag, "Normal Exit");
  return true;
}

bool wait_for_input(comm_session* s) {
  comm_log_printf("wait_for_input", "Entered; state = %s token = %s\n", session_state_name(s->state),
                  session_token_name(s->token));
  switch (s->state) {
    case WAIT_INCOMING_REQ:
      return wait_incoming_request(s);
    case WAITING_CALLBACK:
      return wait_in_session(s);
    case GOT_RPC_REPLY:
      if (s->p_error == P_ERROR_TRANSPORT) {
        s->token = RPC_FAILURE;
      } else if (s->transport.header.data_kind == ACK_WITH_REPLY || s->terminating != 0) {
        s->token = RPC_REPLY_ARRIVED;
      } else {
        s->token = WAIT_FOR_CALLBACK;
      }
      return true;
    case NEGOTIATE_SESSION:
      return negotiate_input(s);
    default:
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

bool change_state(comm_session* s) {
  switch (s->state) {
    case IN_APPN: return app_to_com(s);
    case WAIT_INCOMING_REQ: return poll_for_messages(s);
    case GOT_RPC_REPLY: return got_rpc_reply(s);
    case WAITING_CALLBACK: return service_loop(s);
    case NEGOTIATE_SESSION: return negotiate_transition(s);
    default:
      comm_log_error("change_state", "unknown state\n");
      s->p_error = P_ERROR_INTERNAL;
      return false;
  }
}

bool negotiate_session(comm_session* s, int32_t* p_error) {
  if (peer_on_session_stack(s->peer)) {
    comm_log_printf("negotiate_session", "Peer is on stack ");
    *p_error = P_ERROR_NONE;
    return true;
  }
  session_request_result result = SR_ACCEPTED;
  const int32_t status = initiate_session(s->peer, budget_seconds(s), &result);
  if (status == 0 && result == SR_ACCEPTED) {
    *p_error = P_ERROR_NONE;
    return true;
  }
  switch (result) {
    case SR_ACCEPTED: *p_error = P_ERROR_PEER_GONE; break;
    case SR_REJECTED: *p_error = P_ERROR_REJECTED; break;
    case SR_ABORTED: *p_error = P_ERROR_ABORTED; break;
    case SR_TIMEOUT: *p_error = P_ERROR_TIMEOUT; break;
    case SR_NOT_ALIVE: *p_error = P_ERROR_PEER_GONE; break;
    default: *p_error = P_ERROR_INTERNAL; break;
  }
  if (result != SR_ACCEPTED) comm_log_printf("negotiate_session", "Session_request_result = %s\n", session_result_name(result));
  return false;
}
