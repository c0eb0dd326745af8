// The client core with the session layer's own peer database and session stack: the peer
// a call goes to, and whether it goes at all, come from the real records; the network
// under the session layer is the fake host of fake_host.h.
#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_stack.h"

namespace {

int32_t last_status() {
  int32_t s = -99;
  get_last_comm_status(&s);
  return s;
}

bool same(peer_handle a, peer_handle b) { return a.array_index == b.array_index && a.auth_key == b.auth_key; }

class PeerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    host_peer_ = host_.host_peer;
    ASSERT_TRUE(validate_peer_handle(host_peer_));
    ASSERT_TRUE(set_up_toolkit_road(host_));
  }
  void TearDown() override {
    session_stack_entry e{};
    while (pop_session_stack(&e)) {
    }
    tear_down_toolkit_road();
    reset_all_peers();
  }

  FakeHost host_;
  peer_handle host_peer_{-1, -1};
};

TEST_F(PeerRoad, WorkerRequestGoesToTheHostPeerOfTheDatabase) {
  host_.turns.push_back({Wire{}.i32(0).u32(1180).i32(0).i32(3).b, {}});
  int32_t window = 0;
  EXPECT_EQ(TkWindowCurrentGet(&window), 0);
  EXPECT_EQ(window, 3);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_TRUE(same(host_.sent[0].peer, host_peer_));
  EXPECT_EQ(host_.sent[0].bytes, Wire{}.request_head(kMmRpcNumber, 1180).b);
  EXPECT_EQ(last_status(), 0);
}

TEST_F(PeerRoad, HostPeerThatIsGoneFailsTheCallWithoutSendingIt) {
  ASSERT_EQ(invalidate_peer(host_peer_), 1);
  int32_t window = 77;
  EXPECT_EQ(TkWindowCurrentGet(&window), TK_COMM_ERROR);
  EXPECT_EQ(window, 77);
  EXPECT_EQ(last_status(), 2);
  EXPECT_TRUE(host_.sent.empty());
}

// While a call from another peer is being served (its entry on top of the session stack),
// a toolkit call answers that caller, not the default host peer.
TEST_F(PeerRoad, CallMadeWhileServingGoesToTheServedCaller) {
  const peer_handle caller = host_.net->add_peer("Comm Peer", 0x40000300, 1);
  ASSERT_TRUE(validate_peer_handle(caller));
  ASSERT_FALSE(same(caller, host_peer_));
  FakeNetwork::Serving served(caller);

  host_.turns.push_back({Wire{}.i32(0).u32(1181).i32(0).b, {}});
  EXPECT_EQ(TkWindowCurrentSet(4), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_TRUE(same(host_.sent[0].peer, caller));
  EXPECT_EQ(host_.sent[0].bytes, Wire{}.request_head(kMmRpcNumber, 1181).i32(4).b);
  EXPECT_EQ(session_stack_depth(), 1);
}

}  // namespace
