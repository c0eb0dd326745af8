#include "tests/session/fakes.h"
#include "toolkit/transport/loopback.h"

namespace {
bool g_forced = true;
}

void set_fake_loopback_forced(bool forced) { g_forced = forced; }

bool is_loopback_forced() { return g_forced; }
