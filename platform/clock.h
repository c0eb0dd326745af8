// The platform clock and sleep. Both go through replaceable functions so that tests can
// run time-dependent code on a fake clock without waiting.
#pragma once

#include <cstdint>

// A {seconds, microseconds} pair; the operations on it keep microseconds in 0..999999.
struct time_value {
  int32_t seconds;
  int32_t microseconds;
};

// Seconds and microseconds of the monotonic clock (millisecond resolution): the clock of
// every deadline and span. Not a calendar time; texts that show the time read the wall
// clock themselves.
void get_time_of_day(time_value* now);

// Sleeps for the given time: a negative part or an all-zero time returns 0 at once;
// seconds above 1000000 count as 1000000; otherwise sleeps
// seconds * 1000 + microseconds / 1000 milliseconds (at least 1) and returns 1. The real
// sleep ends early when an end signal reaches the level of the wait (end_signals.h); a
// caller whose wait must end then looks at end_signal_received().
int32_t sleep_timeval(const time_value* time);

// Replacement hooks. nullptr restores the monotonic clock / the real sleep.
using clock_source_fn = void (*)(time_value* now);
using sleep_millis_fn = void (*)(int64_t milliseconds);
void set_clock_source(clock_source_fn source);
void set_sleep_function(sleep_millis_fn sleeper);
