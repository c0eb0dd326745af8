/*
 * Tests the arithmetic on seconds and microseconds, the deadlines built from it, the sleep call
 * and the platform clock. The fixture replaces the clock and the sleep function, so deadlines are
 * checked to the microsecond and sleeps are recorded instead of waited for. The last test stands
 * outside the fixture because it needs the real clock.
 */
#include "toolkit/session/time_values.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdint>
#include <limits>
#include <vector>

#include "tests/session/fake_ops.h"

namespace {

// Global because the sleep hook is a plain function with no object to record into. It keeps its
// contents between tests, so SetUp empties it.
std::vector<int64_t> g_sleeps;
void fake_sleep(int64_t ms) { g_sleeps.push_back(ms); }

class TimeValues : public SessionLayerTest {
 protected:
  void SetUp() override {
    SessionLayerTest::SetUp();
    use_fake_clock({0, 0});
    set_sleep_function(fake_sleep);
    g_sleeps.clear();
  }
};

struct TimeCase {
  time_value a, b, expected;
};

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST_F(TimeValues, AddCarriesMicroseconds) {
  // The largest carry adds up to 1999998 microseconds, which is one second and 999998. In the last
  // case the carry would push seconds past the int32 limit, so the result stays at the largest
  // time value.
  const TimeCase cases[] = {
      {{1, 200000}, {2, 300000}, {3, 500000}},
      {{1, 600000}, {0, 400000}, {2, 0}},            // exact carry
      {{1, 999999}, {0, 999999}, {2, 999998}},       // largest carry
      {{kMax, 500000}, {0, 600000}, {kMax, 999999}},  // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    time_value out{};
    add_time(&c.a, &c.b, &out);
    EXPECT_EQ(out.seconds, c.expected.seconds) << c.a.seconds << "." << c.a.microseconds;
    EXPECT_EQ(out.microseconds, c.expected.microseconds) << c.a.seconds << "." << c.a.microseconds;
  }
}

TEST_F(TimeValues, SubtractBorrowsAndClampsAtZero) {
  // In the borrow case 100000 - 200000 is negative, so one second is turned into 1000000
  // microseconds: 900000 remain, and seconds become 5 - 2 - 1 = 2.
  const TimeCase cases[] = {
      {{5, 500000}, {2, 200000}, {3, 300000}},
      {{5, 100000}, {2, 200000}, {2, 900000}},  // borrow
      {{5, 0}, {5, 0}, {0, 0}},
      {{5, 0}, {5, 1}, {0, 0}},                  // y later by one microsecond
      {{2, 0}, {9, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that a clamped result of zero proves the output was written.
    time_value out{-1, -1};
    time_subtract(&c.a, &c.b, &out);
    EXPECT_EQ(out.seconds, c.expected.seconds) << c.a.seconds << "." << c.a.microseconds;
    EXPECT_EQ(out.microseconds, c.expected.microseconds) << c.a.seconds << "." << c.a.microseconds;
  }
}

TEST_F(TimeValues, TimeAfterIsStrict) {
  const time_value x{10, 5};
  // Seconds decide before microseconds: 9.999999 is earlier than 10.000005 although its
  // microsecond field is larger.
  const time_value earlier_us{10, 4}, same{10, 5}, later_s{11, 0}, earlier_s{9, 999999};
  EXPECT_TRUE(time_after(&x, &earlier_us));
  EXPECT_TRUE(time_after(&x, &earlier_s));
  EXPECT_FALSE(time_after(&x, &same));
  EXPECT_FALSE(time_after(&x, &later_s));
}

TEST_F(TimeValues, DeadlinePassesOneMicrosecondAfterItsExactTime) {
  // 999500 + 700 = 1000200 microseconds, so one second carries over and the deadline is 103
  // seconds and 200 microseconds.
  fake_now() = {100, 999500};
  const time_value budget{2, 700};
  time_value deadline{};
  make_deadline(&budget, &deadline);
  EXPECT_EQ(deadline.seconds, 103);
  EXPECT_EQ(deadline.microseconds, 200);

  fake_now() = {103, 199};
  EXPECT_FALSE(deadline_passed(&deadline));
  fake_now() = {103, 200};
  EXPECT_FALSE(deadline_passed(&deadline));
  fake_now() = {103, 201};
  EXPECT_TRUE(deadline_passed(&deadline));
  fake_now() = {104, 0};
  EXPECT_TRUE(deadline_passed(&deadline));
}

TEST_F(TimeValues, SleepClampsAndRoundsToMilliseconds) {
  struct SleepCase {
    time_value t;
    int32_t result;
    int64_t slept_ms;  // -1: no sleep
  };
  // A zero time or a negative field returns 0 without sleeping. Otherwise the time is cut down to
  // whole milliseconds, so 1500 microseconds sleep 1 ms, but never below 1 ms.
  const SleepCase cases[] = {
      {{0, 0}, 0, -1},
      {{-1, 500000}, 0, -1},
      {{1, -5}, 0, -1},
      {{0, 999}, 1, 1},             // below a millisecond sleeps 1 ms
      {{0, 1500}, 1, 1},
      {{2, 250000}, 1, 2250},
      {{1000001, 0}, 1, 1000000000},  // seconds count as at most 1000000
  };
  for (const auto& c : cases) {
    g_sleeps.clear();
    EXPECT_EQ(sleep_timeval(&c.t), c.result) << c.t.seconds << "." << c.t.microseconds;
    if (c.slept_ms < 0) {
      EXPECT_TRUE(g_sleeps.empty());
    } else {
      // Must stop the test on failure, since the next line reads the first element.
      ASSERT_EQ(g_sleeps.size(), 1u);
      EXPECT_EQ(g_sleeps[0], c.slept_ms);
    }
  }
}

TEST(PlatformClock, TheClockIsMonotonicWithMillisecondResolution) {
  // Deadlines and spans are taken on a clock that a step of the wall clock does not move:
  // the platform clock reads the steady clock.
  set_clock_source(nullptr);
  time_value now{};
  get_time_of_day(&now);
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Converting to double before multiplying avoids int32 overflow once the clock passes about
  // 2147483 seconds, roughly 25 days. The tolerance of 2000 ms covers the delay between the two
  // clock readings.
  EXPECT_NEAR(static_cast<double>(now.seconds) * 1000 + now.microseconds / 1000, static_cast<double>(steady), 2000.0);
  EXPECT_EQ(now.microseconds % 1000, 0);
  EXPECT_LT(now.microseconds, 1000000);
  // Calendar time stays the wall clock's.
  EXPECT_GT(current_calendar_time(), 1600000000);
}

}  // namespace
