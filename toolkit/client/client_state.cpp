#include "toolkit/client/client_state.h"

#include "platform/kit.h"

namespace {

// Constant-initialised, so that code running before main already finds the start values.
constinit client_state g_client{};

}  // namespace

client_state& client_globals() { return g_client; }

void reset_client_state() {
  if (g_client.callback_slots != nullptr) xar_free(g_client.callback_slots);
  getmem_free(g_client.handlers);
  g_client = client_state{};
}
