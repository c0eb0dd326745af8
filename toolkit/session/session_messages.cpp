// The session-message layer's core: the names of its codes, the request-id counters and
// flags, the messages sent to the modules, the communication layer's shut-down and the
// layer's reset. The requester's side, the serving side and the caches have sources of
// their own.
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
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/session_messages_state.h"
#include "toolkit/session/session_state.h"

namespace session_messages_detail {

// Plain negation of INT32_MIN would overflow, so that one value maps to INT32_MAX. Reply messages
// use this to turn the negative id of a request for a new session into its positive form: -7
// becomes 7.
int32_t absolute(int32_t v) { return v == INT32_MIN ? INT32_MAX : (v < 0 ? -v : v); }

// A deadline on the platform clock `seconds` from now (the nominal counts of the loops
// below leave out the time the calls themselves take; this one does not), never later
// than what is left of the budget of the request being run.
time_value deadline_in(int64_t seconds) {
  // Clamping to 0..INT32_MAX comes before the narrowing cast, so a huge count cannot wrap to a
  // negative one and a negative count means a deadline of now.
  time_value budget{static_cast<int32_t>(seconds > INT32_MAX ? INT32_MAX : (seconds < 0 ? 0 : seconds)), 0};
  const int64_t left_ms = run_budget_left_ms();
  // run_budget_left_ms answers -1 outside a run, which leaves the requested seconds uncut.
  // Otherwise the smaller of the two wins, compared in 64 bits so that seconds times 1000 cannot
  // overflow.
  if (left_ms >= 0 && left_ms < int64_t{budget.seconds} * 1000) {
    // Splits the milliseconds into seconds and microseconds: with 30 seconds asked for and 12345
    // ms left, the budget becomes 12 s and 345000 us.
    budget = time_value{static_cast<int32_t>(left_ms / 1000), static_cast<int32_t>((left_ms % 1000) * 1000)};
  }
  time_value deadline{};
  make_deadline(&budget, &deadline);
  return deadline;
}

// The index is tested first, so the slot table is not asked about the "no peer" value -1.
bool valid_slot(peer_handle peer) { return peer.array_index != -1 && peer_slot_in_use(peer); }

}  // namespace session_messages_detail

using namespace session_messages_detail;

