/*
 * Keeps the process's own addresses, the initialised flag and the short host name. The first two
 * live in g_session.comm, the name in function statics, so forgetting the addresses leaves the
 * name alone.
 */
#include "toolkit/session/comm_layer.h"

#include <cstring>

#include "platform/host_lookup.h"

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
      // A half-known pair is wiped, so callers see both addresses or neither.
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

void host_part_of_name(const char* name, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return;
  out[0] = '\0';
  if (name == nullptr) return;
  // The limit applies to the full name: 255 characters are refused even when the first dot comes
  // early.
  const size_t len = strnlen(name, kLocalHostNameMax + 1);
  if (len > static_cast<size_t>(kLocalHostNameMax)) return;  // 255 characters or more
  size_t n = 0;
  while (n < len && name[n] != '.') ++n;
  // The terminator needs a byte: 8 characters fit in 9 bytes, not in 8.
  if (n >= static_cast<size_t>(out_size)) return;
  std::memcpy(out, name, n);
  out[n] = '\0';
}

const char* local_host_name() {
  static char kept[kLocalHostNameMax + 1] = {};
  static bool looked_up = false;
  if (!looked_up) {
    // Set before the lookup, so a failure is not retried and the name stays empty.
    looked_up = true;
    char name[512] = {};
    if (tk_get_hostname(name, sizeof name)) host_part_of_name(name, kept, sizeof kept);
  }
  return kept;
}

