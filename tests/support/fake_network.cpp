/*
 * Answers the RPC calls that the session layer makes through SessionEdge. network_call sorts them:
 * packets go to packet_call, which records them and wraps the answer of on_packet in an
 * acknowledgement, and module requests go to module_call. A session request to a peer's module is
 * decided once, remembered in g_decided, and its answer put in g_queue, where the session layer
 * later collects it through the own module's get-next procedures. These containers and the pointer
 * g are file-wide, so they serve one FakeNetwork at a time and are emptied by
 * reset_connection_layers.
 */
#include "tests/support/fake_network.h"

#include <rpc/rpc.h>

#include <cstring>
#include <map>

#include "platform/net_mode.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

namespace {

// Lets the free functions installed as callbacks reach the live instance; set by the constructor
// and cleared by the destructor.
FakeNetwork* g = nullptr;

constexpr int32_t kOwnProgram = 0x40000A00;
constexpr int32_t kOwnModuleProgram = 0x40000A01;
constexpr int32_t kIncarnation = 7;

// A session this process asked a peer's module for: the answer is queued at the own module.
struct queued_answer {
  mm_session_message message;
};
std::deque<queued_answer> g_queue;
// Incremented before use, so the first answer gets 1 and 0 remains free to mean that nothing
// matched.
int32_t g_queue_id = 0;
// Session ids already decided, and how (true: refused).
std::map<std::pair<int32_t, uint32_t>, bool> g_decided;

// ---- peers ---------------------------------------------------------------------------------

clnt_stat packet_call(const EdgeCall& call, const comm17_packet* sent) {
  FakeNetwork::Packet packet{call.client.address, call.client.address.rpcnum, sent->header, {}, call.timeout};
  FakeNetwork::Bytes whole, head;
  comm17_packet header_only{sent->header, nullptr, nullptr};
  // The payload is found by encoding twice: the whole packet, then the header alone, whose length
  // is cut off the front. If the whole took 100 bytes and the header 60, the last 40 would be the
  // payload.
  if (!SessionEdge::encode(reinterpret_cast<xdrproc_t>(xdr_comm17_packet), const_cast<comm17_packet*>(sent), &whole) ||
      !SessionEdge::encode(reinterpret_cast<xdrproc_t>(xdr_session_transmit_data), &header_only, &head)) {
    return RPC_CANTENCODEARGS;
  }
  packet.payload.assign(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
  // Stored before on_packet runs, so a packet answered with an RPC failure is recorded too. The
  // callback receives a reference into this vector and must not use it after a nested call, which
  // may reallocate the storage.
  g->packets.push_back(packet);
  const FakeNetwork::Answer a = g->on_packet ? g->on_packet(g->packets.back()) : FakeNetwork::Answer{};
  if (a.rpc != RPC_SUCCESS) return a.rpc;
  // The reply repeats the sent header with just its data kind changed, so its other fields match
  // the request. The scripted bytes follow as they are, already encoded.
  comm17_packet reply_header{sent->header, nullptr, nullptr};
  reply_header.header.data_kind = ACK_WITH_REPLY;
  FakeNetwork::Bytes bytes;
  SessionEdge::encode(reinterpret_cast<xdrproc_t>(xdr_session_transmit_data), &reply_header, &bytes);
  bytes.insert(bytes.end(), a.reply.begin(), a.reply.end());
  return call.answer(bytes);
}

// ---- message modules -------------------------------------------------------------------------

// A peer's module: a session request is decided once per session id and its answer queued
// at this process's own module.
void peer_module_message(const EdgeClient& client, const mm_session_message& m) {
  if (m.msg_type != SM_MSG_REQUEST) return;
  // Counts repeats, unlike sessions_decided. One session requested three times gives 3 here and 1
  // there, with three queued answers that share one verdict.
  ++g->session_requests;
  const auto key = std::make_pair(m.session_id.serial, m.session_id.microseconds);
  auto it = g_decided.find(key);
  if (it == g_decided.end()) {
    ++g->sessions_decided;
    bool refused = g->refuse_every_session;
    // An entry in refuse_sessions overrides even refuse_every_session. Without an entry, the
    // refuse_session hook can add a refusal but not lift one, and it is not asked when
    // refuse_every_session already refuses.
    if (!g->refuse_sessions.empty()) {
      refused = g->refuse_sessions.front();
      g->refuse_sessions.pop_front();
    } else if (g->refuse_session) {
      refused = refused || g->refuse_session();
    }
    it = g_decided.emplace(key, refused).first;
  }
  mm_session_message answer = m;
  answer.msg_type = it->second ? SM_MSG_REJECT : SM_MSG_ACCEPT;
  answer.msg_module_address = client.address;
  answer.request_address = client.address;
  // Reverses the numbering of add_peer: a module at 0x40000201 belongs to calls program
  // 0x40000200.
  answer.request_address.rpcnum -= 1;  // the peer's calls program
  answer.incarnation = kIncarnation;
  g_queue.push_back(queued_answer{answer});
}

bool take_answer(mm_reply* reply, const Session_Id* session, int32_t request_id) {
  for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
    const mm_session_message& m = it->message;
    // With a session given, its id decides; otherwise the request id is compared, and a message
    // carrying the negated id matches as well.
    const bool match = session != nullptr ? session_ids_equal(m.session_id, *session)
                                          : (m.request_id == request_id || m.request_id == -request_id);
    if (!match) continue;
    reply->u.queued.queue_id = ++g_queue_id;
    reply->u.queued.message = m;
    g_queue.erase(it);
    return true;
  }
  reply->u.queued.queue_id = 0;
  return false;
}

clnt_stat module_call(const EdgeClient& client, uint32_t procedure, const mm_request* request, mm_reply* reply) {
  // Cases below that set just the type rely on this: their zeroed queue id reads as "nothing
  // queued".
  std::memset(reply, 0, sizeof *reply);
  switch (procedure) {
    case kMmProcMessage:
      if (client.own_module) {
        // Recorded ahead of the failure check, so a test can see messages whose delivery was
        // scripted to fail.
        g->own_module_messages.push_back(request->u.message);
        if (g->own_module_fails) return RPC_CANTRECV;
        reply->type = g->own_module_reply_type;
      } else {
        peer_module_message(client, request->u.message);
        reply->type = SM_TYPE_MESSAGE;
      }
      reply->u.incarnation = kIncarnation;
      return RPC_SUCCESS;
    case kMmProcAreYouAlive:
      reply->type = SM_TYPE_ARE_YOU_ALIVE;
      reply->u.incarnation = kIncarnation;
      return RPC_SUCCESS;
    case kMmProcGetVersion:
      reply->type = kSmTypeGetVersion;
      reply->u.comm_version = 2;
      return RPC_SUCCESS;
    case kMmProcGetNext:
      // Reports nothing even while g_queue holds answers; those are handed out by session id or
      // request id.
      reply->type = SM_TYPE_GET_NEXT;
      return RPC_SUCCESS;
    case kMmProcGetNextSession:
      reply->type = SM_TYPE_GET_NEXT_SESSION;
      // The result is not needed here: a miss is still a successful RPC and shows as queue id 0.
      take_answer(reply, &request->u.session_id, 0);
      return RPC_SUCCESS;
    case kMmProcGetNextForRequest:
      reply->type = kSmTypeGetNextForRequest;
      take_answer(reply, nullptr, request->u.request_id);
      return RPC_SUCCESS;
    case kMmProcPeekRequests:
      reply->type = SM_TYPE_PEEK_REQUESTS;
      return RPC_SUCCESS;
    case kMmProcDelete:
      reply->type = SM_TYPE_DELETE;
      return RPC_SUCCESS;
    case kMmProcShutdown:
      reply->type = kSmTypeShutdown;
      return RPC_SUCCESS;
    default:
      return RPC_PROCUNAVAIL;
  }
}

// Packets go to the scripted peers, module requests to the modules; the old framing and
// anything else is not understood.
clnt_stat network_call(EdgeCall& call) {
  if (const comm17_packet* sent = call.packet()) return packet_call(call, sent);
  mm_request* request = call.module_request();
  mm_reply* reply = call.module_reply();
  if (request != nullptr && reply != nullptr) {
    return module_call(call.client, static_cast<uint32_t>(call.procedure), request, reply);
  }
  return RPC_PROCUNAVAIL;
}

}  // namespace

