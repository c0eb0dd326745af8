// The message modules of the session-layer tests, scripted on the one edge fake
// (SessionEdge, on the system clock until a test asks for the fake one), and a fixture that
// gives each test a clean session layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/clock.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ops.h"

struct fake_world {
  // The message module's incarnation per peer slot, answered to liveness queries
  // (0 = not alive).
  int32_t incarnation[kPeerSlots];
  // Liveness queries (procedure 2) made; check_alive_calls and alive_calls count the same.
  int check_alive_calls = 0;
  int alive_calls = 0;
  // When set, the fake clock jumps 31 seconds during the liveness query of that number.
  int clock_jump_at_call = -1;
  // Client creation: fails while false.
  bool client_create_ok = true;
  int clients_created = 0;
  int clients_destroyed = 0;
  // Liveness queries: whether the call gets a reply, and the reply's type.
  bool alive_call_replies = true;
  int32_t alive_reply_type = 2;
  // Comm version queries (procedure 11).
  bool version_ok = true;
  int32_t version_answer = 2;
  // Session messages sent (procedure 1): peer (by its message-module client) and reason;
  // a non-zero abort_status makes the call fail.
  std::vector<std::pair<peer_handle, int32_t>> aborts_sent;
  int32_t abort_status = 0;
};

fake_world& fakes();

// Clean session layer: peers reset, stack emptied, no current session, IPv4 mode, the
// system clock, fake operations and an empty captured log.
class SessionLayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Switches the platform clock and sleep to the edge's fake clock, which answers fake_now().
void use_fake_clock(time_value start);
time_value& fake_now();

// A sockets address with the given RPC number and IPv4 bytes 127.0.0.x.
PeerChannelAddress test_address(int32_t rpcnum, uint8_t last_byte = 1);
