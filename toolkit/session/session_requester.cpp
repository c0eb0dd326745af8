// The requester's side of the session-message layer: taking in the peer of a request,
// asking a peer for a session and waiting for its answer.
#include "toolkit/session/session_messages.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/session_messages_state.h"
#include "toolkit/session/session_state.h"

using namespace session_messages_detail;

namespace {

constexpr int64_t kFirstRetryDelay = 80000;          // microseconds
constexpr int64_t kRetryBudget = 10000000;           // microseconds
constexpr int64_t kFirstPollDelay = 200;             // microseconds
constexpr int64_t kLongestPollDelay = 100000;        // microseconds
constexpr int64_t kLivenessEvery = 10000000;         // microseconds of accumulated delay
constexpr int32_t kLockWaitSliceSeconds = 10;

void release_list(mm_request_list* list) {
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_request_list), reinterpret_cast<char*>(list));
}

// The peek list of one poll, released on every way out of it.
struct held_list {
  mm_request_list list{};
  held_list() = default;
  held_list(const held_list&) = delete;
  held_list& operator=(const held_list&) = delete;
  ~held_list() { release_list(&list); }
};

// Message module address of the message as text, for logs.
const char* sender_text(const mm_session_message& m) { return channel_address_text(m.msg_module_address); }

int32_t delete_or_log(int32_t queue_id) {
  if (delete_queued_request(queue_id) == 1) return COM_SES_SUCCESS;
  comm_log_printf("get_session_message", "delete_queued_request failed");
  return COM_SES_TRANSP_ERR;
}

// The steps of a wait on the module's lock: an end signal ends the wait after one step.
constexpr int64_t kLockWaitStepMs = 100;

// Waits up to milliseconds for the module to free the lock (something is queued for us):
// true when it stayed held. It waits in short steps and ends early, true, once the process
// is asked to end (call_wait_over notes the cut).
bool module_lock_stays_held(int64_t milliseconds) {
  const time_value budget{static_cast<int32_t>(milliseconds / 1000), static_cast<int32_t>(milliseconds % 1000) * 1000};
  time_value deadline{};
  make_deadline(&budget, &deadline);
  for (;;) {
    const int64_t left = millis_until(deadline);
    const int64_t step = left < kLockWaitStepMs ? left : kLockWaitStepMs;
    if (ost_is_locked(get_msg_module_handle(), static_cast<int>(step)) != 1) return false;
    if (left <= kLockWaitStepMs || call_wait_over(&deadline)) return true;
  }
}

int32_t retry_jitter() { return static_cast<int32_t>(g_session.messages.jitter() % 1000); }

// Learns a new requester's comm version once its request was accepted.
void learn_comm_version(peer_handle peer, const PeerChannelAddress* mm_address) {
  int32_t current = 0;
  if (!get_peer_comm_version(peer, &current) || current != -1) return;
  int32_t version = -1;
  if (!request_peer_comm_version(mm_address, &version) || version < 0) version = 1;
  set_peer_comm_version(peer, version > 2 ? 2 : version);
}

// ---- the steps of get_session_message -----------------------------------------------------

// The log tag of get_session_message and of every step it takes.
constexpr const char* kGetMessageTag = "get_session_message";

// What the first pass over the peeked list met: a cancel of the request this process
// accepted, an abort of the session asked about.
struct queued_hits {
  bool cancel = false;
  bool abort = false;
};

// First pass over the peeked list: every cancel and abort goes into its cache and off the
// queue; hits notes one that ends the session asked about. Requests are left for the second
// pass. COM_SES_TRANSP_ERR when a message cannot be taken off the queue.
int32_t take_cancels_and_aborts(const mm_request_list& list, const Session_Id& session_id, queued_hits* hits) {
  const char* tag = kGetMessageTag;
  for (int32_t i = 0; i < list.count; ++i) {
    const mm_queued_message& entry = list.entries[i];
    const mm_session_message& m = entry.message;
    switch (m.msg_type) {
      case SM_MSG_REQUEST:
        break;
      case SM_MSG_CANCEL: {
        comm_log_printf(tag, "received cancel from %s for request %d", sender_text(m), m.request_id);
        add_to_cancel_cache(m.request_id, &m.request_address);
        if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
        if (g_session.messages.accepted_request_id != 0 && absolute(m.request_id) == absolute(g_session.messages.accepted_request_id)) {
          hits->cancel = true;
        }
        break;
      }
      case SM_MSG_ABORT: {
        comm_log_printf(tag, "received abort from %s for session %s, reason %s", sender_text(m),
                        session_id_text(m.session_id), sm_reason_name(m.reason));
        add_to_abort_cache(&m.session_id, m.reason);
        if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
        if (session_ids_equal(m.session_id, session_id)) hits->abort = true;
        break;
      }
      default: {
        comm_log_printf(tag, "Unexpected message type %d", m.msg_type);
        char text[48];
        std::snprintf(text, sizeof text, "Unexpected message type %d", m.msg_type);
        report_serious_error(tag, text);
        break;
      }
    }
  }
  return COM_SES_SUCCESS;
}

