#include "toolkit/session/comm_layer.h"

#include "toolkit/session/session_ops.h"

namespace {
own_address_pair g_own{};
bool g_own_known = false;
int32_t g_comm_layer_initialized = 0;
}  // namespace

const own_address_pair& get_own_addresses() {
  if (!g_own_known) {
    const session_layer_ops& ops = get_session_layer_ops();
    if (ops.load_own_addresses != nullptr && ops.load_own_addresses(&g_own.callback_service, &g_own.msg_module)) {
      g_own_known = true;
    } else {
      g_own = {};
    }
  }
  return g_own;
}

void forget_own_addresses() {
  g_own = {};
  g_own_known = false;
}

int32_t comm_layer_initialized() { return g_comm_layer_initialized; }

void set_comm_layer_initialized(int32_t value) { g_comm_layer_initialized = value; }

int32_t comm_layer_mark_uninitialized() {
  g_comm_layer_initialized = 0;
  return 1;
}

int32_t default_comm_layer_init() {
  const session_layer_ops& ops = get_session_layer_ops();
  return ops.comm_layer_initialize != nullptr ? ops.comm_layer_initialize(0) : 0;
}

const char* transport_peer_text() { return "unknown"; }
