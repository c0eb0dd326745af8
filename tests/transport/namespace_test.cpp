// Runs the port-level tests in isolated network namespaces, so that neither a portmapper
// of the machine nor other programs' reserved ports change their outcome: with no
// portmapper at all, with a real portmapper (rpcbind) of their own, and with a
// portmapper that accepts a second registration of a program.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

void run_inner(const char* filter, const char* kind, const std::vector<std::string>& portmapper) {
  const int code = run_in_network_namespace(TRANSPORT_NS_TESTS_PATH, filter, kind, portmapper);
  if (code == kNamespaceUnavailable) {
    GTEST_SKIP() << "cannot create an isolated network namespace here (needs root or user namespaces"
                 << (portmapper.empty() ? "" : ", and " + portmapper[0]) << ")";
  }
  EXPECT_EQ(code, 0) << "tests inside the namespace failed; their output is above";
}

}  // namespace

TEST(IsolatedNetwork, WithoutPortmapper) { run_inner("NoPortmapper*", "none", {}); }

TEST(IsolatedNetwork, WithRealPortmapper) { run_inner("RealPortmapper*", "rpcbind", {"/usr/sbin/rpcbind", "-f"}); }

TEST(IsolatedNetwork, WithAPortmapperThatAcceptsEverySet) {
  run_inner("AcceptingPortmapper*", "accepting", {SIM_FAKE_PORTMAPPER_PATH});
}