// What the second pass judges queued requests against: the session asked about, the
// module our own request went to, the mode of the wait, and where a retry veto and the
// accepted request's details go.
struct queued_request_context {
  const Session_Id& session_id;
  const PeerChannelAddress* target;
  int32_t mode;
  int32_t* retry;
  session_request_info* info;
};

// A request for the session asked about (or any new one while waiting for requests) is
// served here, unless it is the new session of our own request, and then taken off the
// queue. accepted becomes 1 when it was accepted. A request that cannot be served (its
// requester unreachable, say) is not left queued, or every later poll would meet it again
// and fail the same way: its status is the result.
int32_t take_same_session_request(mm_queued_message& entry, int32_t ranking, const queued_request_context& context,
                                  int32_t* accepted) {
  const char* tag = kGetMessageTag;
  mm_session_message& m = entry.message;
  comm_log_printf(tag, "Request is for same session");
  if (ranking == 0 && context.mode == kSessModeOwnRequest) {
    comm_log_printf(tag, "Request for same new session %s", session_id_text(context.session_id));
  } else {
    int32_t this_accepted = 0;
    const int32_t status = process_sess_request(&m, 1, context.info, &this_accepted);
    if (status != COM_SES_SUCCESS) {
      if (delete_queued_request(entry.queue_id) != 1) {
        comm_log_printf(tag, "delete_queued_request failed");
      }
      return status;
    }
    if (this_accepted) *accepted = 1;
  }
  if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
  return COM_SES_SUCCESS;
}

// Second pass over the peeked list: each queued request is dropped when it was cancelled,
// served when it is for the session asked about, refused when it ranks below, and
// otherwise (a superior one) left queued with our retries stopped where it wins. The
// first error status ends the pass.
int32_t serve_queued_requests(mm_request_list& list, const queued_request_context& context, int32_t* accepted) {
  const char* tag = kGetMessageTag;
  const int32_t mode = context.mode;
  int32_t* retry = context.retry;
  bool none_superior_yet = true;
  for (int32_t i = 0; i < list.count; ++i) {
    mm_queued_message& entry = list.entries[i];
    mm_session_message& m = entry.message;
    if (m.msg_type != SM_MSG_REQUEST) continue;
    comm_log_printf(tag, "received session request from %s for session %s", sender_text(m),
                    session_id_text(m.session_id));
    if (find_in_cancel_cache(m.request_id, &m.request_address)) {
      comm_log_printf(tag, "Request was previously cancelled");
      if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
      continue;
    }
    const int32_t ranking = compare_session_ids(&context.session_id, &m.session_id);
    const bool compat = m.session_id.serial == -1;
    if (ranking == 0 || (mode == kSessModeWaitRequests && (m.request_id < 0 || compat))) {
      const int32_t status = take_same_session_request(entry, ranking, context, accepted);
      if (status != COM_SES_SUCCESS) return status;
      continue;
    }
    // A request for an existing session is refused while we are inside a session. While
    // we wait for the answer to a request of our own it is refused only when ours goes
    // first: when the ranking puts the incoming one first, this side yields (it stops
    // retrying and leaves the request queued), so two crossing requests never refuse
    // each other.
    const bool existing_session_request = mode != kSessModeWaitRequests && m.request_id > 0 && !compat;
    if (ranking > 0 || (existing_session_request && mode != kSessModeOwnRequest)) {
      comm_log_printf(tag, "Incoming request is inferior");
      if (ranking < 0) *retry = 0;
      if (none_superior_yet) {
        const int32_t status = reply_session_message(&m, SM_MSG_REJECT, SM_REJECT_DEADLOCK);
        if (status != COM_SES_SUCCESS) {
          comm_log_printf(tag, "reply_session_message failed with %s", com_ses_status_name(status));
        }
        if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
      }
      continue;
    }
    if (existing_session_request) *retry = 0;
    comm_log_printf(tag, "Incoming request is superior");
    if (compat) {
      if (consume_abandoned_prod()) {
        comm_log_printf(tag, "Discarding abandoned prod");
        if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
      }
      continue;
    }
    int32_t reason = 0;
    if (find_in_abort_cache(&m.session_id, &reason)) {
      comm_log_printf(tag, "Requested session was previously aborted");
      reply_session_message(&m, SM_MSG_ABORT, reason);
      if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
      continue;
    }
    if (context.target != nullptr && peer_channel_address_match(context.target, &m.msg_module_address)) {
      comm_log_printf(tag, "request received is from same address");
      comm_log_printf(tag, "(address %s)", channel_address_text(*context.target));
      *retry = 0;
    }
    none_superior_yet = false;
  }
  return COM_SES_SUCCESS;
}

