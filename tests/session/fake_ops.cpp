#include "tests/session/fake_ops.h"

#include "platform/clock.h"
#include "platform/net_mode.h"
#include "tests/session/fakes.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"

namespace {

fake_world g_world;
// Fake clients are addresses inside this block; they are never dereferenced.
char g_client_block[4096];

time_value g_fake_now{};

int32_t fake_check_alive(peer_handle peer) {
  ++g_world.check_alive_calls;
  if (g_world.check_alive_calls == g_world.clock_jump_at_call) g_fake_now.seconds += 31;
  return g_world.incarnation[peer.array_index];
}

bool fake_mm_are_you_alive(CLIENT*, int32_t* type, long* value) {
  ++g_world.alive_calls;
  if (!g_world.alive_call_replies) return false;
  *type = g_world.alive_reply_type;
  *value = g_world.alive_reply_value;
  return true;
}

int32_t fake_request_version(const PeerChannelAddress*, int32_t* version) {
  if (!g_world.version_ok) return 0;
  *version = g_world.version_answer;
  return 1;
}

int32_t fake_abort(peer_handle peer, const Session_Id*, int32_t reason) {
  g_world.aborts_sent.emplace_back(peer, reason);
  return g_world.abort_status;
}

void fake_abort_cache(const Session_Id* id, int32_t reason) { g_world.abort_cache.emplace_back(*id, reason); }

CLIENT* fake_client_create(const PeerChannelAddress*) {
  if (!g_world.client_create_ok) return nullptr;
  return reinterpret_cast<CLIENT*>(g_client_block + (g_world.clients_created++ % 4096));
}

void fake_destroy(CLIENT*) { ++g_world.clients_destroyed; }

void fake_clock(time_value* now) { *now = g_fake_now; }

}  // namespace

fake_world& fakes() { return g_world; }

void use_fake_clock(time_value start) {
  g_fake_now = start;
  set_clock_source(fake_clock);
}

time_value& fake_now() { return g_fake_now; }

void install_fake_ops() {
  g_world = fake_world{};
  for (int32_t& n : g_world.incarnation) n = 7;
  session_layer_ops ops{};
  ops.check_alive = fake_check_alive;
  ops.mm_are_you_alive = fake_mm_are_you_alive;
  ops.request_peer_comm_version = fake_request_version;
  ops.abort_comm_session = fake_abort;
  ops.add_to_abort_cache = fake_abort_cache;
  ops.client_create = fake_client_create;
  ops.destroy_client = fake_destroy;
  set_session_layer_ops(ops);
}

void SessionLayerTest::SetUp() {
  install_fake_ops();
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  set_ipv6_mode(kIpv4OnlyMode);
  set_session_host_number(0x0102);
  set_clock_source(nullptr);
  set_sleep_function(nullptr);
  set_fake_loopback_forced(true);
  forget_own_addresses();
  clear_captured_log();
  fakes() = fake_world{};
  for (int32_t& n : fakes().incarnation) n = 7;
}

void SessionLayerTest::TearDown() {
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  set_clock_source(nullptr);
  set_sleep_function(nullptr);
  set_ipv6_mode(kIpv4OnlyMode);
  set_session_layer_ops(session_layer_ops{});
}

PeerChannelAddress test_address(int32_t rpcnum, uint8_t last_byte) {
  PeerChannelAddress a{};
  a.address_type = 1;
  a.rpcnum = rpcnum;
  a.rpcversion = 1;
  a.netaddr[0] = 127;
  a.netaddr[3] = last_byte;
  a.netaddr_length = 4;
  return a;
}
