// The one wiring place and the one reset: after install_session_layer() the client
// core's operations are the engine's own; reset_connection_state() leaves every layer's
// connection state as at start.
#include "tests/session/engine/engine_env.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/session_seam.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"

namespace {

class WiringTest : public EngineTest {
 protected:
  void TearDown() override {
    set_client_session_ops(default_client_session_ops());
    EngineTest::TearDown();
  }
};

TEST_F(WiringTest, TheClientCoreReachesTheEngineOnceInstalled) {
  EXPECT_NE(client_session().call_peer, &call_peer);
  install_session_layer();
  const client_session_ops& ops = client_session();
  EXPECT_EQ(ops.call_peer, &call_peer);
  EXPECT_EQ(ops.call_peer_with_timeout_callback, &call_peer_with_timeout_callback);
  EXPECT_EQ(ops.pump_service_requests, &pump_service_requests);
  EXPECT_EQ(ops.peer_calls_served, &peer_calls_served);
  EXPECT_EQ(ops.get_handle_to_last_caller, &get_handle_to_last_caller);
  EXPECT_NE(get_session_upcalls().service_generator, nullptr);
  EXPECT_NE(get_session_upcalls().procedure_may_call_back, nullptr);
  // A second install changes nothing.
  install_session_layer();
  EXPECT_EQ(client_session().call_peer, &call_peer);
}

TEST_F(WiringTest, CallsFromAPeerOfTheOldFramingAreNotServed) {
  const peer_handle current = add_direct_peer(unique_program(), 2);
  PeerChannelAddress old_address = v4_address(unique_program());
  peer_handle old{-1, -1};
  ASSERT_EQ(add_peer_entry("old", kCommTypeRpc, 0, &old_address, kPeerOldTransport, &old), 1);
  EXPECT_EQ(peer_calls_served(current), 1);
  EXPECT_EQ(peer_calls_served(old), 0);
  EXPECT_EQ(peer_calls_served(peer_handle{-1, -1}), 0);
  EXPECT_EQ(peer_calls_served(peer_handle{current.array_index, current.auth_key + 1}), 0);
}

TEST_F(WiringTest, OneResetForgetsTheConnectionStateOfEveryLayer) {
  const peer_handle peer = add_direct_peer(unique_program());
  set_default_peer_handle(peer, 0);
  set_default_peer_enabled(1);
  set_last_comm_status(4);
  const Session_Id sid{4, 1, 2, 3};
  set_current_session_id(&sid);
  session_stack_entry entry{};
  entry.peer = peer;
  ASSERT_TRUE(push_session_stack(&entry));
  set_abort_flag(1);
  engine_globals().no_input_cycles = 42;
  engine_globals().pump_sleep_step = time_value{0, 500000};
  set_msg_module_alive(1);

  reset_connection_state();

  int32_t status = -1;
  get_last_comm_status(&status);
  EXPECT_EQ(status, 0);
  peer_handle stored{};
  get_default_peer_handle(&stored, 0);
  EXPECT_EQ(stored.array_index, -1);
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_FALSE(in_session());
  EXPECT_EQ(abort_flag(), 0);
  EXPECT_EQ(session_stack_depth(), 0);
  EXPECT_FALSE(peer_handle_matches(peer));
  EXPECT_EQ(engine_globals().no_input_cycles, 0);
  EXPECT_EQ(engine_globals().pump_sleep_step.microseconds, 0);
  EXPECT_EQ(msg_module_alive(), 0);
}

}  // namespace
