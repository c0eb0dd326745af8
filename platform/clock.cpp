#include "platform/clock.h"

#include <chrono>

#include "platform/end_signals.h"

namespace {

// The steady clock: a step of the wall clock neither stretches nor cuts a deadline.
void system_clock_now(time_value* now) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  now->seconds = static_cast<int32_t>(ms / 1000);
  now->microseconds = static_cast<int32_t>((ms % 1000) * 1000);
}

// A sleep ends early when the end of the process reaches its level (see end_signals.h):
// the caller looks at the end flag and gives up its wait.
void system_sleep(int64_t milliseconds) { pause_unless_ended(milliseconds); }

clock_source_fn g_clock = system_clock_now;
sleep_millis_fn g_sleep = system_sleep;

}  // namespace

void get_time_of_day(time_value* now) {
  if (now != nullptr) g_clock(now);
}

int32_t sleep_timeval(const time_value* time) {
  if (time == nullptr || time->seconds < 0 || time->microseconds < 0) return 0;
  if (time->seconds == 0 && time->microseconds == 0) return 0;
  const int64_t seconds = time->seconds > 1000000 ? 1000000 : time->seconds;
  int64_t ms = seconds * 1000 + time->microseconds / 1000;
  if (ms < 1) ms = 1;
  g_sleep(ms);
  return 1;
}

void set_clock_source(clock_source_fn source) { g_clock = source != nullptr ? source : system_clock_now; }

void set_sleep_function(sleep_millis_fn sleeper) { g_sleep = sleeper != nullptr ? sleeper : system_sleep; }
