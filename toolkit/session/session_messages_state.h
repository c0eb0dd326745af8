// What the sources of the session-message layer share: a few helpers (their state is the
// messages part of the session layer's record). Only those sources include it.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_state.h"

namespace session_messages_detail {


// |v|, with INT32_MIN taken as INT32_MAX.
int32_t absolute(int32_t v);
// A deadline on the platform clock `seconds` from now (the nominal counts of the loops
// below leave out the time the calls themselves take; this one does not), never later
// than what is left of the budget of the request being run.
time_value deadline_in(int64_t seconds);
// A handle naming a slot in use.
bool valid_slot(peer_handle peer);
// Empties both caches.
void clear_session_caches();

}  // namespace session_messages_detail
