/*
 * Plays the message modules that the session layer calls. SetUp() installs an edge whose callbacks
 * read their script from g_world and count into it; a test changes the script through fakes(),
 * runs session code and then reads the counters. The clock functions use g_edge directly, so they
 * may be called only between SetUp() and TearDown().
 */
#include "tests/session/fake_ops.h"

#include <memory>

#include "platform/clock.h"
#include "platform/net_mode.h"
#include "tests/session/fakes.h"
#include "tests/support/session_edge.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"

namespace {

fake_world g_world;
std::unique_ptr<SessionEdge> g_edge;

// The peer whose message-module channel is this client; {-1, -1} when none.
peer_handle peer_of_client(CLIENT* client) {
  peer_handle h{};
  for (int32_t slot = -1; next_peer_in_use(slot, &h); slot = h.array_index) {
    peer_channel channel{};
    if (get_peer_mm_channel(h, &channel) && channel.client == client) return h;
  }
  return peer_handle{-1, -1};
}

clnt_stat module_call(EdgeCall& call) {
  mm_request* request = call.module_request();
  mm_reply* reply = call.module_reply();
  if (request == nullptr || reply == nullptr) return RPC_PROCUNAVAIL;
  const peer_handle peer = peer_of_client(&call.client.base);
  switch (call.procedure) {
    case kMmProcAreYouAlive:
      ++g_world.check_alive_calls;
      ++g_world.alive_calls;
      // The count is already raised, so a setting of 1 jumps during the first query, and the
      // default of -1 never matches.
      if (g_world.check_alive_calls == g_world.clock_jump_at_call) g_edge->now.seconds += 31;
      if (!g_world.alive_call_replies) return RPC_TIMEDOUT;
      reply->type = g_world.alive_reply_type;
      // A client that belongs to no peer gets incarnation 0, which reads as not alive.
      reply->u.incarnation = peer.array_index >= 0 ? g_world.incarnation[peer.array_index] : 0;
      return RPC_SUCCESS;
    case kMmProcGetVersion:
      if (!g_world.version_ok) return RPC_TIMEDOUT;
      reply->type = kSmTypeGetVersion;
      reply->u.comm_version = g_world.version_answer;
      return RPC_SUCCESS;
    case kMmProcMessage:
      // Recorded before the failure check, so aborts_sent also holds messages whose call then
      // fails.
      g_world.aborts_sent.emplace_back(peer, request->u.message.reason);
      if (g_world.abort_status != 0) return RPC_CANTRECV;
      reply->type = SM_TYPE_MESSAGE;
      reply->u.incarnation = 7;
      return RPC_SUCCESS;
    default:
      return RPC_PROCUNAVAIL;
  }
}

// The session layer's edges for one test: the modules above, no module of this process.
void install_edge() {
  // The old edge goes first; plain assignment would build the new one while the old still existed.
  g_edge.reset();
  g_edge = std::make_unique<SessionEdge>(SessionEdge::Clock::system);
  g_edge->has_own_module = false;
  g_edge->on_call = module_call;
  g_edge->allow_client = [](const PeerChannelAddress&) {
    if (!g_world.client_create_ok) return false;
    ++g_world.clients_created;
    return true;
  };
  g_edge->on_destroy = [](EdgeClient&) { ++g_world.clients_destroyed; };
}

}  // namespace

fake_world& fakes() { return g_world; }

void use_fake_clock(time_value start) { g_edge->use_fake_clock(start); }

time_value& fake_now() { return g_edge->now; }

void SessionLayerTest::SetUp() {
  install_edge();
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  set_ipv6_mode(kIpv4OnlyMode);
  set_session_host_number(0x0102);
  set_fake_loopback_forced(true);
  forget_own_addresses();
  session_messages_reset();
  mm_client_reset();
  clear_captured_log();
  // Replaced after the resets above, so clients they destroy are not counted against the test.
  fakes() = fake_world{};
  // A fresh fake_world has zeros here, meaning not alive; 7 makes every slot answer as alive.
  for (int32_t& n : fakes().incarnation) n = 7;
}

void SessionLayerTest::TearDown() {
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  set_ipv6_mode(kIpv4OnlyMode);
  // Released last, because resetting the peers can still destroy clients through the edge.
  g_edge.reset();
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
