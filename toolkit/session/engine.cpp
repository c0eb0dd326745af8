// The session engine: one run per outgoing call or served queued call.
#include "toolkit/api/tk_types.h"
#include "platform/clock.h"
#include "toolkit/session/session_internal.h"

namespace {
session_engine_globals g_globals{0, 0, {nullptr, 0}, 1, {0, 0}, nullptr, {}};
}

session_engine_globals& engine_globals() { return g_globals; }
void reset_session_engine_globals() {
  delete[] g_globals.inputs.entries;
  g_globals = session_engine_globals{0, 0, {nullptr, 0}, 1, {0, 0}, nullptr, {}};
}

int32_t msg_module_alive() { return g_globals.msg_module_alive; }
int32_t set_msg_module_alive(int32_t value) {
  const int32_t previous = g_globals.msg_module_alive;
  g_globals.msg_module_alive = value;
  return previous;
}

void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t interface_version,
               void* request_data, void* reply_data, time_value timeout, int32_t* status) {
  run_call_session(peer, interface_number, function_number, interface_version, request_data, reply_data, timeout, 0,
                   status);
}
void run_call_session(peer_handle, int32_t, int32_t, int32_t, void*, void*, time_value, int32_t, int32_t* status) {
  if (status != nullptr) *status = P_ERROR_INTERNAL;
}
void service_pending_call(time_value) {}
bool engine(comm_session*) { return false; }
bool wait_for_input(comm_session*) { return false; }
bool change_state(comm_session*) { return false; }
bool negotiate_session(comm_session*, int32_t* p_error) {
  if (p_error != nullptr) *p_error = P_ERROR_INTERNAL;
  return false;
}
const char* session_token_name(int32_t) { return "INVALID_TOKEN     "; }
