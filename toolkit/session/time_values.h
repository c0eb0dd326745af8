// Arithmetic on {seconds, microseconds} times and deadlines on the platform clock.
// Every result keeps its microseconds in 0..999999; seconds saturate at the int32 range.
#pragma once

#include <cstdint>

#include "platform/clock.h"

// The platform clock's current reading (get_time_of_day): the time every deadline and span
// of the session layer is measured on.
time_value current_time();
// deadline := now + budget.
void make_deadline(const time_value* budget, time_value* deadline);
// out := a + b, the microseconds carried into the seconds.
void add_time(const time_value* a, const time_value* b, time_value* out);
// True once now is later than the deadline (false at its exact microsecond).
bool deadline_passed(const time_value* deadline);
// True once the deadline has passed or the process has been asked to end (an end signal):
// every wait of a call ends through it, so a worker told to end answers the request it is
// serving with a failure at once instead of waiting out the host. A wait the end ends is
// noted as cut by the end (end_signals.h).
bool call_wait_over(const time_value* deadline);
// True when y is earlier than x.
bool time_after(const time_value* x, const time_value* y);
// out := x - y with a borrow; {0, 0} when y is later than x.
void time_subtract(const time_value* x, const time_value* y, time_value* out);
// Seconds since 1970 from the standard library.
int64_t current_calendar_time();
