// The one wiring place and the one reset: install_session_layer() installs the session
// layer's upcalls into the client layer and the edges the transport provides;
// reset_connection_state() leaves every layer's connection state as at start.
#include "tests/session/engine/engine_env.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"

namespace {

// Tests here fill the process-wide table of upcalls, so TearDown empties it before the base class
// takes its own state down. Without that, the next test would start with the session layer's
// functions already installed.
class WiringTest : public EngineTest {
 protected:
  void TearDown() override {
    set_session_upcalls(session_upcalls{});
    EngineTest::TearDown();
  }
};

TEST_F(WiringTest, TheSessionLayerReachesTheClientLayerOnceInstalled) {
  // Both tables are emptied first, so the pointers found below can only come from
  // install_session_layer() and not from an earlier test or the fixture.
  set_session_upcalls(session_upcalls{});
  set_session_layer_ops(session_layer_ops{});
  install_session_layer();
  const session_upcalls& up = get_session_upcalls();
  EXPECT_EQ(up.request_xdr_getter, &get_xdr_gen_fcn_req);
  EXPECT_EQ(up.reply_xdr_getter, &get_xdr_gen_fcn_reply);
  EXPECT_EQ(up.service_generator, &service_fcn_generator);
  EXPECT_EQ(up.procedure_may_call_back, &procedure_may_call_back);
  EXPECT_EQ(up.rpc_client_timeout, &get_rpc_client_timeout);
  EXPECT_EQ(get_session_layer_ops().client_create, &client_create);
  EXPECT_NE(get_session_layer_ops().load_own_addresses, nullptr);
  // A second install changes nothing.
  install_session_layer();
  EXPECT_EQ(get_session_upcalls().service_generator, &service_fcn_generator);
  EXPECT_EQ(get_session_layer_ops().client_create, &client_create);
}

TEST_F(WiringTest, CallsFromAPeerOfTheOldFramingAreNotServed) {
  const peer_handle current = add_direct_peer(unique_program(), 2);
  PeerChannelAddress old_address = loopback_channel_address(unique_program());
  peer_handle old{-1, -1};
  // Apart from its name and program, this peer is set up to differ by kPeerOldTransport, which
  // makes peer_calls_served() refuse it. The entry itself is still accepted into the table.
  ASSERT_EQ(add_peer_entry("old", kCommTypeRpc, 0, &old_address, kPeerOldTransport, &old), 1);
  EXPECT_TRUE(peer_calls_served(current));
  EXPECT_FALSE(peer_calls_served(old));
  EXPECT_FALSE(peer_calls_served(peer_handle{-1, -1}));
  // The slot is in use but the key is off by one, so a matching array_index alone does not get a
  // handle served.
  EXPECT_FALSE(peer_calls_served(peer_handle{current.array_index, current.auth_key + 1}));
}

// Every value set here differs from the one expected after the reset (42 against 0, for example),
// so no check can pass on state that the reset left alone.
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

  // Starting at -1 makes the check fail if the getter writes nothing. The zeroed handle below
  // works the same way, as its index of 0 is not the expected -1.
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
  // A handle obtained before the reset is stale afterwards, so callers must add their peers again.
  EXPECT_FALSE(peer_handle_matches(peer));
  EXPECT_EQ(engine_globals().no_input_cycles, 0);
  EXPECT_EQ(engine_globals().pump_sleep_step.microseconds, 0);
  EXPECT_EQ(msg_module_alive(), 0);
}

}  // namespace