namespace {

// Sends a built message to a module through a client; the shared tail of the replies.
int32_t send_reply_message(CLIENT* client, mm_request* request) {
  // The reply record belongs to the stub and lasts only until its next call, so it is boiled down
  // to a com_ses_result here and callers need not keep it. The client stays the caller's, on
  // failure too.
  mm_reply* reply = mm_message_1(request, client);
  if (reply == nullptr) {
    comm_log_printf("reply_session_message", "RPC to message module failed");
    return COM_SES_TRANSP_ERR;
  }
  // Tested before the general type check, so that a refusal by the module is told apart from an
  // unknown answer. The code differs from send_session_request, which answers COM_SES_APPL_ERR for
  // the same reply.
  if (reply->type == SM_TYPE_ERROR) {
    comm_log_printf("reply_session_message", "message module returned error result");
    return COM_SES_PROTO_ERR;
  }
  if (reply->type != SM_TYPE_MESSAGE) {
    comm_log_printf("reply_session_message", "Unexpected response type %s", sm_type_name(reply->type));
    return COM_SES_UNKNOWN_ERR;
  }
  // The incarnation is a union member, meaningful only once the reply type is known to be
  // SM_TYPE_MESSAGE. Zero is the module's way of saying that the addressed process is gone.
  if (reply->u.incarnation == 0) {
    comm_log_printf("reply_session_message", "Peer is not alive");
    return COM_SES_PROC_ERR;
  }
  return COM_SES_SUCCESS;
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------

const char* sm_msg_type_name(int32_t type) {
  // Indexed directly by the message type, so the order must match sm_msg_type, and a new type
  // needs both a name here and a higher bound in the test below.
  static const char* const kNames[] = {"SM_MSG_NULL",   "SM_MSG_REQUEST", "SM_MSG_ACCEPT",
                                       "SM_MSG_REJECT", "SM_MSG_CANCEL",  "SM_MSG_ABORT"};
  // One buffer serves the unknown values: two of them named in a single log call would both show
  // the text of whichever was formatted last.
  static char text[40];
  if (type >= 0 && type <= 5) return kNames[type];
  std::snprintf(text, sizeof text, "Invalid msg_type %d", type);
  return text;
}

const char* session_result_name(int32_t result) {
  // Same scheme as sm_msg_type_name: the order follows session_request_result, 0 to 4, and unknown
  // values share one static buffer.
  static const char* const kNames[] = {"SR_ACCEPTED", "SR_REJECTED", "SR_ABORTED", "SR_TIMEOUT", "SR_NOT_ALIVE"};
  static char text[40];
  if (result >= 0 && result <= 4) return kNames[result];
  std::snprintf(text, sizeof text, "Invalid type %d", result);
  return text;
}

// ---- counters and flags ------------------------------------------------------------------

int32_t next_request_id() {
  // After a reset the first id is 1, and INT32_MAX is followed by 1 again. Ids therefore stay
  // positive, which leaves the negative range free to mark requests for a new session and 0 free
  // for messages tied to no request.
  g_session.messages.last_request_id = g_session.messages.last_request_id == INT32_MAX ? 1 : g_session.messages.last_request_id + 1;
  return g_session.messages.last_request_id;
}
int32_t get_last_request_id() { return g_session.messages.last_request_id; }
void set_accepted_request_id(int32_t id) { g_session.messages.accepted_request_id = id; }
int32_t get_accepted_request_id() { return g_session.messages.accepted_request_id; }

void count_abandoned_prod() {
  // Stops at INT32_MAX instead of overflowing; further abandoned prods are then not counted.
  if (g_session.messages.abandoned_prods < INT32_MAX) ++g_session.messages.abandoned_prods;
}
bool consume_abandoned_prod() {
  // Each true answer uses up one counted prod, so a caller must act on it once. With nothing
  // counted the answer is false and the counter stays where it is.
  if (g_session.messages.abandoned_prods <= 0) return false;
  --g_session.messages.abandoned_prods;
  return true;
}
int32_t abandoned_prod_count() { return g_session.messages.abandoned_prods; }

int32_t check_portmapper() {
  const session_layer_ops& ops = get_session_layer_ops();
  // An installed hook replaces the real probe altogether; the two are not combined.
  if (ops.portmapper_answers != nullptr ? ops.portmapper_answers() : use_real_portmapper()) {
    g_session.messages.portmapper_down = 0;
    return 1;
  }
  g_session.messages.portmapper_down = 1;
  // With the portmapper down, the network address of this process's own module is kept in the
  // session state beside the flag. A later successful probe clears the flag but leaves these
  // bytes.
  const PeerChannelAddress& own = get_own_addresses().msg_module;
  // A length outside 0..kNetAddrBytes counts as 0: nothing is copied and the saved address stays
  // all zero, so the copy cannot run past the field.
  const int32_t length = own.netaddr_length < 0 || own.netaddr_length > kNetAddrBytes ? 0 : own.netaddr_length;
  // Cleared in full first, so a shorter address does not keep trailing bytes of a longer one saved
  // earlier.
  std::memset(g_session.messages.local_mm_netaddr, 0, sizeof g_session.messages.local_mm_netaddr);
  std::memcpy(g_session.messages.local_mm_netaddr, own.netaddr, static_cast<size_t>(length));
  comm_log_printf("check_portmapper", "portmapper is down");
  return 0;
}
int32_t portmapper_down() { return g_session.messages.portmapper_down; }

// create_session_message stamps this number on the messages it builds; those built between a reset
// and this call carry 0.
void set_local_incarnation_number(int32_t value) { g_session.messages.local_incarnation = value; }
int32_t local_incarnation_number() { return g_session.messages.local_incarnation; }


void sleep_microseconds(int32_t n) {
  // Pauses under a millisecond, zero and negative values included, only give up the processor and
  // may return at once, so a loop must not count on them to pass time.
  if (n < 1000) {
    sched_yield();
    return;
  }
  // Whole seconds and the remaining microseconds: 2500000 becomes 2 s and 500000 us.
  const time_value pause{n / 1000000, n % 1000000};
  sleep_timeval(&pause);
}

// ---- messages to modules -------------------------------------------------------------------

int32_t create_session_message(const Session_Id* id, int32_t msg_type, mm_session_message* out) {
  // Here 0 means success and 1 a missing target, not a com_ses_result.
  if (out == nullptr) return 1;
  // Zeroing gives a null id an all-zero session id and leaves request_id at 0. Callers must set
  // their request id and reason after this call, since anything written earlier is wiped.
  std::memset(out, 0, sizeof *out);
  out->msg_type = msg_type;
  if (id != nullptr) out->session_id = *id;
  // Both addresses are this process's own: the receiver answers to the module address found in the
  // message, as reply_session_message does with incoming requests.
  const own_address_pair& own = get_own_addresses();
  out->request_address = own.callback_service;
  out->msg_module_address = own.msg_module;
  out->incarnation = g_session.messages.local_incarnation;
  out->reason = SM_REASON_NULL;
  return 0;
}

// Makes one call to the peer's module over the client cached in the peer's record, connecting
// first if there is none, and brings that record up to date from the outcome. Nothing is retried
// here. COM_SES_SUCCESS means the module took the message for a live process, not that the peer
// has acted on it.
int32_t send_session_request(peer_handle peer, mm_session_message* message) {
  const char* tag = "send_session_request";
  // The null check comes after this line, so a null message is still logged, as type -1.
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
  // An empty client is normal: it is the state left after a failed call. The address was fetched
  // above even for a cached client, so a peer without one fails in both cases.
  if (channel.client == nullptr) {
    comm_log_printf(tag, "Reconnecting to peer message module");
    channel.client = peer_channel_client_create(&mm_address);
    if (channel.client == nullptr) {
      comm_log_printf(tag, "client_create failed %s\n", channel_address_text(mm_address));
      if (!invalidate_peer(peer)) comm_log_printf(tag, "invalidate_peer failed \n");
      return COM_SES_PROC_ERR;
    }
    // Stored at once, so later sends to this peer reuse the connection.
    set_peer_mm_channel(peer, &channel);
  }
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  request.u.message = *message;
  mm_reply* reply = mm_message_1(&request, channel.client);
  if (reply == nullptr) {
    comm_log_printf(tag, "RPC to message module failed");
    // Read before the clean-up, because it describes only the latest stub call and decides the
    // result at the end of this branch.
    const clnt_stat status = mm_last_call_status();
    // The peer's record owns the client: dropping the record releases it.
    peer_channel none{};
    set_peer_mm_channel(peer, &none);
    session_destroy_client(channel.client);
    // A module that did not answer within what was left of the request is not known to be
    // gone: the peer stays, and the next exchange connects to its module anew.
    if (!mm_last_call_cut_short()) invalidate_peer(peer);
    // A time-out is kept apart from other transport failures, so the caller can tell a slow module
    // from a broken connection.
    return status == RPC_TIMEDOUT ? COM_SES_TIMEOUT_ERR : COM_SES_TRANSP_ERR;
  }
  if (reply->type == SM_TYPE_MESSAGE && reply->u.incarnation != 0) {
    int32_t stored = 0;
    get_peer_incarnation_number(peer, &stored);
    // Zero stands for a number not yet known, so the first live reply supplies it. If 5 is stored
    // and a reply brings 6, the mismatch is only logged: 5 is kept and the send still counts as a
    // success.
    if (stored == 0) {
      if (!set_peer_incarnation_number(peer, reply->u.incarnation)) {
        comm_log_printf(tag, "set_peer_incarnation_number failed");
      }
    } else if (stored != reply->u.incarnation) {
      comm_log_printf(tag, "incarnation number mismatch \n");
    }
    return COM_SES_SUCCESS;
  }
  // Only incarnation 0 gets this far with this type. The module itself answered, but the process
  // behind it is gone, so the peer is dropped while the error replies below leave it in place.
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

// Answers a request at the module address the request itself carries. A requester found in the
// peer database is reached through its cached client; any other gets a client made for this one
// call.
int32_t reply_session_message(const mm_session_message* m, int32_t msg_type, int32_t reason) {
  const char* tag = "reply_session_message";
  if (m == nullptr) return COM_SES_UNKNOWN_ERR;
  comm_log_printf(tag, "Sending reply of type %s to request %d", sm_msg_type_name(msg_type), m->request_id);
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  mm_session_message& out = request.u.message;
  // Fills the message in place inside the request record. It must run before the id and reason are
  // set, because it zeroes the message; the request type lies outside the message and survives.
  create_session_message(&m->session_id, msg_type, &out);
  // A request for a new session arrives with a negative id, but the answer carries the positive
  // one: -12 is answered as 12.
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
      channel.client = peer_channel_client_create(&m->msg_module_address);
      // Unlike send_session_request, a failed connect here leaves the peer in the database and
      // answers COM_SES_TRANSP_ERR.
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
  CLIENT* temporary = peer_channel_client_create(&m->msg_module_address);
  if (temporary == nullptr) {
    comm_log_printf(tag, "client_create to %ld %d  failed", static_cast<long>(m->msg_module_address.rpcnum),
                    m->msg_module_address.rpcversion);
    return COM_SES_TRANSP_ERR;
  }
  // The status is a plain code, so nothing of the reply is needed once the client is destroyed.
  const int32_t status = send_reply_message(temporary, &request);
  session_destroy_client(temporary);
  return status;
}

int32_t abort_comm_session(peer_handle peer, const Session_Id* id, int32_t reason) {
  // Only the index is tested, whereas cancel_comm_session also demands a slot in use.
  if (peer.array_index == -1 || id == nullptr) return COM_SES_ADDR_ERR;
  comm_log_printf("abort_comm_session", "aborting session %s, reason %s", session_id_text(*id), sm_reason_name(reason));
  mm_session_message m{};
  create_session_message(id, SM_MSG_ABORT, &m);
  // An abort concerns the whole session, so it names no request.
  m.request_id = 0;
  m.reason = reason;
  // Must live until the send is over: the connect and the module call inside it then get at least
  // kMmNoticeFloorMs. With 300 ms of the request left, the call may still take 2000 ms.
  mm_notice_scope notice;
  return send_session_request(peer, &m);
}

int32_t cancel_comm_session(peer_handle peer, const Session_Id* id, int32_t request_id) {
  if (!valid_slot(peer) || id == nullptr) return COM_SES_ADDR_ERR;
  comm_log_printf("cancel_comm_session", "cancelling request %d", request_id);
  mm_session_message m{};
  create_session_message(id, SM_MSG_CANCEL, &m);
  // The id tells the receiver which request to drop, as the session alone would not.
  m.request_id = request_id;
  m.reason = SM_CANCEL_PROTO;
  mm_notice_scope notice;
  return send_session_request(peer, &m);
}

// Answers the incarnation number the module reports, so callers should test for nonzero rather
// than for 1. Every failure gives 0, the same as a peer that is not alive.
int32_t check_alive(peer_handle peer) {
  const char* tag = "check_alive";
  peer_channel channel{};
  if (!get_peer_mm_channel(peer, &channel)) {
    comm_log_printf(tag, "get_peer_mm_channel failed on peer %d", peer.array_index);
    return 0;
  }
  // No connection is attempted here: a peer whose channel was dropped counts as not alive until a
  // send reconnects it.
  if (channel.client == nullptr) {
    comm_log_printf(tag, "peer %d's channel is NULL", peer.array_index);
    return 0;
  }
  mm_request request{};
  request.type = SM_TYPE_ARE_YOU_ALIVE;
  mm_reply* reply = mm_are_you_alive_1(&request, channel.client);
  if (reply == nullptr) {
    // With the channel emptied, the next send_session_request builds a new client instead of using
    // this one. The peer itself is not invalidated here.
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

// Asks over a client of its own, so the address need not belong to a known peer. Answers 1 with
// the version set, or 0 with it untouched.
int32_t request_peer_comm_version(const PeerChannelAddress* address, int32_t* version) {
  const char* tag = "request_peer_comm_version";
  if (address == nullptr || version == nullptr || address->address_type == kAddressTypeNone) return 0;
  CLIENT* client = peer_channel_client_create(address);
  if (client == nullptr) {
    comm_log_printf(tag, "client_create failed");
    return 0;
  }
  mm_request request{};
  request.type = kSmTypeGetVersion;
  request.u.comm_version = kOwnCommVersion;
  mm_reply* reply = mm_get_version_2(&request, client);
  // Saved before the client is destroyed; the reply can still be read afterwards because its
  // record belongs to the stub.
  const clnt_stat status = mm_last_call_status();
  session_destroy_client(client);
  if (reply == nullptr) {
    comm_log_printf(tag, "Request to message module failed");
    // The host answered, but its module does not offer this program or procedure. That marks an
    // old module, so it counts as version 1 and a success; other failures say nothing about the
    // version.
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

// ---- shut-down ---------------------------------------------------------------------------------

void shutdown_in_channels(int32_t forget) {
  PeerChannelAddress service{};
  get_cback_service_address(&service);
  // Without a sockets address nothing below runs, the closing of the inbound channel included.
  if (service.address_type != kAddressTypeSockets) return;
  // Goes down to 0 inclusive, so each lower version is withdrawn as well: rpcversion 2 unregisters
  // 2, 1 and 0.
  for (int32_t version = service.rpcversion; version >= 0; --version) {
    unregister_rpc_service(static_cast<uint32_t>(service.rpcnum), static_cast<unsigned long>(version));
  }
  // Re-registering the address with type none means a repeated call finds no sockets address and
  // stops at the check above.
  if (forget) {
    service.address_type = kAddressTypeNone;
    register_cback_service_address("shutdown_in_channels", &service);
  }
  // Comes after unregistering, so new callers can no longer look the service up while its
  // transports are being closed.
  close_in_channel();
}

void comm_layer_shutdown() {
  // Makes a second shut-down, or one without a start, do nothing.
  if (!comm_layer_initialized()) return;
  // The address is kept at this point; forget_own_addresses drops this process's addresses further
  // down.
  shutdown_in_channels(0);
  // The local module is told while the peers, transport state and own addresses are still in
  // place; the steps after this one tear them down.
  send_shutdown();
  reset_all_peers();
  reset_transport_state();
  forget_own_addresses();
  comm_layer_mark_uninitialized();
  // Discards the entries one by one until the stack reports that it is empty, so a later start
  // does not inherit old sessions.
  while (pop_session_stack(nullptr)) {
  }
}

// Clears only this layer's state and sends nothing, so it does not replace comm_layer_shutdown.
// Request ids start again at 1, so ids handed out before the reset can come up again; the cancel
// and abort caches are emptied along with them.
void session_messages_reset() {
  clear_session_caches();
  g_session.messages.last_request_id = 0;
  g_session.messages.accepted_request_id = 0;
  g_session.messages.abandoned_prods = 0;
  g_session.messages.portmapper_down = 0;
  std::memset(g_session.messages.local_mm_netaddr, 0, sizeof g_session.messages.local_mm_netaddr);
  g_session.messages.local_incarnation = 0;
}
