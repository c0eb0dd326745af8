// The session-message layer: agreeing sessions through the message modules, serving the
// requests other processes queue for this one, the caches of cancelled requests and
// aborted sessions, the request-id counters and the communication layer's shut-down.
#include "toolkit/session/session_messages.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/clock.h"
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

namespace {

constexpr int32_t kCacheLifetimeSeconds = 3600;
constexpr int64_t kFirstRetryDelay = 80000;          // microseconds
constexpr int64_t kRetryBudget = 10000000;           // microseconds
constexpr int64_t kFirstPollDelay = 200;             // microseconds
constexpr int64_t kLongestPollDelay = 100000;        // microseconds
constexpr int64_t kLivenessEvery = 10000000;         // microseconds of accumulated delay
constexpr int32_t kLockWaitSliceSeconds = 10;

struct cancel_entry {
  int32_t request_id;
  PeerChannelAddress address;
  time_value deadline;
  cancel_entry* next;
};

struct abort_entry {
  Session_Id id;
  int32_t reason;
  time_value deadline;
  abort_entry* next;
};

struct session_messages_state {
  int32_t last_request_id = 0;
  int32_t accepted_request_id = 0;
  int32_t abandoned_prods = 0;
  int32_t portmapper_down = 0;
  uint8_t local_mm_netaddr[kNetAddrBytes]{};
  int32_t local_incarnation = 0;
  cancel_entry* cancels = nullptr;
  int32_t cancel_count = 0;
  abort_entry* aborts = nullptr;
  int32_t abort_count = 0;
  close_in_channel_fn close_in_channel = nullptr;
  std::minstd_rand jitter{static_cast<unsigned>(getpid())};
};
session_messages_state g_sm;

int32_t absolute(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }

void hour_deadline(time_value* deadline) {
  const time_value budget{kCacheLifetimeSeconds, 0};
  make_deadline(&budget, deadline);
}

// A real-time deadline `seconds` from now (the nominal counts of the loops below leave out
// the time the calls themselves take; this one does not), never later than what is left
// of the budget of the request being run.
time_value deadline_in(int64_t seconds) {
  time_value budget{static_cast<int32_t>(seconds > INT32_MAX ? INT32_MAX : (seconds < 0 ? 0 : seconds)), 0};
  const int64_t left_ms = run_budget_left_ms();
  if (left_ms >= 0 && left_ms < int64_t{budget.seconds} * 1000) {
    budget = time_value{static_cast<int32_t>(left_ms / 1000), static_cast<int32_t>((left_ms % 1000) * 1000)};
  }
  time_value deadline{};
  make_deadline(&budget, &deadline);
  return deadline;
}

// The caches are bounded: the oldest entry goes when a new one would pass the limit.
template <typename Entry>
void drop_oldest(Entry** head, int32_t* count) {
  Entry* first = *head;
  if (first == nullptr) return;
  *head = first->next;
  getmem_free(first);
  --*count;
}

template <typename Entry, typename Match>
Entry* cache_walk(Entry** head, int32_t* count, Match match) {
  Entry** link = head;
  while (*link != nullptr) {
    Entry* entry = *link;
    if (match(*entry)) return entry;
    if (deadline_passed(&entry->deadline)) {
      *link = entry->next;
      getmem_free(entry);
      --*count;
      continue;
    }
    link = &entry->next;
  }
  return nullptr;
}

template <typename Entry>
void cache_append(Entry** head, int32_t* count, Entry* entry) {
  while (*count >= kSessionCacheMaxEntries) drop_oldest(head, count);
  Entry** link = head;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  ++*count;
}

template <typename Entry>
void cache_clear(Entry** head, int32_t* count) {
  while (*head != nullptr) drop_oldest(head, count);
  *count = 0;
}

bool valid_slot(peer_handle peer) { return peer.array_index != -1 && peer_slot_in_use(peer); }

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

int32_t retry_jitter() { return static_cast<int32_t>(g_sm.jitter() % 1000); }

// Sends a built message to a module through a client; the shared tail of the replies.
int32_t send_reply_message(CLIENT* client, mm_request* request) {
  mm_reply* reply = mm_message_1(request, client);
  if (reply == nullptr) {
    comm_log_printf("reply_session_message", "RPC to message module failed");
    return COM_SES_TRANSP_ERR;
  }
  if (reply->type == SM_TYPE_ERROR) {
    comm_log_printf("reply_session_message", "message module returned error result");
    return COM_SES_PROTO_ERR;
  }
  if (reply->type != SM_TYPE_MESSAGE) {
    comm_log_printf("reply_session_message", "Unexpected response type %s", sm_type_name(reply->type));
    return COM_SES_UNKNOWN_ERR;
  }
  if (reply->u.incarnation == 0) {
    comm_log_printf("reply_session_message", "Peer is not alive");
    return COM_SES_PROC_ERR;
  }
  return COM_SES_SUCCESS;
}

// Learns a new requester's comm version once its request was accepted.
void learn_comm_version(peer_handle peer, const PeerChannelAddress* mm_address) {
  int32_t current = 0;
  if (!get_peer_comm_version(peer, &current) || current != -1) return;
  int32_t version = -1;
  if (!request_peer_comm_version(mm_address, &version) || version < 0) version = 1;
  set_peer_comm_version(peer, version > 2 ? 2 : version);
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

const char* sm_msg_type_name(int32_t type) {
  static const char* const kNames[] = {"SM_MSG_NULL",   "SM_MSG_REQUEST", "SM_MSG_ACCEPT",
                                       "SM_MSG_REJECT", "SM_MSG_CANCEL",  "SM_MSG_ABORT"};
  static char text[40];
  if (type >= 0 && type <= 5) return kNames[type];
  std::snprintf(text, sizeof text, "Invalid msg_type %d", type);
  return text;
}

const char* session_result_name(int32_t result) {
  static const char* const kNames[] = {"SR_ACCEPTED", "SR_REJECTED", "SR_ABORTED", "SR_TIMEOUT", "SR_NOT_ALIVE"};
  static char text[40];
  if (result >= 0 && result <= 4) return kNames[result];
  std::snprintf(text, sizeof text, "Invalid type %d", result);
  return text;
}

// ---- counters and flags ------------------------------------------------------------------

int32_t next_request_id() {
  g_sm.last_request_id = g_sm.last_request_id == INT32_MAX ? 1 : g_sm.last_request_id + 1;
  return g_sm.last_request_id;
}
int32_t get_last_request_id() { return g_sm.last_request_id; }
void set_accepted_request_id(int32_t id) { g_sm.accepted_request_id = id; }
int32_t get_accepted_request_id() { return g_sm.accepted_request_id; }

void count_abandoned_prod() {
  if (g_sm.abandoned_prods < INT32_MAX) ++g_sm.abandoned_prods;
}
bool consume_abandoned_prod() {
  if (g_sm.abandoned_prods <= 0) return false;
  --g_sm.abandoned_prods;
  return true;
}
int32_t abandoned_prod_count() { return g_sm.abandoned_prods; }

int32_t check_portmapper() {
  const session_layer_ops& ops = get_session_layer_ops();
  if (ops.portmapper_answers != nullptr ? ops.portmapper_answers() : use_real_portmapper()) {
    g_sm.portmapper_down = 0;
    return 1;
  }
  g_sm.portmapper_down = 1;
  const PeerChannelAddress& own = get_own_addresses().msg_module;
  const int32_t length = own.netaddr_length < 0 || own.netaddr_length > kNetAddrBytes ? 0 : own.netaddr_length;
  std::memset(g_sm.local_mm_netaddr, 0, sizeof g_sm.local_mm_netaddr);
  std::memcpy(g_sm.local_mm_netaddr, own.netaddr, static_cast<size_t>(length));
  comm_log_printf("check_portmapper", "portmapper is down");
  return 0;
}
int32_t portmapper_down() { return g_sm.portmapper_down; }

void set_local_incarnation_number(int32_t value) { g_sm.local_incarnation = value; }
int32_t local_incarnation_number() { return g_sm.local_incarnation; }

void set_close_in_channel_hook(close_in_channel_fn hook) { g_sm.close_in_channel = hook; }

void sleep_microseconds(int32_t n) {
  if (n < 1000) {
    sched_yield();
    return;
  }
  const time_value pause{n / 1000000, n % 1000000};
  sleep_timeval(&pause);
}

// ---- caches --------------------------------------------------------------------------------

void add_to_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address) {
  if (request_address == nullptr) return;
  if (find_in_cancel_cache(request_id, request_address)) return;
  auto* entry = static_cast<cancel_entry*>(getmem(sizeof(cancel_entry)));
  if (entry == nullptr) {
    comm_log_printf("add_to_cancel_cache", "Unable to allocate memory");
    report_serious_error("add_to_cancel_cache", "Unable to allocate memory");
    return;
  }
  entry->request_id = request_id;
  entry->address = *request_address;
  hour_deadline(&entry->deadline);
  entry->next = nullptr;
  cache_append(&g_sm.cancels, &g_sm.cancel_count, entry);
}

bool find_in_cancel_cache(int32_t request_id, const PeerChannelAddress* request_address) {
  if (request_address == nullptr) return false;
  const int32_t wanted = absolute(request_id);
  return cache_walk(&g_sm.cancels, &g_sm.cancel_count, [&](const cancel_entry& e) {
           return absolute(e.request_id) == wanted && peer_channel_address_match(&e.address, request_address);
         }) != nullptr;
}

void add_to_abort_cache(const Session_Id* id, int32_t reason) {
  if (id == nullptr) return;
  int32_t known = 0;
  if (find_in_abort_cache(id, &known)) return;
  auto* entry = static_cast<abort_entry*>(getmem(sizeof(abort_entry)));
  if (entry == nullptr) {
    comm_log_printf("add_to_abort_cache", "Unable to allocate memory");
    report_serious_error("add_to_abort_cache", "Unable to allocate memory");
    return;
  }
  entry->id = *id;
  entry->reason = reason;
  hour_deadline(&entry->deadline);
  entry->next = nullptr;
  cache_append(&g_sm.aborts, &g_sm.abort_count, entry);
}

bool find_in_abort_cache(const Session_Id* id, int32_t* reason) {
  if (id == nullptr) return false;
  abort_entry* found =
      cache_walk(&g_sm.aborts, &g_sm.abort_count, [&](const abort_entry& e) { return session_ids_equal(e.id, *id); });
  if (found == nullptr) return false;
  if (reason != nullptr) *reason = found->reason;
  return true;
}

// ---- messages to modules -------------------------------------------------------------------

int32_t create_session_message(const Session_Id* id, int32_t msg_type, mm_session_message* out) {
  if (out == nullptr) return 1;
  std::memset(out, 0, sizeof *out);
  out->msg_type = msg_type;
  if (id != nullptr) out->session_id = *id;
  const own_address_pair& own = get_own_addresses();
  out->request_address = own.callback_service;
  out->msg_module_address = own.msg_module;
  out->incarnation = g_sm.local_incarnation;
  out->reason = SM_REASON_NULL;
  return 0;
}

int32_t send_session_request(peer_handle peer, mm_session_message* message) {
  const char* tag = "send_session_request";
  comm_log_printf(tag, "sending %s message to peer %d", sm_msg_type_name(message != nullptr ? message->msg_type : -1),
                  peer.array_index);
  if (message == nullptr) return COM_SES_UNKNOWN_ERR;
  if (!peer_has_msg_module(peer)) {
    comm_log_printf(tag, "Peer %d has no message module", peer.array_index);
    return COM_SES_PROTO_ERR;
  }
  peer_channel channel{};
  if (!get_peer_mm_channel(peer, &channel)) {
    comm_log_printf(tag, "get_peer_mm_channel failed on peer %d", peer.array_index);
    return COM_SES_ADDR_ERR;
  }
  PeerChannelAddress mm_address{};
  if (!get_peer_mm_address(peer, &mm_address)) {
    comm_log_printf(tag, "get_peer_mm_address failed on peer %d", peer.array_index);
    return COM_SES_ADDR_ERR;
  }
  if (channel.client == nullptr) {
    comm_log_printf(tag, "Reconnecting to peer message module");
    channel.client = mm_client_create(&mm_address);
    if (channel.client == nullptr) {
      comm_log_printf(tag, "client_create failed %s\n", channel_address_text(mm_address));
      if (!invalidate_peer(peer)) comm_log_printf(tag, "invalidate_peer failed \n");
      return COM_SES_PROC_ERR;
    }
    set_peer_mm_channel(peer, &channel);
  }
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  request.u.message = *message;
  mm_reply* reply = mm_message_1(&request, channel.client);
  if (reply == nullptr) {
    comm_log_printf(tag, "RPC to message module failed");
    const clnt_stat status = mm_last_call_status();
    // The peer's record owns the client: dropping the record releases it.
    peer_channel none{};
    set_peer_mm_channel(peer, &none);
    session_destroy_client(channel.client);
    // A module that did not answer within what was left of the request is not known to be
    // gone: the peer stays, and the next exchange connects to its module anew.
    if (!mm_last_call_cut_short()) invalidate_peer(peer);
    return status == RPC_TIMEDOUT ? COM_SES_TIMEOUT_ERR : COM_SES_TRANSP_ERR;
  }
  if (reply->type == SM_TYPE_MESSAGE && reply->u.incarnation != 0) {
    int32_t stored = 0;
    get_peer_incarnation_number(peer, &stored);
    if (stored == 0) {
      if (!set_peer_incarnation_number(peer, reply->u.incarnation)) {
        comm_log_printf(tag, "set_peer_incarnation_number failed");
      }
    } else if (stored != reply->u.incarnation) {
      comm_log_printf(tag, "incarnation number mismatch \n");
    }
    return COM_SES_SUCCESS;
  }
  if (reply->type == SM_TYPE_MESSAGE) {
    comm_log_printf(tag, "Peer %d is not alive", peer.array_index);
    invalidate_peer(peer);
    return COM_SES_PROC_ERR;
  }
  if (reply->type == SM_TYPE_ERROR) {
    comm_log_printf(tag, "message module returned error result");
    return COM_SES_APPL_ERR;
  }
  return COM_SES_UNKNOWN_ERR;
}

int32_t reply_session_message(const mm_session_message* m, int32_t msg_type, int32_t reason) {
  const char* tag = "reply_session_message";
  if (m == nullptr) return COM_SES_UNKNOWN_ERR;
  comm_log_printf(tag, "Sending reply of type %s to request %d", sm_msg_type_name(msg_type), m->request_id);
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  mm_session_message& out = request.u.message;
  create_session_message(&m->session_id, msg_type, &out);
  out.request_id = absolute(m->request_id);
  out.reason = reason;

  peer_handle requester = kNoPeer;
  if (get_peer_by_mm_address(&m->msg_module_address, &requester)) {
    peer_channel channel{};
    if (!get_peer_mm_channel(requester, &channel)) {
      comm_log_printf(tag, " get_peer_mm_channel failed \n");
      return COM_SES_TRANSP_ERR;
    }
    if (channel.client == nullptr) {
      if (comm_log_enabled()) comm_log_printf(tag, "clnt_create to %s", channel_address_text(m->msg_module_address));
      channel.client = mm_client_create(&m->msg_module_address);
      if (channel.client == nullptr) {
        comm_log_printf(tag, "client_create to %ld %d  failed", static_cast<long>(m->msg_module_address.rpcnum),
                        m->msg_module_address.rpcversion);
        return COM_SES_TRANSP_ERR;
      }
      set_peer_mm_channel(requester, &channel);
    }
    return send_reply_message(channel.client, &request);
  }
  if (comm_log_enabled()) comm_log_printf(tag, "clnt_create to %s", channel_address_text(m->msg_module_address));
  CLIENT* temporary = mm_client_create(&m->msg_module_address);
  if (temporary == nullptr) {
    comm_log_printf(tag, "client_create to %ld %d  failed", static_cast<long>(m->msg_module_address.rpcnum),
                    m->msg_module_address.rpcversion);
    return COM_SES_TRANSP_ERR;
  }
  const int32_t status = send_reply_message(temporary, &request);
  session_destroy_client(temporary);
  return status;
}

int32_t abort_comm_session(peer_handle peer, const Session_Id* id, int32_t reason) {
  if (peer.array_index == -1 || id == nullptr) return COM_SES_ADDR_ERR;
  comm_log_printf("abort_comm_session", "aborting session %s, reason %s", session_id_text(*id), sm_reason_name(reason));
  mm_session_message m{};
  create_session_message(id, SM_MSG_ABORT, &m);
  m.request_id = 0;
  m.reason = reason;
  mm_notice_scope notice;
  return send_session_request(peer, &m);
}

int32_t cancel_comm_session(peer_handle peer, const Session_Id* id, int32_t request_id) {
  if (!valid_slot(peer) || id == nullptr) return COM_SES_ADDR_ERR;
  comm_log_printf("cancel_comm_session", "cancelling request %d", request_id);
  mm_session_message m{};
  create_session_message(id, SM_MSG_CANCEL, &m);
  m.request_id = request_id;
  m.reason = SM_CANCEL_PROTO;
  mm_notice_scope notice;
  return send_session_request(peer, &m);
}

int32_t check_alive(peer_handle peer) {
  const char* tag = "check_alive";
  peer_channel channel{};
  if (!get_peer_mm_channel(peer, &channel)) {
    comm_log_printf(tag, "get_peer_mm_channel failed on peer %d", peer.array_index);
    return 0;
  }
  if (channel.client == nullptr) {
    comm_log_printf(tag, "peer %d's channel is NULL", peer.array_index);
    return 0;
  }
  mm_request request{};
  request.type = SM_TYPE_ARE_YOU_ALIVE;
  mm_reply* reply = mm_are_you_alive_1(&request, channel.client);
  if (reply == nullptr) {
    peer_channel none{};
    if (!set_peer_mm_channel(peer, &none)) {
      comm_log_printf(tag, "set_peer_mm_channel failed on peer %d", peer.array_index);
    }
    session_destroy_client(channel.client);
    return 0;
  }
  if (reply->type != SM_TYPE_ARE_YOU_ALIVE) {
    comm_log_printf(tag, "Unexpected response type %s", sm_type_name(reply->type));
    return 0;
  }
  return reply->u.incarnation;
}

int32_t request_peer_comm_version(const PeerChannelAddress* address, int32_t* version) {
  const char* tag = "request_peer_comm_version";
  if (address == nullptr || version == nullptr || address->address_type == kAddressTypeNone) return 0;
  CLIENT* client = mm_client_create(address);
  if (client == nullptr) {
    comm_log_printf(tag, "client_create failed");
    return 0;
  }
  mm_request request{};
  request.type = kSmTypeGetVersion;
  request.u.comm_version = kOwnCommVersion;
  mm_reply* reply = mm_get_version_2(&request, client);
  const clnt_stat status = mm_last_call_status();
  session_destroy_client(client);
  if (reply == nullptr) {
    comm_log_printf(tag, "Request to message module failed");
    if (status == RPC_PROGUNAVAIL || status == RPC_PROCUNAVAIL) {
      *version = 1;
      return 1;
    }
    return 0;
  }
  if (reply->type != kSmTypeGetVersion) {
    comm_log_printf(tag, "Unexpected response type %s", sm_type_name(reply->type));
    return 0;
  }
  *version = reply->u.comm_version;
  comm_log_printf(tag, "get_version returned %d", *version);
  return 1;
}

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
  g_sm.accepted_request_id = absolute(m->request_id);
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
          if (g_sm.accepted_request_id != 0 && absolute(m.request_id) == absolute(g_sm.accepted_request_id)) {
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
        if (absolute(m.request_id) != absolute(g_sm.last_request_id)) {
          comm_log_printf(tag, "accepted ID (%d) doesn't match request ID (%d)", m.request_id, g_sm.last_request_id);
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
        if (absolute(m.request_id) != absolute(g_sm.last_request_id)) {
          comm_log_printf(tag, "rejected ID (%d) doesn't match request ID (%d)", m.request_id, g_sm.last_request_id);
          b = 0;
        } else if (!from_target) {
          comm_log_printf(tag, "reject from %s, not from the module the request went to", sender_text(m));
          b = 0;
        }
        break;
      case SM_MSG_CANCEL:
        if (absolute(m.request_id) != absolute(g_sm.accepted_request_id)) {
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
  if (g_sm.portmapper_down) {
    const int32_t length =
        mm_address.netaddr_length < 0 || mm_address.netaddr_length > kNetAddrBytes ? kNetAddrBytes : mm_address.netaddr_length;
    if (std::memcmp(mm_address.netaddr, g_sm.local_mm_netaddr, static_cast<size_t>(length)) != 0) {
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
      held = ost_is_locked(get_msg_module_handle(), static_cast<int>(slice * 1000 < left_ms ? slice * 1000 : left_ms)) == 1;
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
      if (time_spent > B || deadline_passed(&real_deadline)) {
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
    if (time_spent > retry_budget || deadline_passed(&real_deadline)) {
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

// ---- the serving side ------------------------------------------------------------------------

int32_t process_session_message(const Session_Id* id, int32_t mode, int32_t* again, session_request_info* info,
                                sess_input_result* result) {
  const char* tag = "process_session_message";
  comm_log_printf(tag, "Entered");
  if (id == nullptr || again == nullptr || info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  Session_Id S = *id;
  int32_t message_result = SESS_MSG_NONE;
  int32_t retry = 1;
  const int32_t status = get_session_message(&S, nullptr, 0, mode, &retry, nullptr, info, &message_result);
  if (status != COM_SES_SUCCESS) {
    comm_log_printf(tag, "get_session_message failed, status = %s", com_ses_status_name(status));
    return status;
  }
  switch (message_result) {
    case SESS_MSG_NONE:
      if (info->compat_prod) {
        *result = SESS_INPUT_NONE;
        *again = 0;
      }
      break;
    case SESS_MSG_REQUEST_ACCEPTED:
      comm_log_printf(tag, "Accepted request on existing session");
      *result = SESS_INPUT_ACCEPTED;
      *again = 0;
      break;
    case SESS_MSG_CANCEL:
      *result = SESS_INPUT_CANCELLED;
      *again = 0;
      break;
    case SESS_MSG_ABORT:
      *result = SESS_INPUT_ABORTED;
      *again = 0;
      break;
    case SESS_MSG_ACCEPT:
    case SESS_MSG_REJECT:
      comm_log_printf(tag, "Received %s with no request outstanding", sm_msg_type_name(message_result));
      break;
    default:
      comm_log_printf(tag, "Unrecognized message type %s", sm_msg_type_name(message_result));
      break;
  }
  return COM_SES_SUCCESS;
}

int32_t process_any_message(int32_t* again, session_request_info* info, sess_input_result* result) {
  const char* tag = "process_any_message";
  comm_log_printf(tag, "Entered");
  if (again == nullptr || info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  mm_session_message m{};
  const int32_t found = pcm_getnext_any_session_msg(&m);
  if (found < 0) {
    comm_log_printf(tag, "pcm_getnext_any_session_msg failed");
    return COM_SES_TRANSP_ERR;
  }
  if (found == 0) return COM_SES_SUCCESS;
  switch (m.msg_type) {
    case SM_MSG_REQUEST: {
      int32_t accepted = 0;
      const int32_t status = process_sess_request(&m, 0, info, &accepted);
      if (status != COM_SES_SUCCESS) return status;
      if (accepted) {
        *result = SESS_INPUT_ACCEPTED;
        *again = 0;
      }
      break;
    }
    case SM_MSG_ACCEPT:
    case SM_MSG_REJECT:
      comm_log_printf(tag, "Received %s with no request outstanding", sm_msg_type_name(m.msg_type));
      break;
    case SM_MSG_CANCEL:
      comm_log_printf(tag, "received cancel for request %d", m.request_id);
      add_to_cancel_cache(m.request_id, &m.request_address);
      *result = SESS_INPUT_NONE;
      *again = 0;
      break;
    case SM_MSG_ABORT:
      comm_log_printf(tag, "received abort for session %s, reason %s", session_id_text(m.session_id),
                      sm_reason_name(m.reason));
      add_to_abort_cache(&m.session_id, m.reason);
      *result = SESS_INPUT_NONE;
      *again = 0;
      break;
    default:
      comm_log_printf(tag, "Unrecognized message type %s", sm_msg_type_name(m.msg_type));
      break;
  }
  return COM_SES_SUCCESS;
}

int32_t get_input_message(int32_t budget_seconds, int32_t mode, session_request_info* info,
                          sess_input_result* result) {
  const char* tag = "get_input_message";
  comm_log_printf(tag, "Entered");
  if (info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  *result = SESS_INPUT_NONE;
  Session_Id S{};
  const bool session = get_current_session_id(&S);
  if (session) comm_log_printf(tag, "in_session");
  const int64_t limit = static_cast<int64_t>(budget_seconds < 0 ? 0 : budget_seconds) * 1000000;
  const time_value real_deadline = deadline_in(budget_seconds);
  int64_t elapsed = 0;
  while (true) {
    int32_t again = 1;
    const int32_t status =
        session ? process_session_message(&S, mode, &again, info, result) : process_any_message(&again, info, result);
    if (status != COM_SES_SUCCESS) return status;
    if (!again) break;
    elapsed += 100000;
    if (elapsed > limit || deadline_passed(&real_deadline)) {
      comm_log_printf(tag, "Timed out");
      *result = SESS_INPUT_NONE;
      break;
    }
    sleep_microseconds(100000);
  }
  return COM_SES_SUCCESS;
}

bool verify_request_id(int32_t id) {
  if (id == 0) return true;
  session_stack_entry top{};
  if (!top_session_stack_entry(&top)) {
    comm_log_printf("verify_request_id", "Empty stack!");
    return false;
  }
  comm_log_printf("verify_request_id", "incoming id = %d stack request_id= %d", id, top.request_id);
  return id == top.request_id;
}

// ---- shut-down ---------------------------------------------------------------------------------

void shutdown_in_channels(int32_t forget) {
  PeerChannelAddress service{};
  get_cback_service_address(&service);
  if (service.address_type != kAddressTypeSockets) return;
  for (int32_t version = service.rpcversion; version >= 0; --version) {
    unregister_rpc_service(static_cast<uint32_t>(service.rpcnum), static_cast<unsigned long>(version));
  }
  if (forget) {
    service.address_type = kAddressTypeNone;
    register_cback_service_address("shutdown_in_channels", &service);
  }
  if (g_sm.close_in_channel != nullptr) g_sm.close_in_channel();
}

void comm_layer_shutdown() {
  if (!comm_layer_initialized()) return;
  shutdown_in_channels(0);
  send_shutdown();
  reset_all_peers();
  reset_transport_state();
  forget_own_addresses();
  comm_layer_mark_uninitialized();
  while (pop_session_stack(nullptr)) {
  }
}

void session_messages_reset() {
  cache_clear(&g_sm.cancels, &g_sm.cancel_count);
  cache_clear(&g_sm.aborts, &g_sm.abort_count);
  const close_in_channel_fn hook = g_sm.close_in_channel;
  g_sm.last_request_id = 0;
  g_sm.accepted_request_id = 0;
  g_sm.abandoned_prods = 0;
  g_sm.portmapper_down = 0;
  std::memset(g_sm.local_mm_netaddr, 0, sizeof g_sm.local_mm_netaddr);
  g_sm.local_incarnation = 0;
  g_sm.close_in_channel = hook;
}
