#include <cstdlib>

#include "tests/session/fakes.h"

// The loopback restriction is the transport's own setting; tests switch it through the
// environment it reads on every call.
void set_fake_loopback_forced(bool forced) { setenv("BRANTEL_LOOPBACK_ONLY", forced ? "YES" : "NO", 1); }
