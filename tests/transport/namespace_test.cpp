// Runs the port-level tests in isolated network namespaces, so that neither a portmapper
// of the machine nor other programs' reserved ports change their outcome: with no
// portmapper at all, with a real portmapper (rpcbind) of their own, and with a
// portmapper that accepts a second registration of a program.
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/forked_child.h"
#include "tests/support/transport_test_support.h"

namespace {

void run_inner(const char* filter, const char* kind, const std::vector<std::string>& portmapper,
               const NamespaceHost& host = {}) {
  const int code = run_in_network_namespace(TRANSPORT_NS_TESTS_PATH, filter, kind, portmapper, 120000, host);
  if (code == kNamespaceUnavailable) {
    GTEST_SKIP() << "cannot create an isolated network namespace here (needs root or user namespaces"
                 << (portmapper.empty() ? "" : ", and " + portmapper[0])
                 << (host.hosts_file.empty() ? "" : ", and a private /etc/hosts") << ")";
  }
  EXPECT_EQ(code, 0) << "tests inside the namespace failed; their output is above";
}

}  // namespace

TEST(IsolatedNetwork, WithoutPortmapper) { run_inner("NoPortmapper*", "none", {}); }

TEST(IsolatedNetwork, WithRealPortmapper) { run_inner("RealPortmapper*", "rpcbind", {"/usr/sbin/rpcbind", "-f"}); }

TEST(IsolatedNetwork, WithAPortmapperThatAcceptsEverySet) {
  run_inner("AcceptingPortmapper*", "accepting", {SIM_FAKE_PORTMAPPER_PATH});
}

// As on a default Debian host: the host name resolves to 127.0.1.1, not to the loopback
// address the restricted listeners bind.
TEST(IsolatedNetwork, WithTheHostNameOnAnotherLoopbackAddress) {
  NamespaceHost host;
  host.name = "brantel-debian";
  host.hosts_file = "127.0.0.1\tlocalhost\n127.0.1.1\tbrantel-debian.example\tbrantel-debian\n";
  run_inner("DebianHosts*", "debian-hosts", {}, host);
}

// The runner must never hang and never leave a portmapper behind: not when the tests in
// the namespace hang, and not when the test program itself is killed (as a test time-out
// does). Every process started in the namespace inherits the write end of a pipe, so the
// read end reaching its end shows that all of them are gone.
TEST(IsolatedNetwork, AHangingRunEndsWithEverythingItStarted) {
  struct Case {
    const char* what;
    bool kill_caller;
  };
  for (const Case& c : {Case{"the tests time out", false}, Case{"the caller is killed", true}}) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const int inherited = dup(fds[1]);  // without close-on-exec
    close(fds[1]);
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    if (!c.kill_caller) {
      code = run_in_network_namespace(TRANSPORT_NS_TESTS_PATH, "NamespaceRunner*", "hang",
                                      {SIM_FAKE_PORTMAPPER_PATH}, 1000);
    } else {
      ForkedChild caller = start_child(
          [] {
            return run_in_network_namespace(TRANSPORT_NS_TESTS_PATH, "NamespaceRunner*", "hang",
                                            {SIM_FAKE_PORTMAPPER_PATH}, 60000);
          },
          {"the runner's caller"});
      ASSERT_TRUE(caller.started());
      // Long enough for the namespace and its portmapper to be up.
      usleep(1500 * 1000);
      const ChildEnd killed = caller.kill();
      code = killed.exit_code >= 0 ? killed.exit_code : 5;
    }
    close(inherited);
    if (code == kNamespaceUnavailable) {
      close(fds[0]);
      GTEST_SKIP() << "cannot create an isolated network namespace here";
    }
    EXPECT_EQ(code, 5);
    pollfd end{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, 5000), 1) << "a process of the namespace still runs";
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    close(fds[0]);
  }
}