// Judges the next message for the session (or for our request): an accept or reject of our
// request counts only when it answers our last request from the module it went to (an
// accept also names a usable session, which becomes the session asked about); a cancel of
// the request we accepted takes that accept back; an abort is cached and ends an accepted
// session. Returns the message type that counts as the answer, 0 when none does.
int32_t judge_session_answer(const mm_session_message& m, const PeerChannelAddress* target,
                             PeerChannelAddress* accepted_address, const session_request_info* info,
                             Session_Id* session_id, int32_t* accepted) {
  const char* tag = kGetMessageTag;
  comm_log_printf(tag, "received %s from %s", sm_msg_type_name(m.msg_type), sender_text(m));
  int32_t answer_type = m.msg_type;
  const bool from_target = target != nullptr && peer_channel_address_match(target, &m.msg_module_address);
  switch (m.msg_type) {
    case SM_MSG_ACCEPT:
      if (absolute(m.request_id) != absolute(g_session.messages.last_request_id)) {
        comm_log_printf(tag, "accepted ID (%d) doesn't match request ID (%d)", m.request_id, g_session.messages.last_request_id);
        answer_type = 0;
      } else if (!from_target) {
        comm_log_printf(tag, "accept from %s, not from the module the request went to", sender_text(m));
        answer_type = 0;
      } else if (!session_id_usable(m.session_id)) {
        comm_log_printf(tag, "accept names no usable session id (%s): ignored", session_id_text(m.session_id));
        answer_type = 0;
      } else {
        if (accepted_address != nullptr) *accepted_address = m.request_address;
        *session_id = m.session_id;
      }
      break;
    case SM_MSG_REJECT:
      if (absolute(m.request_id) != absolute(g_session.messages.last_request_id)) {
        comm_log_printf(tag, "rejected ID (%d) doesn't match request ID (%d)", m.request_id, g_session.messages.last_request_id);
        answer_type = 0;
      } else if (!from_target) {
        comm_log_printf(tag, "reject from %s, not from the module the request went to", sender_text(m));
        answer_type = 0;
      }
      break;
    case SM_MSG_CANCEL:
      if (absolute(m.request_id) != absolute(g_session.messages.accepted_request_id)) {
        comm_log_printf(tag, "cancel for unknown request %d added to cache", m.request_id);
        add_to_cancel_cache(m.request_id, &m.request_address);
        answer_type = 0;
      } else if (*accepted) {
        comm_log_printf(tag, "cancel overrides previous accept");
        answer_type = 0;
        *accepted = 0;
      }
      break;
    case SM_MSG_ABORT:
      comm_log_printf(tag, "session aborted for reason %s", sm_reason_name(m.reason));
      add_to_abort_cache(&m.session_id, m.reason);
      if (*accepted && session_ids_equal(m.session_id, *session_id)) {
        abort_comm_session(info->peer, session_id, m.reason);
        *accepted = 0;
      }
      break;
    default:
      comm_log_printf(tag, "Ignoring unrecognized message");
      break;
  }
  return answer_type;
}

}  // namespace

// ---- the requester's side --------------------------------------------------------------------

