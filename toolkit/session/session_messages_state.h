// What the sources of the session-message layer share: its process-wide state and a few
// helpers. Only those sources include it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <random>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/session/session_messages.h"

namespace session_messages_detail {

struct cancel_entry;
struct abort_entry;

struct session_messages_state {
  int32_t last_request_id = 0;
  int32_t accepted_request_id = 0;
  int32_t abandoned_prods = 0;
  int32_t portmapper_down = 0;
  uint8_t local_mm_netaddr[kNetAddrBytes]{};
  int32_t local_incarnation = 0;
  cancel_entry* cancels = nullptr;
  int32_t cancel_count = 0;
  abort_entry* aborts = nullptr;
  int32_t abort_count = 0;
  close_in_channel_fn close_in_channel = nullptr;
  std::minstd_rand jitter{static_cast<unsigned>(getpid())};
};
extern session_messages_state g_sm;

// |v|, with INT32_MIN taken as INT32_MAX.
int32_t absolute(int32_t v);
// A real-time deadline `seconds` from now (the nominal counts of the loops below leave out
// the time the calls themselves take; this one does not), never later than what is left
// of the budget of the request being run.
time_value deadline_in(int64_t seconds);
// A handle naming a slot in use.
bool valid_slot(peer_handle peer);
// Empties both caches.
void clear_session_caches();

}  // namespace session_messages_detail
