// The process-wide state of the client layer, in one record with one reset: the core's
// last comm status, default peers, nesting depth and reversed call, the busy and long-call
// flags, the program path, the RPC table and its coder bindings, the application
// interfaces and may-call-back marks, the callback registries and their reply cells, and
// the host's version text.
// Everything runs on the worker's thread.
//
// Not in the record: the system handlers of the reverse-call table, which the one wiring
// point installs once at start (rpc_table.cpp), the constant tables, the empty host text
// that call records point at (core.cpp), and the RPC client time-out, read once from the
// environment (core.cpp). The local host name the calls carry is the session layer's
// (local_host_name in comm_layer.h).
#pragma once

#include <cstdint>

#include "toolkit/client/callbacks.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/host_version.h"
#include "toolkit/client/rpc_table.h"

// The call that a reversed call hands to make_reversed_call.
struct reversed_call_slot {
  bool stored;
  int32_t type_index;
  int32_t procedure;
  rpc_call_record* call;
  rpc_reply_record* reply;
  int32_t allocate_reply;
};

// Number of reverse-call services (RPC table entries 10, 11 and 12).
constexpr int32_t kReverseCallServices = 3;

static_assert(kDefaultPeerSlots == 6, "one start value per default peer slot");

struct client_state {
  // ---- core ----
  int32_t last_comm_status = kCommStatusOk;
  // No default peer until the connection road sets one.
  peer_handle default_peers[kDefaultPeerSlots] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  int32_t default_peer_enabled = 0;
  int32_t nesting_depth = 0;
  reversed_call_slot reversed{};
  int32_t reversed_done = 0;
  int32_t reversed_result = 0;
  int32_t busy_state = 1;
  int32_t long_call = 0;
  int32_t user_initialize_done = 0;
  char16_t program_path[kProgramPathMaxUnits + 1] = {};
  bool program_path_set = false;
  // ---- RPC table and application interfaces ----
  rpc_table_entry rpc_table[kRpcTableSize] = {};
  // What the call-head coders read for each set-up entry: the XDR layer's binding table,
  // which it reads once the wiring has handed it over.
  xdr_binding_table bindings = {};
  // The comm app interface rows and the may-call-back marks: the session layer's
  // payload-coder table, which it reads once the wiring has handed it over.
  payload_coder_table coders = {};
  // The function number each reverse-call service's generator was last asked for.
  int32_t served_function[kReverseCallServices] = {};
  // ---- callbacks ----
  // Callback slot table: an xar of callback_record; slot id = index.
  void* callback_slots = nullptr;
  // Handler record table: a plain growable array.
  callback_record* handlers = nullptr;
  int32_t handler_count = 0;
  // Reversed handlers: one reply record and status cell each.
  rpc_reply_record filter_reply{};
  call_TkParameter_func_result filter_status{};
  rpc_reply_record action_reply{};
  call_TkParameter_func_result action_status{};
  // ---- host version ----
  char host_version[kHostVersionKeptMax + 1] = {};
  bool host_version_known = false;
};

// The one record.
client_state& client_globals();

// Releases what the record owns and puts every member back to its start value. The
// tables handed to the lower layers stay installed, and so do the system-call handlers
// that install_layers entered in the reverse-call table.
void reset_client_state();