peer_handle sn_add_or_update_peer(const PeerChannelAddress* request_address,
                                  const PeerChannelAddress* msg_module_address, int32_t peer_type, int32_t comm_type,
                                  int32_t comm_version) {
  const char* tag = "sn_add_or_update_peer";
  if (request_address == nullptr || msg_module_address == nullptr) return kNoPeer;
  peer_handle peer = kNoPeer;
  if (msg_module_address->address_type == kAddressTypeNone) {
    if (get_peer_by_req_address(request_address, &peer)) return peer;
  }
  bool found = msg_module_address->address_type != kAddressTypeNone &&
               get_peer_by_mm_address(msg_module_address, &peer);
  if (!found) {
    // A sender not known yet is added with its comm version left unknown when none was
    // given: asking its module now would cost a call to an address the sender chose
    // before anything about it was accepted. The version is learnt once its request is
    // accepted (or by the transport before the first call to it).
    int32_t version = comm_version > 2 ? 2 : comm_version;
    if (add_peer_entry("Comm Peer", comm_type, version, msg_module_address, peer_type, &peer)) {
      comm_log_printf(tag, "Added new peer at index %d", peer.array_index);
      found = true;
    }
  }
  if (!found) {
    comm_log_printf(tag, "Could not find or add peer");
    return kNoPeer;
  }
  if (!set_peer_out_request_address(peer, request_address)) {
    comm_log_printf(tag, "set_peer_out_request_address failed");
    return kNoPeer;
  }
  return peer;
}

int32_t process_sess_request(mm_session_message* m, int32_t use_current_session, session_request_info* info,
                             int32_t* accepted) {
  const char* tag = "process_sess_request";
  if (accepted != nullptr) *accepted = 0;
  if (m == nullptr || info == nullptr) return COM_SES_UNKNOWN_ERR;
  Session_Id current{};
  const bool have_current = use_current_session != 0 && get_current_session_id(&current);
  if (m->session_id.serial == -1) {
    const bool prod = m->session_id.process_id == 0;
    info->compat_prod = prod ? 1 : 0;
    comm_log_printf(tag, "received COMPAT%s request", prod ? "_PROD" : "_NO_PROD");
    if (prod && consume_abandoned_prod()) return COM_SES_SUCCESS;
    if (have_current) {
      info->session_id = current;
    } else {
      new_session_id(&info->session_id);
    }
    if (prod) {
      peer_handle peer = kNoPeer;
      if (!find_async_compat_peer(&peer) &&
          !add_peer_entry("ASYNC_COMPAT", kCommTypeRpc, 0, &m->msg_module_address, kPeerProdMode, &peer)) {
        comm_log_printf(tag, "could not find or add async peer");
        return COM_SES_PROC_ERR;
      }
      info->peer = peer;
    } else {
      info->peer = kNoPeer;
    }
  } else {
    info->compat_prod = 0;
    if (!session_id_usable(m->session_id)) {
      // All zero, or a serial no process makes: accepting it would leave this process in
      // a session it cannot name.
      comm_log_printf(tag, "request %d names no usable session id (%s): refused", m->request_id,
                      session_id_text(m->session_id));
      const int32_t status = reply_session_message(m, SM_MSG_REJECT, SM_REJECT_PROTO);
      if (status != COM_SES_SUCCESS) {
        comm_log_printf(tag, "reply_session_message failed with %s", com_ses_status_name(status));
      }
      return COM_SES_SUCCESS;
    }
    const Session_Id requested_session = have_current ? current : m->session_id;
    info->session_id = requested_session;
    info->peer = sn_add_or_update_peer(&m->request_address, &m->msg_module_address, kPeerWithMsgModule, kCommTypeRpc, -1);
    if (info->peer.array_index == -1) return COM_SES_TRANSP_ERR;
    int32_t stored = 0;
    if (!get_peer_incarnation_number(info->peer, &stored)) {
      comm_log_printf(tag, "get_peer_incarnation_number failed");
    } else if (stored == 0) {
      if (!set_peer_incarnation_number(info->peer, m->incarnation)) {
        comm_log_printf(tag, "set_peer_incarnation_number failed");
      }
    } else if (stored != m->incarnation) {
      comm_log_printf(tag, " incarnation number mismatch");
      if (!set_peer_comm_version(info->peer, -1)) comm_log_printf(tag, "set_peer_comm_version failed");
    }
    if (comm_log_enabled()) {
      comm_log_printf(tag, "received request from app address %s", channel_address_text(m->request_address));
      comm_log_printf(tag, "received request from mm address %s", channel_address_text(m->msg_module_address));
    }
    int32_t reason = 0;
    if (find_in_abort_cache(&requested_session, &reason)) {
      comm_log_printf(tag, "session %s was previously aborted for %s", session_id_text(requested_session),
                      sm_reason_name(reason));
      reply_session_message(m, SM_MSG_ABORT, reason);
      return COM_SES_SUCCESS;
    }
  }
  if (find_in_cancel_cache(absolute(m->request_id), &m->request_address)) {
    comm_log_printf(tag, "Request %d was previously cancelled", m->request_id);
    return COM_SES_SUCCESS;
  }
  if (m->session_id.serial != -1) {
    m->session_id = info->session_id;
    const int32_t status = reply_session_message(m, SM_MSG_ACCEPT, SM_REASON_NULL);
    if (status != COM_SES_SUCCESS) {
      comm_log_printf(tag, "reply_session_message failed with %s", com_ses_status_name(status));
      return status;
    }
    learn_comm_version(info->peer, &m->msg_module_address);
  }
  if (accepted != nullptr) *accepted = 1;
  g_session.messages.accepted_request_id = absolute(m->request_id);
  info->request_address = m->request_address;
  info->msg_module_address = m->msg_module_address;
  set_current_session_id(&info->session_id);
  comm_log_printf(tag, "Accepted request from peer %d", info->peer.array_index);
  return COM_SES_SUCCESS;
}

