// The loopback restriction and the checked bind, connect and accept.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/run_mode.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/transport/socket_layer.h"

namespace {

// The text must be a numeric address, as inet_pton looks up no names. Port and scope stay zero.
sockaddr_in6 ipv6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// A TCP listener on an ephemeral port of the given loopback address.
struct Listener {
  int fd = -1;
  sockaddr_in address{};
  // If bind or listen fails, the constructor returns early and the port stays 0, which a test can
  // check before using the listener. On success getsockname replaces the 0 with the port the
  // kernel chose, so clients can connect to address as it stands.
  explicit Listener(const char* host) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = ipv4(host);
    socklen_t len = sizeof address;
    if (bind(fd, sa(&address), len) != 0 || listen(fd, 4) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  }
  ~Listener() { close(fd); }
};

// Sets the run mode for one scope and puts back the earlier one, which is read before the
// constructor body changes it.
class RunMode {
 public:
  explicit RunMode(int32_t mode) : old_(get_run_mode()) { set_run_mode(mode); }
  ~RunMode() { set_run_mode(old_); }

 private:
  int32_t old_;
};

}  // namespace

// Each value is taken when the setting is read; a change after that is not seen until the
// setting is read again.
TEST(LoopbackRestriction, SettingIsReadOnceAndKeptUntilReadAgain) {
  struct Row {
    const char* value;
    bool forced;
  };
  // An absent variable counts as YES. Otherwise only the exact word in any letter case forces
  // loopback: an empty value, "1" and "YES " with its trailing blank do not.
  const Row rows[] = {{nullptr, true}, {"YES", true}, {"yes", true}, {"yEs", true},
                      {"NO", false},   {"", false},   {"1", false},  {"YES ", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(absent)");
    LoopbackSetting setting(row.value);
    EXPECT_EQ(is_loopback_forced(), row.forced);
    // The variable now says the opposite of what was read, so an answer taken afresh from the
    // environment would fail the next check.
    ScopedEnv changed("BRANTEL_LOOPBACK_ONLY", row.forced ? "NO" : "YES");
    EXPECT_EQ(is_loopback_forced(), row.forced);
  }
}

// The first use reads the setting, so a process that sets it before then gets its value:
// a fresh process (the test program started again for this test alone), whose environment
// says YES until it sets NO.
TEST(LoopbackRestriction, ASettingMadeBeforeTheFirstUseTakesEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The restarted process inherits this YES. Had it read the setting before its own setenv,
  // loopback would be forced and it would exit with 1.
  ScopedEnv inherited("BRANTEL_LOOPBACK_ONLY", "YES");
  EXPECT_EXIT(
      {
        setenv("BRANTEL_LOOPBACK_ONLY", "NO", 1);
        std::exit(is_loopback_forced() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LoopbackRestriction, OnlyTheTwoLoopbackAddressesCount) {
  sockaddr_in v4_loop = ipv4("127.0.0.1"), v4_other_loop = ipv4("127.0.0.2"), v4_any = ipv4("0.0.0.0");
  sockaddr_in6 v6_loop = ipv6("::1"), v6_mapped = ipv6("::ffff:127.0.0.1");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_TRUE(is_loopback_address(sa(&v4_loop)));
  EXPECT_TRUE(is_loopback_address(sa(&v6_loop)));
  EXPECT_FALSE(is_loopback_address(sa(&v4_other_loop)));
  EXPECT_FALSE(is_loopback_address(sa(&v4_any)));
  EXPECT_FALSE(is_loopback_address(sa(&v6_mapped)));
  EXPECT_FALSE(is_loopback_address(sa(&local)));
  EXPECT_FALSE(is_loopback_address(nullptr));

  LoopbackSetting on(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(loopbackOk(sa(&local)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("loopbackOk: 'sa' should be loopback address"),
            std::string::npos);
  LoopbackSetting off("no");
  EXPECT_TRUE(loopbackOk(sa(&v4_other_loop)));
}

// 127.0.0.2 reaches this host but is not the loopback address the restriction wants.
TEST(CheckedSockets, BindAndConnectRefuseNonLoopbackOnlyWhenRestrictedInARunMode) {
  // Uses the plain bind, not the checked one, so the target exists whatever the restriction says.
  // It never accepts: the two rows that may connect fit in its backlog of 4.
  Listener other("127.0.0.2");
  ASSERT_NE(other.address.sin_port, 0);
  struct Row {
    int32_t run_mode;
    const char* setting;
    bool refused;
  };
  // A refusal needs both a run mode of 1 and the restriction. Run mode 0 lets the address through
  // although the absent setting forces loopback, and "NO" lets it through in run mode 1.
  const Row rows[] = {{1, nullptr, true}, {1, "YES", true}, {0, nullptr, false}, {1, "NO", false}};
  for (const Row& row : rows) {
    RunMode mode(row.run_mode);
    LoopbackSetting setting(row.setting);
    SCOPED_TRACE(testing::Message() << "run mode " << row.run_mode << ", setting "
                                    << (row.setting ? row.setting : "(absent)"));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(checked_connect(c, sa(&other.address), sizeof other.address) != 0, row.refused);
    close(c);
    int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in here = ipv4("127.0.0.2");
    EXPECT_EQ(checked_bind(b, sa(&here), sizeof here) != 0, row.refused);
    close(b);
  }
  // The loopback address itself is always fine.
  RunMode mode(1);
  Listener loop("127.0.0.1");
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(checked_connect(c, sa(&loop.address), sizeof loop.address), 0);
  close(c);
}

TEST(CheckedSockets, AcceptClosesAPeerFromANonLoopbackAddress) {
  Listener listener("127.0.0.1");
  auto connect_from = [&](const char* source) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = ipv4(source);
    bind(c, sa(&from), sizeof from);
    connect(c, sa(&listener.address), sizeof listener.address);
    return c;
  };
  {
    RunMode mode(1);
    LoopbackSetting setting(nullptr);
    int c = connect_from("127.0.0.2");
    testing::internal::CaptureStderr();
    // The caller passes no address buffer, so checked_accept must find out the peer's address by
    // itself to refuse it.
    EXPECT_EQ(checked_accept(listener.fd, nullptr, nullptr), -1);
    // Ends the capture begun above and drops the text, because this test checks only the result
    // and the closed connection.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed_by_peer(c)) << "the refused connection must be closed";
    close(c);
  }
  {
    // The same source address is accepted in run mode 0, which shows that the refusal above came
    // from the check and not from the network.
    RunMode mode(0);
    int c = connect_from("127.0.0.2");
    sockaddr_in peer{};
    // Goes in as the size of the buffer and comes back as the size of the address, so it must be
    // set before the call.
    socklen_t len = sizeof peer;
    int conn = checked_accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(conn, 0);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
    close(conn);
    close(c);
  }
}
