/*
 * Holds the process-wide operations table, which client release consults at each call.
 */
#include "toolkit/session/session_ops.h"

namespace {
session_layer_ops g_ops{};
}

void set_session_layer_ops(const session_layer_ops& ops) { g_ops = ops; }

// A reference kept by the caller sees later installs.
const session_layer_ops& get_session_layer_ops() { return g_ops; }

void session_destroy_client(CLIENT* client) {
  if (client == nullptr) return;
  if (g_ops.destroy_client != nullptr) {
    g_ops.destroy_client(client);
  } else {
    clnt_destroy(client);
  }
}