int32_t get_session_message(Session_Id* id, const PeerChannelAddress* target, int32_t request_id, int32_t mode,
                            int32_t* retry, PeerChannelAddress* accepted_address, session_request_info* info,
                            int32_t* message_result) {
  if (id == nullptr || info == nullptr || message_result == nullptr) return COM_SES_UNKNOWN_ERR;
  int32_t retry_sink = 1;
  if (retry == nullptr) retry = &retry_sink;
  *message_result = SESS_MSG_NONE;
  Session_Id& session_id = *id;
  comm_log_printf(kGetMessageTag, "getting messages for session %s", session_id_text(session_id));

  held_list held;
  mm_request_list& list = held.list;
  const int32_t got = pcm_get_all_request_message(&list);
  if (got < 0) {
    comm_log_printf(kGetMessageTag, "pcm_get_all_request_messages failed");
    return COM_SES_TRANSP_ERR;
  }
  int32_t accepted = 0;
  queued_hits hits;
  if (got == 1 && list.entries != nullptr) {
    comm_log_printf(kGetMessageTag, "received %d requests", list.count);
    if (take_cancels_and_aborts(list, session_id, &hits) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
    if (!hits.cancel && !hits.abort) {
      const queued_request_context context{session_id, target, mode, retry, info};
      const int32_t status = serve_queued_requests(list, context, &accepted);
      if (status != COM_SES_SUCCESS) return status;
    }
  }
  release_list(&list);
  if (hits.abort) {
    *message_result = SESS_MSG_ABORT;
    return COM_SES_SUCCESS;
  }
  if (hits.cancel) {
    *message_result = SESS_MSG_CANCEL;
    return COM_SES_SUCCESS;
  }

  mm_session_message m{};
  int32_t found = pcm_getnext_sess_msg(&session_id, &m);
  if (found == 0 && request_id != 0) found = pcm_getnext_request_msg(request_id, &m);
  if (found < 0) {
    comm_log_printf(kGetMessageTag, "pcm_getnext_sess_msg failed");
    return COM_SES_TRANSP_ERR;
  }
  int32_t answer_type = 0;
  if (found == 0) {
    comm_log_printf(kGetMessageTag, "No non-requests specific to session %s", session_id_text(session_id));
  } else {
    answer_type = judge_session_answer(m, target, accepted_address, info, &session_id, &accepted);
  }
  *message_result = (answer_type == 0 && accepted) ? SESS_MSG_REQUEST_ACCEPTED : answer_type;
  return COM_SES_SUCCESS;
}

namespace {

// ---- asking a peer for a session: the steps of initiate_session ------------------------------

constexpr const char* kInitiateTag = "initiate_session";
// The delay the poll for an answer starts its count towards the next liveness check with.
constexpr int64_t kFirstLivenessCount = 8000;  // microseconds

// One session request to a peer, across its attempts (a rejected request with the retry
// flag still set is sent again with a new id).
struct session_request {
  peer_handle peer = kNoPeer;
  int64_t budget_seconds = 0;
  // The budget as the nominal count of the polls and retry delays, in microseconds: the
  // time the message-module calls take is not counted against it.
  int64_t budget_us = 0;
  // The budget as a deadline on the platform clock, which ends every wait of the request.
  time_value deadline{};
  // The session asked for: a new one, or the current one when this process is in one.
  Session_Id session_id{};
  bool joins_current_session = false;
  // Where the peer's message module takes the request.
  PeerChannelAddress peer_module_address{};
  // The nominal delays of the polls and retry waits so far.
  int64_t time_spent_us = 0;
  int64_t retry_delay_us = kFirstRetryDelay;
  // Cleared by get_session_message when a second request should not follow a reject.
  int32_t retry_allowed = 1;
};

// The request of one attempt as it went out.
struct sent_request {
  int32_t id = 0;          // from next_request_id
  int32_t id_on_wire = 0;  // negative when the request opens a new session
};

// The steps below answer std::nullopt when the request goes on to the next step, or the
// status initiate_session returns when the step ends the request (with *result set).

session_request start_session_request(peer_handle peer, int32_t budget_seconds) {
  session_request request;
  request.peer = peer;
  request.budget_seconds = budget_seconds < 0 ? 0 : budget_seconds;
  request.budget_us = request.budget_seconds * 1000000;
  request.deadline = deadline_in(request.budget_seconds);
  return request;
}

// A new session id outside a session, else the current one, unless that session was
// aborted already (SR_ABORTED).
std::optional<int32_t> choose_session_id(session_request& request, session_request_result* result) {
  request.joins_current_session = get_current_session_id(&request.session_id);
  if (!request.joins_current_session) {
    new_session_id(&request.session_id);
    comm_log_printf(kInitiateTag, "Sending request to peer %d start new session", request.peer.array_index);
  } else {
    if (abort_flag()) {
      comm_log_printf(kInitiateTag, "Existing session %s was previously aborted", session_id_text(request.session_id));
      *result = SR_ABORTED;
      return COM_SES_SUCCESS;
    }
    comm_log_printf(kInitiateTag, "Sending request to peer %d for existing session", request.peer.array_index);
  }
  comm_log_printf(kInitiateTag, "session ID: %s", session_id_text(request.session_id));
  return std::nullopt;
}

// A peer without a message module takes no session request: a prod-mode peer not yet in
// a session with this process is prodded, and the session counts as accepted.
int32_t accept_peer_without_module(const session_request& request, session_request_result* result) {
  int32_t type = 0;
  get_peer_type(request.peer, &type);
  if (type == kPeerProdMode && !peer_on_session_stack(request.peer)) {
    const int32_t status = prod_peer(request.peer);
    if (status != 0) return status;
  }
  comm_log_printf(kInitiateTag, "Simulating ACCEPT from peer without message module");
  set_current_session_id(&request.session_id);
  *result = SR_ACCEPTED;
  return COM_SES_SUCCESS;
}

// True when the address's network address is the one of this process's own message
// module (the first netaddr_length bytes, bounded by the field).
bool on_own_module_host(const PeerChannelAddress& address) {
  const int32_t length =
      address.netaddr_length < 0 || address.netaddr_length > kNetAddrBytes ? kNetAddrBytes : address.netaddr_length;
  return std::memcmp(address.netaddr, g_session.messages.local_mm_netaddr, static_cast<size_t>(length)) == 0;
}

// Reads where the peer's message module takes requests. With the portmapper down only a
// module on this host can be reached: a remote one counts as not alive.
std::optional<int32_t> find_peer_module(session_request& request, session_request_result* result) {
  if (!get_peer_mm_address(request.peer, &request.peer_module_address)) {
    comm_log_printf(kInitiateTag, "get_peer_mm_address failed \n");
    return COM_SES_ADDR_ERR;
  }
  if (g_session.messages.portmapper_down && !on_own_module_host(request.peer_module_address)) {
    comm_log_printf(kInitiateTag, "Remote request not sent, portmapper is down");
    *result = SR_NOT_ALIVE;
    return COM_SES_SUCCESS;
  }
  return std::nullopt;
}

// Sends a REQUEST for the session with a new request id to the peer's message module. A
// request that timed out is cancelled, as it may still arrive.
std::optional<int32_t> send_request(const session_request& request, sent_request* sent) {
  mm_session_message message{};
  create_session_message(&request.session_id, SM_MSG_REQUEST, &message);
  sent->id = next_request_id();
  comm_log_printf(kInitiateTag, "sending request %d", sent->id);
  message.request_id = request.joins_current_session ? sent->id : -sent->id;
  sent->id_on_wire = message.request_id;
  const int32_t status = send_session_request(request.peer, &message);
  if (status == COM_SES_TIMEOUT_ERR) {
    comm_log_printf(kInitiateTag, "session request timed out");
    cancel_comm_session(request.peer, &request.session_id, sent->id_on_wire);
    return COM_SES_TIMEOUT_ERR;
  }
  if (status != COM_SES_SUCCESS) {
    comm_log_printf(kInitiateTag, "session request failed with status %s", com_ses_status_name(status));
    return status;
  }
  return std::nullopt;
}

// Waits for the module's signal that something is queued for this process (it frees the
// lock shared with it), in slices of at most kLockWaitSliceSeconds within the budget,
// checking the peer after each slice the lock stayed held. The request goes on once the
// lock is free; a lock still held at the end of the budget, or when the process is asked
// to end, cancels the request (SR_TIMEOUT); a dead peer ends it (SR_NOT_ALIVE).
std::optional<int32_t> wait_for_module_signal(const session_request& request, const sent_request& sent,
                                              session_request_result* result) {
  int64_t seconds_left = request.budget_seconds;
  bool lock_held = ost_is_locked(get_msg_module_handle(), 0) == 1;
  while (seconds_left > 0 && lock_held) {
    const int64_t slice_seconds = seconds_left < kLockWaitSliceSeconds ? seconds_left : kLockWaitSliceSeconds;
    const int64_t left_ms = millis_until(request.deadline);
    if (left_ms == 0) break;
    lock_held = module_lock_stays_held(slice_seconds * 1000 < left_ms ? slice_seconds * 1000 : left_ms);
    // Asked to end: the request is cancelled below as at its time-out.
    if (lock_held && end_signal_received() != 0) break;
    if (lock_held && !check_peer_alive(request.peer)) {
      comm_log_printf(kInitiateTag, "peer %d not responding", request.peer.array_index);
      *result = SR_NOT_ALIVE;
      return COM_SES_SUCCESS;
    }
    seconds_left -= kLockWaitSliceSeconds;
  }
  if (!lock_held) return std::nullopt;
  const int32_t status = cancel_comm_session(request.peer, &request.session_id, sent.id_on_wire);
  *result = SR_TIMEOUT;
  return status;
}

// Polls this process's module for the peer's answer, with delays growing from
// kFirstPollDelay by 2 microseconds a poll up to kLongestPollDelay, and checks the peer
// about every kLivenessEvery of accumulated delay. An accept makes the session (with the
// id the accepting side chose) current; a reject goes on to another attempt only while
// the retry flag is set; past the budget the request is cancelled (SR_TIMEOUT, or
// SR_NOT_ALIVE when the portmapper is down).
std::optional<int32_t> poll_for_answer(session_request& request, const sent_request& sent,
                                       session_request_result* result) {
  int64_t poll_delay_us = kFirstPollDelay;
  int64_t delay_since_liveness_check_us = kFirstLivenessCount;
  while (true) {
    int32_t message_result = SESS_MSG_NONE;
    PeerChannelAddress accepted_address{};
    session_request_info info{};
    info.peer = kNoPeer;
    Session_Id answered_session_id = request.session_id;
    const int32_t status =
        get_session_message(&answered_session_id, &request.peer_module_address, sent.id, kSessModeOwnRequest,
                            &request.retry_allowed, &accepted_address, &info, &message_result);
    if (status != COM_SES_SUCCESS) {
      comm_log_printf(kInitiateTag, "get_session_message returned %s", com_ses_status_name(status));
      return status;
    }
    if (message_result == SESS_MSG_ACCEPT) {
      *result = SR_ACCEPTED;
      comm_log_printf(kInitiateTag, "Session accepted");
      if (!set_peer_out_request_address(request.peer, &accepted_address)) {
        comm_log_printf(kInitiateTag, "set_peer_out_request_address failed");
      }
      request.session_id = answered_session_id;
      set_current_session_id(&request.session_id);
      return COM_SES_SUCCESS;
    }
    if (message_result == SESS_MSG_REJECT) {
      comm_log_printf(kInitiateTag, "Request rejected, should %sretry", request.retry_allowed ? "" : "not ");
      *result = SR_REJECTED;
      if (request.retry_allowed != 0) return std::nullopt;
      return COM_SES_SUCCESS;
    }
    if (message_result == SESS_MSG_ABORT) {
      comm_log_printf(kInitiateTag, "Session aborted");
      *result = SR_ABORTED;
      return COM_SES_SUCCESS;
    }
    if (message_result != SESS_MSG_NONE) {
      comm_log_printf(kInitiateTag, "Unrecognized message type %d", message_result);
    }
    request.time_spent_us += poll_delay_us;
    if (request.time_spent_us > request.budget_us || call_wait_over(&request.deadline)) {
      comm_log_printf(kInitiateTag, "Session request timed out; time_spent = %ld, local_timeout=%ld",
                      static_cast<long>(request.time_spent_us), static_cast<long>(request.budget_us));
      const int32_t cancel_status = cancel_comm_session(request.peer, &request.session_id, sent.id_on_wire);
      *result = check_portmapper() ? SR_TIMEOUT : SR_NOT_ALIVE;
      return cancel_status;
    }
    comm_log_printf(kInitiateTag, "waiting for reply");
    sleep_microseconds(static_cast<int32_t>(poll_delay_us));
    delay_since_liveness_check_us += poll_delay_us;
    poll_delay_us = poll_delay_us + 2 < kLongestPollDelay ? poll_delay_us + 2 : kLongestPollDelay;
    if (delay_since_liveness_check_us > kLivenessEvery) {
      delay_since_liveness_check_us = 0;
      if (!check_peer_alive(request.peer)) {
        comm_log_printf(kInitiateTag, "peer %d not responding", request.peer.array_index);
        *result = SR_NOT_ALIVE;
        return COM_SES_SUCCESS;
      }
    }
  }
}

// After a reject with the retry flag still set: waits the retry delay (with jitter,
// doubled each time) before the next attempt, unless that passes the retry budget
// (kRetryBudget, or the request's smaller budget): then the request stays rejected.
std::optional<int32_t> wait_before_retry(session_request& request, session_request_result* result) {
  const int64_t delay_us = retry_jitter() + request.retry_delay_us;
  request.time_spent_us += delay_us;
  const int64_t retry_budget_us = request.budget_us < kRetryBudget ? request.budget_us : kRetryBudget;
  if (request.time_spent_us > retry_budget_us || call_wait_over(&request.deadline)) {
    comm_log_printf(kInitiateTag, "Retry timed out, abandoning request");
    *result = SR_REJECTED;
    return COM_SES_SUCCESS;
  }
  comm_log_printf(kInitiateTag, "waiting to retry");
  sleep_microseconds(static_cast<int32_t>(delay_us));
  request.retry_delay_us *= 2;
  return std::nullopt;
}

}  // namespace

int32_t initiate_session(peer_handle peer, int32_t budget_seconds, session_request_result* result) {
  if (result == nullptr) return COM_SES_UNKNOWN_ERR;
  comm_log_printf(kInitiateTag, "Entered");
  if (!valid_slot(peer)) {
    comm_log_printf(kInitiateTag, "invalid_peer or peer not found %d\n", peer.array_index);
    return COM_SES_ADDR_ERR;
  }
  session_request request = start_session_request(peer, budget_seconds);
  if (const auto end = choose_session_id(request, result)) return *end;
  if (!peer_has_msg_module(peer)) return accept_peer_without_module(request, result);
  if (const auto end = find_peer_module(request, result)) return *end;
  while (true) {
    sent_request sent;
    if (const auto end = send_request(request, &sent)) return *end;
    if (const auto end = wait_for_module_signal(request, sent, result)) return *end;
    if (const auto end = poll_for_answer(request, sent, result)) return *end;
    if (const auto end = wait_before_retry(request, result)) return *end;
  }
}
