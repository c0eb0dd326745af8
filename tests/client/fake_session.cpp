/*
 * Stands in for the session layer under the client core, so tests can script peers, statuses and
 * time without a network. The constructor installs plain functions as session operations, clock
 * and sleep; having no context argument, they reach the test's object through one file-wide
 * pointer. They record what the client asks for and answer from fields the test sets. One
 * FakeSession may therefore live at a time, and the operations work only during its lifetime.
 */
#include "fake_session.h"

#include <cstring>

#include "platform/clock.h"
#include "toolkit/vocabulary/rpc_records.h"

namespace {

FakeSession* g = nullptr;

// Both index and key must match, so a handle with a stale key counts as unknown.
FakeSession::PeerInfo* known(peer_handle h) {
  auto it = g->peers.find({h.array_index, h.auth_key});
  return it == g->peers.end() ? nullptr : &it->second;
}

int32_t last_caller(peer_handle* out) {
  // The back of the list is the innermost served call, which lets tests nest them.
  if (g->serving.empty()) return 0;
  *out = g->serving.back();
  return 1;
}
int32_t comm_version(peer_handle h, int32_t* v) {
  auto* p = known(h);
  if (p == nullptr) return 0;
  *v = p->comm_version;
  return 1;
}
int32_t comm_type(peer_handle h, int32_t* v) {
  auto* p = known(h);
  if (p == nullptr) return 0;
  *v = p->comm_type;
  return 1;
}
int32_t set_type(peer_handle h, int32_t t) {
  // A zero set_type_result forces failure even for a known peer and leaves its type unchanged.
  if (g->set_type_result == 0 || known(h) == nullptr) return 0;
  known(h)->peer_type = t;
  return 1;
}
int32_t set_compat(peer_handle h, int32_t flag, int32_t port) {
  if (g->set_compat_result == 0 || known(h) == nullptr) return 0;
  known(h)->compat_flag = flag;
  known(h)->prod_port = port;
  return 1;
}
// Request and reply each point to a record pointer, hence the double indirection. The call is
// logged before during_call runs, so the hook can inspect it. Only the status is written; the
// reply record stays untouched. Once statuses runs out its last entry repeats: without nested
// calls, {1, 0} gives 1, then 0 from there on, so the list must not be empty.
void call_peer(peer_handle peer, int32_t iface, int32_t func, int32_t version, void* request, void* reply,
               time_value timeout, int32_t* status) {
  rpc_call_record* c = *static_cast<rpc_call_record**>(request);
  rpc_reply_record* r = *static_cast<rpc_reply_record**>(reply);
  g->calls.push_back(FakeSession::Call{peer, iface, func, version, c->procedure, c->host ? c->host : "(null)",
                                       c->rpc_number, c->header1, c->header2, c->header3, timeout, c, r});
  if (g->during_call) g->during_call();
  const size_t i = g->calls.size() - 1;
  *status = i < g->statuses.size() ? g->statuses[i] : g->statuses.back();
}
int32_t pump(time_value wait, time_value budget) {
  ++g->pumps;
  g->pump_wait = wait;
  g->pump_budget = budget;
  // A test that sets on_pump replaces the default time step and must move the clock itself if a
  // loop depends on it.
  if (g->on_pump) {
    g->on_pump();
  } else {
    g->advance_seconds(wait.seconds);
  }
  return 1;
}
void sleep_on_fake_clock(int64_t milliseconds) {
  // No real waiting: 5000 ms adds 5000000 to both the slept total and the clock.
  const int64_t us = milliseconds * 1000;
  ++g->sleeps;
  g->slept_us += us;
  g->now_us += us;
}
int32_t fake_calls_served(peer_handle) { return g->calls_served; }
int32_t prod(peer_handle h) {
  g->prodded.push_back(h);
  return g->prod_result;
}
int32_t fake_mm_mode() { return g->mm_mode; }
int32_t channel(void** c) {
  // Its address merely serves as a non-null channel; mm_send ignores it.
  static int token;
  *c = g->channel_null ? nullptr : &token;
  return g->channel_result;
}
int32_t next_id() { return ++g->request_counter; }
int32_t mm_send(void*, const Session_Id* id, int32_t type, int32_t request_id, int32_t* reply_type) {
  g->mm_ids.push_back(*id);
  g->mm_types.push_back(type);
  g->mm_request_ids.push_back(request_id);
  *reply_type = g->mm_reply_type;
  return g->mm_send_result;
}
int32_t comm_layer(int32_t) {
  ++g->comm_layer_starts;
  return g->comm_layer_result;
}
void fake_mm_address(PeerChannelAddress* out) { *out = g->mm_address; }
void fake_cback_address(PeerChannelAddress* out) { *out = g->cback_address; }
void now(time_value* out) {
  *out = time_value{static_cast<int32_t>(g->now_us / 1000000), static_cast<int32_t>(g->now_us % 1000000)};
}

}  // namespace

FakeSession::FakeSession() {
  g = this;
  client_session_ops ops{};
  ops.get_handle_to_last_caller = last_caller;
  ops.get_peer_comm_version = comm_version;
  ops.get_peer_comm_type = comm_type;
  ops.set_peer_type = set_type;
  ops.set_peer_compat_info = set_compat;
  ops.call_peer = call_peer;
  ops.pump_service_requests = pump;
  ops.prod_peer = prod;
  ops.msg_module_mode_on = fake_mm_mode;
  ops.get_msg_module_channel = channel;
  ops.next_request_id = next_id;
  ops.mm_send_session_message = mm_send;
  ops.comm_layer_initialize = comm_layer;
  ops.get_msg_module_address = fake_mm_address;
  ops.get_cback_service_address = fake_cback_address;
  ops.peer_calls_served = fake_calls_served;
  set_client_session_ops(ops);
  set_clock_source(now);
  set_sleep_function(sleep_on_fake_clock);
  set_last_comm_status(0);
  set_default_peer_enabled(0);
  for (int32_t t = 0; t < kDefaultPeerSlots; ++t) set_default_peer_handle(peer_handle{-1, -1}, t);
}

FakeSession::~FakeSession() {
  // The defaults go back before g is cleared, since the fakes dereference g unchecked.
  set_client_session_ops(default_client_session_ops());
  set_clock_source(nullptr);
  set_sleep_function(nullptr);
  g = nullptr;
}
