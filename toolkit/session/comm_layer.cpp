#include "toolkit/session/comm_layer.h"

#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"

const own_address_pair& get_own_addresses() {
  if (!g_session.comm.own_known) {
    own_address_pair& own = g_session.comm.own;
    get_cback_service_address(&own.callback_service);
    get_msg_module_address(&own.msg_module);
    // Kept once both are known; until then every use reads them again.
    if (own.callback_service.address_type != 0 && own.msg_module.address_type != 0) {
      g_session.comm.own_known = true;
    } else {
      own = {};
    }
  }
  return g_session.comm.own;
}

void forget_own_addresses() {
  g_session.comm.own = {};
  g_session.comm.own_known = false;
}

int32_t comm_layer_initialized() { return g_session.comm.initialized; }

void set_comm_layer_initialized(int32_t value) { g_session.comm.initialized = value; }

int32_t comm_layer_mark_uninitialized() {
  g_session.comm.initialized = 0;
  return 1;
}

int32_t default_comm_layer_init() {
  const session_layer_ops& ops = get_session_layer_ops();
  return ops.comm_layer_initialize != nullptr ? ops.comm_layer_initialize(0) : 0;
}

const char* transport_peer_text() { return "unknown"; }
