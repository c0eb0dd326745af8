/*
 * Forms sums and differences of times in 64 bits and passes them through one normalising step, so
 * a carry, a borrow or an overflow is settled in one place. A deadline is a clock reading plus a
 * budget, later compared with a fresh reading or cut short by an end signal.
 */
#include "toolkit/session/time_values.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/end_signals.h"

namespace {

// Builds a normalised time from a total that may carry or borrow, saturating the seconds.
time_value normalise(int64_t seconds, int64_t microseconds) {
  int64_t carry = microseconds / 1000000;
  int64_t rest = microseconds % 1000000;
  // Division truncates toward zero, so a negative remainder borrows a second: 5 s and -300000 us
  // gives carry 0 and rest -300000, then 4 s and 700000 us.
  if (rest < 0) {
    rest += 1000000;
    carry -= 1;
  }
  seconds += carry;
  // Tested after the carry, which can itself push the seconds out of range.
  if (seconds > std::numeric_limits<int32_t>::max()) return {std::numeric_limits<int32_t>::max(), 999999};
  if (seconds < std::numeric_limits<int32_t>::min()) return {std::numeric_limits<int32_t>::min(), 0};
  return {static_cast<int32_t>(seconds), static_cast<int32_t>(rest)};
}

bool earlier(const time_value& a, const time_value& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

}  // namespace

void add_time(const time_value* a, const time_value* b, time_value* out) {
  *out = normalise(int64_t{a->seconds} + b->seconds, int64_t{a->microseconds} + b->microseconds);
}

time_value current_time() {
  time_value now{};
  get_time_of_day(&now);
  return now;
}

void make_deadline(const time_value* budget, time_value* deadline) {
  const time_value now = current_time();
  add_time(&now, budget, deadline);
}

bool deadline_passed(const time_value* deadline) { return earlier(*deadline, current_time()); }

bool call_wait_over(const time_value* deadline) {
  // Tested before the deadline, so the end is noted even when the time has also run out.
  if (end_signal_received() != 0) {
    // The request the wait serves can tell that the end cut it short.
    note_cut_by_end();
    return true;
  }
  return deadline_passed(deadline);
}

bool time_after(const time_value* x, const time_value* y) { return earlier(*y, *x); }

void time_subtract(const time_value* x, const time_value* y, time_value* out) {
  if (earlier(*x, *y)) {
    *out = {0, 0};
    return;
  }
  *out = normalise(int64_t{x->seconds} - y->seconds, int64_t{x->microseconds} - y->microseconds);
}

int64_t current_calendar_time() { return static_cast<int64_t>(std::time(nullptr)); }
