// Process-wide state of the async client core and the helpers of its reversed call:
// last comm status, default peers, the RPC client time-out, the local host name, the
// busy and long-call state and the small process flags. Everything runs on the worker's thread.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

// ---- last comm status ------------------------------------------------------------------
// Never negative, the opposite sign of TkError: 0 success, 1 retry, 2 no peer / comm
// version unknown / the reversed call could not be made (calls from the peer are not
// served, the prod or the session request failed) or timed out, other values the session
// engine's p_error.
enum : int32_t {
  kCommStatusOk = 0,
  kCommStatusRetry = 1,
  kCommStatusNoPeer = 2,
};
void get_last_comm_status(int32_t* status);
void set_last_comm_status(int32_t status);
int32_t comm_status_ok(int32_t status);
int32_t comm_status_retry(int32_t status);

// ---- default peers, one per type index 0..5 ----------------------------------------
constexpr int32_t kDefaultPeerSlots = 6;
// Out-of-range type indexes are ignored (get gives {-1, -1}).
void set_default_peer_handle(peer_handle peer, int32_t type_index);
void get_default_peer_handle(peer_handle* peer, int32_t type_index);
void set_default_peer_enabled(int32_t enabled);
int32_t default_peer_enabled();
// Number of prod_client calls in progress.
int32_t prod_client_nesting_depth();

// ---- time-out and host name -----------------------------------------------------------
// Setting that holds the RPC client time-out in whole seconds (read once).
constexpr const char* kRpcClientTimeoutSetting = "BRANTEL_RPC_CLIENT_TIMEOUT";
constexpr int32_t kDefaultRpcClientTimeoutSeconds = 2000;
// Time-out of calls to peers that speak ONC RPC over TCP.
time_value get_rpc_client_timeout();
// The time-out a setting value stands for: absent gives the default; otherwise the
// leading decimal number as atoi reads it (non-numeric gives 0), clamped to int32.
time_value rpc_client_timeout_from_setting(const char* value);

// ---- reversed call --------------------------------------------------------------------
// Performs the call that prod_client stored for a comm-version-0 peer; 0 when none is stored.
int32_t make_reversed_call();
// Asks the message module for a session on the host's behalf: 1 success, else 0.
int32_t fake_session_request();
// Marks the caller of the host's initialise call as a prod-mode peer: 1 success, else 0.
int32_t app_set_compat_info(int32_t prod_port);

// ---- busy and long-call state ---------------------------------------------------------
// Recorded around a long host call (set_long_call_state): 1 idle, 0 busy; and whether a
// long call is in progress.
int32_t get_busy_hook_state();
int32_t get_long_call_state();

// ---- process flags --------------------------------------------------------------------
// Keeps a copy of the application's program path (callers pass transient buffers);
// at most kProgramPathMaxUnits units are kept. Returns 1.
constexpr int kProgramPathMaxUnits = 1024;
int32_t set_program_path(const char16_t* path);
// The kept path, or null when none was set.
const char16_t* get_program_path();
void set_user_initialize_done(int32_t done);
int32_t user_initialize_done();
