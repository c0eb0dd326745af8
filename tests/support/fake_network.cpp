#include "tests/support/fake_network.h"

#include <rpc/rpc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>

#include "platform/clock.h"
#include "platform/net_mode.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

namespace {

FakeNetwork* g = nullptr;

constexpr int32_t kOwnProgram = 0x40000A00;
constexpr int32_t kOwnModuleProgram = 0x40000A01;
constexpr int32_t kIncarnation = 7;
constexpr size_t kWireBytes = 1 << 16;

struct fake_client {
  CLIENT base;  // first: the layer sees a CLIENT*
  rpc_err error;
  PeerChannelAddress address;
  bool own_module;
};

fake_client* client_of(CLIENT* c) { return reinterpret_cast<fake_client*>(c); }

// A session this process asked a peer's module for: the answer is queued at the own module.
struct queued_answer {
  mm_session_message message;
};
std::deque<queued_answer> g_queue;
int32_t g_queue_id = 0;
// Session ids already decided, and how (true: refused).
std::map<std::pair<int32_t, uint32_t>, bool> g_decided;

// ---- XDR helpers -------------------------------------------------------------------------

// The RPC library calls coders through its generic routine type; these helpers call them
// the same way.
bool encode(xdrproc_t routine, void* record, FakeNetwork::Bytes* out) {
  static std::vector<char> buffer(kWireBytes);
  XDR x{};
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool ok = routine(&x, record) != 0;
  if (ok && out != nullptr) out->assign(buffer.data(), buffer.data() + xdr_getpos(&x));
  xdr_destroy(&x);
  return ok;
}

bool decode(FakeNetwork::Bytes bytes, xdrproc_t routine, void* record) {
  XDR x{};
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  const bool ok = routine(&x, record) != 0;
  xdr_destroy(&x);
  return ok;
}

// ---- peers ---------------------------------------------------------------------------------

clnt_stat packet_call(fake_client* client, comm17_packet* sent, xdrproc_t results, void* answer, timeval timeout) {
  FakeNetwork::Packet packet{client->address, client->address.rpcnum, sent->header, {}, timeout};
  FakeNetwork::Bytes whole, head;
  comm17_packet header_only{sent->header, nullptr, nullptr};
  if (!encode(reinterpret_cast<xdrproc_t>(xdr_comm17_packet), sent, &whole) ||
      !encode(reinterpret_cast<xdrproc_t>(xdr_session_transmit_data), &header_only, &head)) {
    return RPC_CANTENCODEARGS;
  }
  packet.payload.assign(whole.begin() + static_cast<std::ptrdiff_t>(head.size()), whole.end());
  g->packets.push_back(packet);
  const FakeNetwork::Answer a = g->on_packet ? g->on_packet(g->packets.back()) : FakeNetwork::Answer{};
  if (a.rpc != RPC_SUCCESS) return a.rpc;
  comm17_packet reply_header{sent->header, nullptr, nullptr};
  reply_header.header.data_kind = ACK_WITH_REPLY;
  FakeNetwork::Bytes bytes;
  encode(reinterpret_cast<xdrproc_t>(xdr_session_transmit_data), &reply_header, &bytes);
  bytes.insert(bytes.end(), a.reply.begin(), a.reply.end());
  return decode(bytes, results, answer) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

clnt_stat client_call(CLIENT* c, rpcproc_t, xdrproc_t arguments_routine, void* arguments, xdrproc_t results_routine,
                      void* results, timeval timeout) {
  fake_client* client = client_of(c);
  clnt_stat status = RPC_PROCUNAVAIL;  // the old framing and the module's version check
  if (arguments_routine == reinterpret_cast<xdrproc_t>(xdr_comm17_packet)) {
    status = packet_call(client, static_cast<comm17_packet*>(arguments), results_routine, results, timeout);
  }
  client->error = rpc_err{};
  client->error.re_status = status;
  return status;
}

void client_abort(CLIENT*) {}
void client_geterr(CLIENT* c, rpc_err* error) { *error = client_of(c)->error; }
bool_t client_freeres(CLIENT*, xdrproc_t routine, void* results) {
  XDR x{};
  x.x_op = XDR_FREE;
  return routine(&x, results);
}
void client_destroy(CLIENT* c) {
  fake_client* client = client_of(c);
  if (!client->own_module) delete client;
}
bool_t client_control(CLIENT*, u_int, void*) { return FALSE; }

std::remove_pointer_t<decltype(CLIENT::cl_ops)> g_client_ops = {client_call,    client_abort,   client_geterr,
                                                                client_freeres, client_destroy, client_control};
fake_client g_own_module{CLIENT{nullptr, &g_client_ops, nullptr, nullptr, nullptr}, rpc_err{}, {}, true};

CLIENT* create_client(const PeerChannelAddress* address) {
  auto* client = new fake_client{CLIENT{nullptr, &g_client_ops, nullptr, nullptr, nullptr}, rpc_err{}, *address, false};
  return &client->base;
}

CLIENT* own_module_client() { return g->own_module ? &g_own_module.base : nullptr; }

// ---- message modules -------------------------------------------------------------------------

// A peer's module: a session request is decided once per session id and its answer queued
// at this process's own module.
void peer_module_message(const fake_client* client, const mm_session_message& m) {
  if (m.msg_type != SM_MSG_REQUEST) return;
  ++g->session_requests;
  const auto key = std::make_pair(m.session_id.serial, m.session_id.microseconds);
  auto it = g_decided.find(key);
  if (it == g_decided.end()) {
    ++g->sessions_decided;
    bool refused = g->refuse_every_session;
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
  answer.msg_module_address = client->address;
  answer.request_address = client->address;
  answer.request_address.rpcnum -= 1;  // the peer's calls program
  answer.incarnation = kIncarnation;
  g_queue.push_back(queued_answer{answer});
}

bool take_answer(mm_reply* reply, const Session_Id* session, int32_t request_id) {
  for (auto it = g_queue.begin(); it != g_queue.end(); ++it) {
    const mm_session_message& m = it->message;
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

clnt_stat module_call(CLIENT* c, uint32_t procedure, mm_request* request, mm_reply* reply) {
  fake_client* client = client_of(c);
  std::memset(reply, 0, sizeof *reply);
  switch (procedure) {
    case kMmProcMessage:
      if (client->own_module) {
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
      reply->type = SM_TYPE_GET_NEXT;
      return RPC_SUCCESS;
    case kMmProcGetNextSession:
      reply->type = SM_TYPE_GET_NEXT_SESSION;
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

// ---- waits and the clock ---------------------------------------------------------------------

int wait_for_input(pollfd* fds, nfds_t count, int milliseconds) {
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  if (milliseconds > 0) {
    g->now_us += int64_t{milliseconds} * 1000;
    g->slept_us += int64_t{milliseconds} * 1000;
  }
  return 0;
}

void fake_sleep(int64_t milliseconds) {
  g->now_us += milliseconds * 1000;
  g->slept_us += milliseconds * 1000;
  ++g->sleeps;
  if (g->on_sleep) g->on_sleep();
}

void fake_clock(time_value* now) {
  *now = time_value{static_cast<int32_t>(g->now_us / 1000000), static_cast<int32_t>(g->now_us % 1000000)};
}

int32_t open_inbound_channel() {
  ++g->comm_layer_starts;
  return g->comm_layer_result;
}

int32_t launch_own_module(int32_t) { return 1; }

}  // namespace

FakeNetwork::FakeNetwork() {
  g = this;
  reset_connection_layers();
  set_ipv6_mode(kIpv4OnlyMode);
  set_clock_source(fake_clock);
  set_sleep_function(fake_sleep);
  own_callback_address = loopback_channel_address(kOwnProgram);
  own_module_address = loopback_channel_address(kOwnModuleProgram);
  g_own_module.address = own_module_address;
  register_cback_service_address("fake network", &own_callback_address);
  set_msg_module_address("fake network", &own_module_address);
  session_layer_ops ops{};
  ops.mm_call = module_call;
  ops.client_create = create_client;
  ops.local_module_client = own_module_client;
  ops.poll_inputs = wait_for_input;
  ops.portmapper_answers = [] { return true; };
  ops.open_in_channel = open_inbound_channel;
  ops.launch_msg_module = launch_own_module;
  set_session_layer_ops(ops);
  set_msg_module_alive(1);
}

FakeNetwork::~FakeNetwork() {
  reset_connection_layers();
  set_session_layer_ops(session_layer_ops{});
  set_clock_source(nullptr);
  set_sleep_function(nullptr);
  g = nullptr;
}

void FakeNetwork::reset_connection_layers() {
  reset_session_state();
  reset_transport_state();
  g_queue.clear();
  g_decided.clear();
}

peer_handle FakeNetwork::add_peer(const char* name, int32_t program, int32_t comm_version) {
  const PeerChannelAddress module = loopback_channel_address(program + 1);
  const PeerChannelAddress calls = loopback_channel_address(program);
  peer_handle peer = kNoPeer;
  if (!add_host_peer(name, &module, &peer)) return kNoPeer;
  set_peer_out_request_address(peer, &calls);
  set_peer_comm_version(peer, comm_version);
  return peer;
}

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
  if (opened_session_ && session_stack_empty()) clear_current_session_id();
}
