/*
 * Exercises the one-integer TCP prod, the process's copy of its own addresses, the comm layer
 * flag, and the peer database calls made for a last caller. ProdListener plays the remote port on
 * loopback, and ProdPeer enters a peer whose compat info names that port, so a test can observe
 * connections and bytes. The address test depends on its order of calls, because the copy is taken
 * once and kept until it is forgotten.
 */
#include "toolkit/session/comm_layer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/session/fake_ops.h"
#include "tests/session/fakes.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

namespace {

// A TCP listener on 127.0.0.1 that stands in for a prod-mode peer's prod port.
class ProdListener {
 public:
  ProdListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname writes it
    // back into addr. The steps build on one another, and || stops at the first failure.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener set-up failed";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ProdListener() { close(fd_); }
  int port() const { return port_; }

  // Whether a connection is waiting within the time.
  bool has_connection(int timeout_ms) {
    // A listening socket polls readable while a connection sits in its backlog, so this looks
    // without accepting and a later receive_all still finds the connection. A time-out (0) and a
    // poll error (-1) both count as no connection.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

  // Accepts one connection and reads until the sender closes it (bounded in time).
  std::string receive_all() {
    if (!has_connection(2000)) return "<no connection>";
    const int conn = accept(fd_, nullptr, nullptr);
    std::string data;
    char buf[64];
    // The limit is 50 reads of up to 64 bytes, 3200 bytes in total, with up to 2 s of waiting
    // before each.
    for (int rounds = 0; rounds < 50; ++rounds) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    close(conn);
    return data;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ProdPeer : public SessionLayerTest {
 protected:
  peer_handle add_prod_peer(int port) {
    const PeerChannelAddress mm = test_address(0x40000c00);
    peer_handle h{};
    // This helper returns a value, so it uses EXPECT: the ASSERT macros need a void function.
    EXPECT_EQ(add_peer_entry("ASYNC_COMPAT", kCommTypeRpc, 0, &mm, kPeerProdMode, &h), 1);
    const PeerChannelAddress req = test_address(0x40000c01);
    EXPECT_EQ(set_peer_out_request_address(h, &req), 1);
    // The flag starts at 0, which makes the first prod a marking one.
    const peer_compat_info info{0, port};
    EXPECT_EQ(set_peer_compat_info(h, &info), 1);
    return h;
  }
};

TEST_F(ProdPeer, FirstCallOnlyMarksThenEachCallSendsOneZeroInteger) {
  for (const bool forced : {true, false}) {
    set_fake_loopback_forced(forced);
    ProdListener listener;
    const peer_handle h = add_prod_peer(listener.port());

    EXPECT_EQ(prod_peer(h), kProdDone);
    peer_compat_info info{};
    ASSERT_EQ(get_peer_compat_info(h, &info), 1);
    EXPECT_EQ(info.prod_flag, 1);
    EXPECT_EQ(info.prod_port, listener.port());
    EXPECT_FALSE(listener.has_connection(100)) << "the first prod sends nothing";

    // The kernel completes the connection from the listen backlog, so the prod can finish before
    // this same thread accepts it.
    EXPECT_EQ(prod_peer(h), kProdDone) << "loopback forced: " << forced;
    // Reading until the sender closes also shows that nothing follows the four zero bytes.
    EXPECT_EQ(listener.receive_all(), std::string(4, '\0')) << "loopback forced: " << forced;
    EXPECT_EQ(validate_peer_handle(h), 1);
    // The next round adds the same two addresses again and needs an empty database.
    reset_all_peers();
  }
}

TEST_F(ProdPeer, RefusedConnectionInvalidatesThePeer) {
  int closed_port = 0;
  {
    // The inner scope closes the listener, which leaves a port number that was valid a moment ago
    // and now refuses connections.
    ProdListener gone;
    closed_port = gone.port();
  }
  const peer_handle h = add_prod_peer(closed_port);
  // The first prod does not connect, so it succeeds although the port is closed.
  ASSERT_EQ(prod_peer(h), kProdDone);
  EXPECT_EQ(prod_peer(h), kProdSendFailed);
  EXPECT_EQ(validate_peer_handle(h), 0);
  // 111 is ECONNREFUSED on Linux.
  EXPECT_TRUE(log_contains("prod_peer: connect failed, error = 111"));
}

TEST_F(ProdPeer, UnknownPeerHasNoCompatInfo) {
  EXPECT_EQ(prod_peer({3, 12345}), kProdNoCompatInfo);
  EXPECT_TRUE(log_contains("prod_peer: get_peer_compat_info failed"));
}

using CommLayer = SessionLayerTest;

TEST_F(CommLayer, OwnAddressesAreCopiedOnceBothAreKnownAndFlagsFollowTheLayer) {
  reset_transport_state();
  forget_own_addresses();
  EXPECT_EQ(get_own_addresses().msg_module.address_type, 0) << "nothing to copy yet";
  const PeerChannelAddress cb = test_address(0x40000001);
  const PeerChannelAddress mm = test_address(0x40000002);
  set_msg_module_address("test", &mm);
  EXPECT_EQ(get_own_addresses().msg_module.address_type, 0) << "the callback service is not known yet";
  register_cback_service_address("test", &cb);
  EXPECT_EQ(get_own_addresses().callback_service.rpcnum, 0x40000001);
  const PeerChannelAddress moved = test_address(0x40000099);
  set_msg_module_address("test", &moved);
  EXPECT_EQ(get_own_addresses().msg_module.rpcnum, 0x40000002) << "kept after the first copy";
  // This drops the copy but not the transport's addresses, so the next read copies the moved
  // address, 0x40000099.
  forget_own_addresses();
  EXPECT_EQ(get_own_addresses().msg_module.rpcnum, 0x40000099);
  reset_transport_state();
  forget_own_addresses();

  set_comm_layer_initialized(1);
  EXPECT_EQ(comm_layer_initialized(), 1);
  EXPECT_EQ(comm_layer_mark_uninitialized(), 1);
  EXPECT_EQ(comm_layer_initialized(), 0);
}

}  // namespace

namespace {

using ClientOps = SessionLayerTest;

// What the client core asks of the peer database, the session stack and the prod.
TEST_F(ClientOps, CoreReachesThePeerDatabaseAndStack) {
  const PeerChannelAddress mm = test_address(0x40000d00);
  peer_handle h{};
  ASSERT_TRUE(add_host_peer("Host", &mm, &h));
  peer_handle last{};
  EXPECT_FALSE(get_handle_to_last_caller(&last)) << "no host call is served";
  // Pushing an entry that carries h is what makes h the last caller.
  session_stack_entry served{};
  served.peer = h;
  ASSERT_TRUE(push_session_stack(&served));

  ASSERT_TRUE(get_handle_to_last_caller(&last));
  EXPECT_TRUE(same_peer_handle(last, h));
  // What the core does to a last caller of comm version 0: mark it a prod-mode peer.
  ASSERT_TRUE(set_peer_type(last, kPeerProdMode));
  const peer_compat_info prod{1, 4321};
  ASSERT_TRUE(set_peer_compat_info(last, &prod));
  peer_compat_info info{};
  ASSERT_TRUE(get_peer_compat_info(h, &info));
  EXPECT_EQ(info.prod_flag, 1);
  EXPECT_EQ(info.prod_port, 4321);
  int32_t value = 0;
  ASSERT_TRUE(get_peer_comm_type(h, &value));
  EXPECT_EQ(value, kCommTypeRpc);
  // The slot is right but the key is off by one, so the handle must name nobody.
  EXPECT_FALSE(get_peer_comm_version({h.array_index, h.auth_key + 1}, &value));
  EXPECT_FALSE(set_peer_type({h.array_index, h.auth_key + 1}, kPeerProdMode));
  EXPECT_EQ(prod_peer({50, 1}), kProdNoCompatInfo);

  // Calls from a peer of comm version 0 are never served; from later versions they are.
  struct Served {
    int32_t version;
    bool served;
  };
  for (const Served& c : {Served{0, false}, Served{1, true}, Served{2, true}}) {
    ASSERT_TRUE(set_peer_comm_version(h, c.version));
    EXPECT_EQ(peer_calls_served(h), c.served) << c.version;
  }
  EXPECT_FALSE(peer_calls_served({h.array_index, h.auth_key + 1})) << "a stale handle";
}

}  // namespace
