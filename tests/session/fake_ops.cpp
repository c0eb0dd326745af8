#include "tests/session/fake_ops.h"

#include "platform/clock.h"
#include "platform/net_mode.h"
#include "tests/session/fakes.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"

namespace {

fake_world g_world;
// Fake clients are addresses inside this block; they are never dereferenced.
char g_client_block[4096];

time_value g_fake_now{};

// The peer whose message-module channel is this client; {-1, -1} when none.
peer_handle peer_of_client(CLIENT* client) {
  peer_handle h{};
  for (int32_t slot = -1; next_peer_in_use(slot, &h); slot = h.array_index) {
    peer_channel channel{};
    if (get_peer_mm_channel(h, &channel) && channel.client == client) return h;
  }
  return peer_handle{-1, -1};
}

clnt_stat fake_mm_call(CLIENT* client, uint32_t procedure, mm_request* request, mm_reply* reply) {
  const peer_handle peer = peer_of_client(client);
  switch (procedure) {
    case kMmProcAreYouAlive:
      ++g_world.check_alive_calls;
      ++g_world.alive_calls;
      if (g_world.check_alive_calls == g_world.clock_jump_at_call) g_fake_now.seconds += 31;
      if (!g_world.alive_call_replies) return RPC_TIMEDOUT;
      reply->type = g_world.alive_reply_type;
      reply->u.incarnation = peer.array_index >= 0 ? g_world.incarnation[peer.array_index] : 0;
      return RPC_SUCCESS;
    case kMmProcGetVersion:
      if (!g_world.version_ok) return RPC_TIMEDOUT;
      reply->type = kSmTypeGetVersion;
      reply->u.comm_version = g_world.version_answer;
      return RPC_SUCCESS;
    case kMmProcMessage:
      g_world.aborts_sent.emplace_back(peer, request->u.message.reason);
      if (g_world.abort_status != 0) return RPC_CANTRECV;
      reply->type = SM_TYPE_MESSAGE;
      reply->u.incarnation = 7;
      return RPC_SUCCESS;
    default:
      return RPC_PROCUNAVAIL;
  }
}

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
  ops.mm_call = fake_mm_call;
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
  session_messages_reset();
  mm_client_reset();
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
