#include <cstdlib>

#include "tests/session/fakes.h"
#include "toolkit/transport/loopback.h"

// The loopback restriction is the transport's own setting; tests switch it through the
// environment and make the transport read it again.
void set_fake_loopback_forced(bool forced) {
  setenv("BRANTEL_LOOPBACK_ONLY", forced ? "YES" : "NO", 1);
  reread_loopback_setting();
}
