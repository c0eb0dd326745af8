// The requester's side of the session-message layer: taking in the peer of a request,
// asking a peer for a session and waiting for its answer.
#include "toolkit/session/session_messages.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    const Session_Id s = have_current ? current : m->session_id;
    info->session_id = s;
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
    if (find_in_abort_cache(&s, &reason)) {
      comm_log_printf(tag, "session %s was previously aborted for %s", session_id_text(s), sm_reason_name(reason));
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
  const char* tag = "get_session_message";
  if (id == nullptr || info == nullptr || message_result == nullptr) return COM_SES_UNKNOWN_ERR;
  int32_t retry_sink = 1;
  if (retry == nullptr) retry = &retry_sink;
  *message_result = SESS_MSG_NONE;
  Session_Id& S = *id;
  comm_log_printf(tag, "getting messages for session %s", session_id_text(S));

  held_list held;
  mm_request_list& list = held.list;
  const int32_t got = pcm_get_all_request_message(&list);
  if (got < 0) {
    comm_log_printf(tag, "pcm_get_all_request_messages failed");
    return COM_SES_TRANSP_ERR;
  }
  int32_t accepted = 0;
  bool cancel_hit = false;
  bool abort_hit = false;
  if (got == 1 && list.entries != nullptr) {
    const int32_t count = list.count;
    comm_log_printf(tag, "received %d requests", count);
    for (int32_t i = 0; i < count; ++i) {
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
            cancel_hit = true;
          }
          break;
        }
        case SM_MSG_ABORT: {
          comm_log_printf(tag, "received abort from %s for session %s, reason %s", sender_text(m),
                          session_id_text(m.session_id), sm_reason_name(m.reason));
          add_to_abort_cache(&m.session_id, m.reason);
          if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
          if (session_ids_equal(m.session_id, S)) abort_hit = true;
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
    if (!cancel_hit && !abort_hit) {
      bool none_superior_yet = true;
      for (int32_t i = 0; i < count; ++i) {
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
        const int32_t c = compare_session_ids(&S, &m.session_id);
        const bool compat = m.session_id.serial == -1;
        if (c == 0 || (mode == kSessModeWaitRequests && (m.request_id < 0 || compat))) {
          comm_log_printf(tag, "Request is for same session");
          if (c == 0 && mode == kSessModeOwnRequest) {
            comm_log_printf(tag, "Request for same new session %s", session_id_text(S));
          } else {
            int32_t this_accepted = 0;
            const int32_t status = process_sess_request(&m, 1, info, &this_accepted);
            if (status != COM_SES_SUCCESS) {
              // A request that cannot be served (its requester unreachable, say) is not
              // left queued, or every later poll would meet it again and fail the same way.
              if (delete_queued_request(entry.queue_id) != 1) {
                comm_log_printf(tag, "delete_queued_request failed");
              }
              return status;
            }
            if (this_accepted) accepted = 1;
          }
          if (delete_or_log(entry.queue_id) != COM_SES_SUCCESS) return COM_SES_TRANSP_ERR;
          continue;
        }
        // A request for an existing session is refused while we are inside a session. While
        // we wait for the answer to a request of our own it is refused only when ours goes
        // first: when the ranking puts the incoming one first, this side yields (it stops
        // retrying and leaves the request queued), so two crossing requests never refuse
        // each other.
        const bool existing_session_request = mode != kSessModeWaitRequests && m.request_id > 0 && !compat;
        if (c > 0 || (existing_session_request && mode != kSessModeOwnRequest)) {
          comm_log_printf(tag, "Incoming request is inferior");
          if (c < 0) *retry = 0;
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
        if (target != nullptr && peer_channel_address_match(target, &m.msg_module_address)) {
          comm_log_printf(tag, "request received is from same address");
          comm_log_printf(tag, "(address %s)", channel_address_text(*target));
          *retry = 0;
        }
        none_superior_yet = false;
      }
    }
  }
  release_list(&list);
  if (abort_hit) {
    *message_result = SESS_MSG_ABORT;
    return COM_SES_SUCCESS;
  }
  if (cancel_hit) {
    *message_result = SESS_MSG_CANCEL;
    return COM_SES_SUCCESS;
  }

  mm_session_message m{};
  int32_t found = pcm_getnext_sess_msg(&S, &m);
  if (found == 0 && request_id != 0) found = pcm_getnext_request_msg(request_id, &m);
  if (found < 0) {
    comm_log_printf(tag, "pcm_getnext_sess_msg failed");
    return COM_SES_TRANSP_ERR;
  }
  int32_t b = 0;
  if (found == 0) {
    comm_log_printf(tag, "No non-requests specific to session %s", session_id_text(S));
  } else {
    comm_log_printf(tag, "received %s from %s", sm_msg_type_name(m.msg_type), sender_text(m));
    b = m.msg_type;
    // An answer to our request counts only from the module the request went to.
    const bool from_target = target != nullptr && peer_channel_address_match(target, &m.msg_module_address);
    switch (m.msg_type) {
      case SM_MSG_ACCEPT:
        if (absolute(m.request_id) != absolute(g_session.messages.last_request_id)) {
          comm_log_printf(tag, "accepted ID (%d) doesn't match request ID (%d)", m.request_id, g_session.messages.last_request_id);
          b = 0;
        } else if (!from_target) {
          comm_log_printf(tag, "accept from %s, not from the module the request went to", sender_text(m));
          b = 0;
        } else if (!session_id_usable(m.session_id)) {
          comm_log_printf(tag, "accept names no usable session id (%s): ignored", session_id_text(m.session_id));
          b = 0;
        } else {
          if (accepted_address != nullptr) *accepted_address = m.request_address;
          S = m.session_id;
        }
        break;
      case SM_MSG_REJECT:
        if (absolute(m.request_id) != absolute(g_session.messages.last_request_id)) {
          comm_log_printf(tag, "rejected ID (%d) doesn't match request ID (%d)", m.request_id, g_session.messages.last_request_id);
          b = 0;
        } else if (!from_target) {
          comm_log_printf(tag, "reject from %s, not from the module the request went to", sender_text(m));
          b = 0;
        }
        break;
      case SM_MSG_CANCEL:
        if (absolute(m.request_id) != absolute(g_session.messages.accepted_request_id)) {
          comm_log_printf(tag, "cancel for unknown request %d added to cache", m.request_id);
          add_to_cancel_cache(m.request_id, &m.request_address);
          b = 0;
        } else if (accepted) {
          comm_log_printf(tag, "cancel overrides previous accept");
          b = 0;
          accepted = 0;
        }
        break;
      case SM_MSG_ABORT:
        comm_log_printf(tag, "session aborted for reason %s", sm_reason_name(m.reason));
        add_to_abort_cache(&m.session_id, m.reason);
        if (accepted && session_ids_equal(m.session_id, S)) {
          abort_comm_session(info->peer, &S, m.reason);
          accepted = 0;
        }
        break;
      default:
        comm_log_printf(tag, "Ignoring unrecognized message");
        break;
    }
  }
  *message_result = (b == 0 && accepted) ? SESS_MSG_REQUEST_ACCEPTED : b;
  return COM_SES_SUCCESS;
}

int32_t initiate_session(peer_handle peer, int32_t budget_seconds, session_request_result* result) {
  const char* tag = "initiate_session";
  if (result == nullptr) return COM_SES_UNKNOWN_ERR;
  comm_log_printf(tag, "Entered");
  if (!valid_slot(peer)) {
    comm_log_printf(tag, "invalid_peer or peer not found %d\n", peer.array_index);
    return COM_SES_ADDR_ERR;
  }
  const int64_t t = budget_seconds < 0 ? 0 : budget_seconds;
  const int64_t B = t * 1000000;
  const time_value real_deadline = deadline_in(t);

  Session_Id S{};
  const bool was_in_session = get_current_session_id(&S);
  if (!was_in_session) {
    new_session_id(&S);
    comm_log_printf(tag, "Sending request to peer %d start new session", peer.array_index);
  } else {
    if (abort_flag()) {
      comm_log_printf(tag, "Existing session %s was previously aborted", session_id_text(S));
      *result = SR_ABORTED;
      return COM_SES_SUCCESS;
    }
    comm_log_printf(tag, "Sending request to peer %d for existing session", peer.array_index);
  }
  comm_log_printf(tag, "session ID: %s", session_id_text(S));

  if (!peer_has_msg_module(peer)) {
    int32_t type = 0;
    get_peer_type(peer, &type);
    if (type == kPeerProdMode && !peer_on_session_stack(peer)) {
      const int32_t status = prod_peer(peer);
      if (status != 0) return status;
    }
    comm_log_printf(tag, "Simulating ACCEPT from peer without message module");
    set_current_session_id(&S);
    *result = SR_ACCEPTED;
    return COM_SES_SUCCESS;
  }

  PeerChannelAddress mm_address{};
  if (!get_peer_mm_address(peer, &mm_address)) {
    comm_log_printf(tag, "get_peer_mm_address failed \n");
    return COM_SES_ADDR_ERR;
  }
  if (g_session.messages.portmapper_down) {
    const int32_t length =
        mm_address.netaddr_length < 0 || mm_address.netaddr_length > kNetAddrBytes ? kNetAddrBytes : mm_address.netaddr_length;
    if (std::memcmp(mm_address.netaddr, g_session.messages.local_mm_netaddr, static_cast<size_t>(length)) != 0) {
      comm_log_printf(tag, "Remote request not sent, portmapper is down");
      *result = SR_NOT_ALIVE;
      return COM_SES_SUCCESS;
    }
  }

  int32_t status = COM_SES_SUCCESS;
  int64_t retry_delay = kFirstRetryDelay;
  int64_t time_spent = 0;
  int32_t retry = 1;
  bool attempt_again = true;
  while (attempt_again) {
    attempt_again = false;
    mm_session_message m{};
    create_session_message(&S, SM_MSG_REQUEST, &m);
    const int32_t id = next_request_id();
    comm_log_printf(tag, "sending request %d", id);
    m.request_id = was_in_session ? id : -id;
    status = send_session_request(peer, &m);
    if (status == COM_SES_TIMEOUT_ERR) {
      comm_log_printf(tag, "session request timed out");
      cancel_comm_session(peer, &S, m.request_id);
      return COM_SES_TIMEOUT_ERR;
    }
    if (status != COM_SES_SUCCESS) {
      comm_log_printf(tag, "session request failed with status %s", com_ses_status_name(status));
      return status;
    }

    // Wait for the module's signal that something is queued for us.
    bool decided = false;
    int64_t remaining = t;
    bool held = ost_is_locked(get_msg_module_handle(), 0) == 1;
    while (remaining > 0 && held && !decided) {
      const int64_t slice = remaining < kLockWaitSliceSeconds ? remaining : kLockWaitSliceSeconds;
      const int64_t left_ms = millis_until(real_deadline);
      if (left_ms == 0) break;
      held = module_lock_stays_held(slice * 1000 < left_ms ? slice * 1000 : left_ms);
      // Asked to end: the request is cancelled below as at its time-out.
      if (held && end_signal_received() != 0) break;
      if (held && !check_peer_alive(peer)) {
        comm_log_printf(tag, "peer %d not responding", peer.array_index);
        *result = SR_NOT_ALIVE;
        decided = true;
      }
      remaining -= kLockWaitSliceSeconds;
    }
    if (decided) break;
    if (held) {
      status = cancel_comm_session(peer, &S, m.request_id);
      *result = SR_TIMEOUT;
      break;
    }

    // Poll for the answer.
    int64_t d = kFirstPollDelay;
    int64_t liveness = 8000;
    while (true) {
      int32_t message_result = SESS_MSG_NONE;
      PeerChannelAddress accepted_address{};
      session_request_info info{};
      info.peer = kNoPeer;
      Session_Id answered = S;
      status = get_session_message(&answered, &mm_address, id, kSessModeOwnRequest, &retry, &accepted_address,
                                   &info, &message_result);
      if (status != COM_SES_SUCCESS) {
        comm_log_printf(tag, "get_session_message returned %s", com_ses_status_name(status));
        return status;
      }
      if (message_result == SESS_MSG_ACCEPT) {
        *result = SR_ACCEPTED;
        comm_log_printf(tag, "Session accepted");
        if (!set_peer_out_request_address(peer, &accepted_address)) {
          comm_log_printf(tag, "set_peer_out_request_address failed");
        }
        S = answered;
        set_current_session_id(&S);
        decided = true;
        break;
      }
      if (message_result == SESS_MSG_REJECT) {
        comm_log_printf(tag, "Request rejected, should %sretry", retry ? "" : "not ");
        *result = SR_REJECTED;
        attempt_again = retry != 0;
        decided = true;
        break;
      }
      if (message_result == SESS_MSG_ABORT) {
        comm_log_printf(tag, "Session aborted");
        *result = SR_ABORTED;
        decided = true;
        break;
      }
      if (message_result != SESS_MSG_NONE) {
        comm_log_printf(tag, "Unrecognized message type %d", message_result);
      }
      time_spent += d;
      if (time_spent > B || call_wait_over(&real_deadline)) {
        comm_log_printf(tag, "Session request timed out; time_spent = %ld, local_timeout=%ld",
                        static_cast<long>(time_spent), static_cast<long>(B));
        status = cancel_comm_session(peer, &S, m.request_id);
        *result = check_portmapper() ? SR_TIMEOUT : SR_NOT_ALIVE;
        decided = true;
        break;
      }
      comm_log_printf(tag, "waiting for reply");
      sleep_microseconds(static_cast<int32_t>(d));
      liveness += d;
      d = d + 2 < kLongestPollDelay ? d + 2 : kLongestPollDelay;
      if (liveness > kLivenessEvery) {
        liveness = 0;
        if (!check_peer_alive(peer)) {
          comm_log_printf(tag, "peer %d not responding", peer.array_index);
          *result = SR_NOT_ALIVE;
          decided = true;
          break;
        }
      }
    }
    if (!attempt_again) break;

    // Rejected with the retry flag still set: wait and ask again with a new id.
    const int64_t delay = retry_jitter() + retry_delay;
    time_spent += delay;
    const int64_t retry_budget = B < kRetryBudget ? B : kRetryBudget;
    if (time_spent > retry_budget || call_wait_over(&real_deadline)) {
      comm_log_printf(tag, "Retry timed out, abandoning request");
      *result = SR_REJECTED;
      break;
    }
    comm_log_printf(tag, "waiting to retry");
    sleep_microseconds(static_cast<int32_t>(delay));
    retry_delay *= 2;
  }
  return status;
}
