// Session ids: making them, ordering two of them, and the current session id of this
// process with its abort flag.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/peer_types.h"

// Makes the next id of this process: serials 4, 6, ... (even, wrapping to 2), the process
// id, the host number and the microseconds of now. False when out is null.
bool new_session_id(Session_Id* out);
// Sets the serial counter (initially 2); the next id takes the next even serial after it.
void set_session_serial_counter(int32_t value);
// The host number used in the ids of this process, computed on first use from the
// local host's address.
int32_t session_host_number();
// Fixes the host number instead (tests, which must not depend on name resolution).
void set_session_host_number(int32_t value);

// All four fields equal.
bool session_ids_equal(const Session_Id& a, const Session_Id& b);
// Which of two crossing session requests goes first: 0 for the same id; 1 when a goes
// first; -1 when b does. Where the ranking cannot tell them apart, a (this side) yields,
// so the answer is never 1 in both directions.
int32_t compare_session_ids(const Session_Id* a, const Session_Id* b);

// "No session id" is the all-zero id.
bool session_id_is_none(const Session_Id& id);
// An id a peer may name for a session: a serial above 0 (the ids processes make) or the
// COMPAT serial -1. Anything else (all zero included) is refused where a peer sends it.
bool session_id_usable(const Session_Id& id);

// The current session id: false when out is null or there is none (all zero).
bool get_current_session_id(Session_Id* out);
// Sets / clears the current session id; both clear the abort flag.
void set_current_session_id(const Session_Id* id);
void clear_current_session_id();
// True while a current session id exists.
bool in_session();
void set_abort_flag(int32_t value);
int32_t abort_flag();