FakeNetwork::FakeNetwork() {
  g = this;
  // Runs before the addresses and the alive flag are set, so that they are not mixed with state
  // left by an earlier network.
  reset_connection_layers();
  set_ipv6_mode(kIpv4OnlyMode);
  own_callback_address = loopback_channel_address(kOwnProgram);
  own_module_address = loopback_channel_address(kOwnModuleProgram);
  edge.own_module_client.address = own_module_address;
  register_cback_service_address("fake network", &own_callback_address);
  set_msg_module_address("fake network", &own_module_address);
  edge.on_call = network_call;
  edge.open_in_channel = [this] {
    ++comm_layer_starts;
    return comm_layer_result;
  };
  set_msg_module_alive(1);
}

FakeNetwork::~FakeNetwork() {
  reset_connection_layers();
  g = nullptr;
}

void FakeNetwork::reset_connection_layers() {
  reset_session_state();
  reset_transport_state();
  g_queue.clear();
  g_decided.clear();
}

peer_handle FakeNetwork::add_peer(const char* name, int32_t program, int32_t comm_version) {
  // The module sits one program number above the calls program; peer_module_message depends on
  // this spacing.
  const PeerChannelAddress module = loopback_channel_address(program + 1);
  const PeerChannelAddress calls = loopback_channel_address(program);
  peer_handle peer = kNoPeer;
  if (!add_host_peer(name, &module, &peer)) return kNoPeer;
  set_peer_out_request_address(peer, &calls);
  set_peer_comm_version(peer, comm_version);
  return peer;
}

// Pushes an entry that names the peer as caller, and makes sure that a current session exists to
// put in it.
FakeNetwork::Serving::Serving(peer_handle peer) {
  session_stack_entry entry{};
  entry.prod = 10;
  entry.peer = peer;
  entry.cb_state = CALLBACK_SEND_REPLY;
  // A served call is always inside a session: the one of the call it came with, or the one
  // its request opened.
  if (!get_current_session_id(&entry.session_id)) {
    new_session_id(&entry.session_id);
    set_current_session_id(&entry.session_id);
    opened_session_ = true;
  }
  push_session_stack(&entry);
}

FakeNetwork::Serving::~Serving() {
  pop_session_stack(nullptr);
  // The pop has to come first for the empty check to work. A nested Serving finds the outer
  // session, leaves opened_session_ false and so does not clear it.
  if (opened_session_ && session_stack_empty()) clear_current_session_id();
}
