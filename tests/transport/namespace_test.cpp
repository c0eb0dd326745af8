// Runs the port-level tests in isolated network namespaces, so that neither a portmapper
// of the machine nor other programs' reserved ports change their outcome: once with no
// portmapper at all, once with a portmapper (rpcbind) of their own.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

void run_inner(const char* filter, bool with_portmapper) {
  const int code = run_in_network_namespace(TRANSPORT_NS_TESTS_PATH, filter, with_portmapper);
  if (code == kNamespaceUnavailable) {
    GTEST_SKIP() << "cannot create an isolated network namespace here (needs root or user namespaces"
                 << (with_portmapper ? ", and /usr/sbin/rpcbind" : "") << ")";
  }
  EXPECT_EQ(code, 0) << "tests inside the namespace failed; their output is above";
}

}  // namespace

TEST(IsolatedNetwork, WithoutPortmapper) { run_inner("NoPortmapper*", false); }

TEST(IsolatedNetwork, WithRealPortmapper) { run_inner("RealPortmapper*", true); }
