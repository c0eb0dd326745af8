/*
 * Tests the creation of session ids, the current session id with its abort flag, and the
 * comparison that settles two crossing session requests. The serial counter is shared state that
 * moves on with each id created, so the serial test sets it before expecting exact numbers. The
 * comparison is checked rule by rule: equal ids, then the compatibility serial -1, then odd
 * against even serials, and last the numeric rank.
 */
#include "toolkit/session/session_ids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/session/fake_ops.h"

namespace {

class SessionIds : public SessionLayerTest {
 protected:
  void TearDown() override {
    // The counter outlives the fixture object, and the wrap test moves it close to the int32
    // limit, so it goes back to 2 here.
    set_session_serial_counter(2);
    SessionLayerTest::TearDown();
  }
};

TEST_F(SessionIds, SerialsStartAtFourStayEvenAndWrapToTwo) {
  use_fake_clock({1700000000, 123000});
  set_session_serial_counter(2);
  Session_Id first{}, second{};
  ASSERT_EQ(new_session_id(&first), 1);
  ASSERT_EQ(new_session_id(&second), 1);
  EXPECT_EQ(first.serial, 4);
  EXPECT_EQ(second.serial, 6);
  EXPECT_EQ(first.process_id, static_cast<int32_t>(getpid()));
  EXPECT_EQ(first.host_number, 0x0102);
  EXPECT_EQ(first.microseconds, 123000u);

  // 2147483646 is the largest even int32, so the usual step of 2 would overflow. The serial
  // restarts at 2 instead, and the next one is 4 again.
  set_session_serial_counter(2147483646);
  Session_Id wrapped{};
  ASSERT_EQ(new_session_id(&wrapped), 1);
  EXPECT_EQ(wrapped.serial, 2);
  ASSERT_EQ(new_session_id(&wrapped), 1);
  EXPECT_EQ(wrapped.serial, 4);

  EXPECT_EQ(new_session_id(nullptr), 0);
}

TEST_F(SessionIds, CurrentIdAndAbortFlag) {
  Session_Id out{};
  EXPECT_FALSE(in_session());
  EXPECT_FALSE(get_current_session_id(&out));

  const Session_Id id{8, 1234, 55, 9};
  set_abort_flag(1);
  set_current_session_id(&id);
  EXPECT_EQ(abort_flag(), 0) << "setting the session clears the abort flag";
  EXPECT_TRUE(in_session());
  ASSERT_TRUE(get_current_session_id(&out));
  EXPECT_TRUE(session_ids_equal(out, id));
  EXPECT_FALSE(get_current_session_id(nullptr));

  // Raised again because setting the session has already cleared it; otherwise the check below
  // would pass even if clearing the session left the flag alone.
  set_abort_flag(1);
  clear_current_session_id();
  EXPECT_EQ(abort_flag(), 0);
  EXPECT_FALSE(in_session());
  EXPECT_FALSE(get_current_session_id(&out));
}

// rank = serial%100 + (pid%1000)*100 + (host%100)*100000 + ((us%1000000)/1000%100)*10000000
TEST_F(SessionIds, CompareDecidesWhichCrossingRequestGoesFirst) {
  struct Case {
    const char* what;
    Session_Id a, b;
    int32_t expected;
  };
  // Fields are serial, process id, host number, microseconds. In the process id case a ranks 4 +
  // 1200 + 2000000 = 2001204 and b ranks 98 + 1100 + 2000000 = 2001198, so a wins despite its
  // smaller serial.
  const Case cases[] = {
      {"equal ids", {4, 10, 20, 30}, {4, 10, 20, 30}, 0},
      {"a is a compatibility request", {-1, 0, 0, 0}, {4, 10, 20, 30}, 1},
      {"b is a compatibility request", {4, 10, 20, 30}, {-1, 5, 0, 0}, -1},
      {"odd a against even b", {3, 10, 20, 30}, {4, 10, 20, 30}, 1},
      {"even a against odd b", {4, 10, 20, 30}, {3, 10, 20, 30}, -1},
      {"same process and host, serial 6 ranks above 4", {6, 10, 20, 30}, {4, 10, 20, 30}, 1},
      {"same process and host, serial 4 ranks below 6", {4, 10, 20, 30}, {6, 10, 20, 30}, -1},
      {"process id outweighs serial", {4, 12, 20, 0}, {98, 11, 20, 0}, 1},
      {"milliseconds outweigh the host", {4, 1, 99, 1000}, {4, 1, 0, 2000}, -1},
      {"negative fields give negative remainders", {4, -5, 20, 0}, {4, 5, 20, 0}, -1},
      {"only whole milliseconds count: a tie, and a yields", {4, 1, 1, 5999}, {4, 1, 1, 5000}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_session_ids(&c.a, &c.b), c.expected) << c.what;
  }
}

TEST_F(SessionIds, TiedRanksNeverPutBothSidesFirst) {
  // Different ids whose ranks tie: serials 104 and 4 share serial % 100.
  const Session_Id mine{104, 10, 20, 30};
  const Session_Id theirs{4, 10, 20, 30};
  // Both ranks are 4 + 1000 + 2000000 = 2001004. A tie answers -1 whichever id comes first, so
  // each side yields.
  EXPECT_EQ(compare_session_ids(&mine, &theirs), -1);
  EXPECT_EQ(compare_session_ids(&theirs, &mine), -1);
  // Two compatibility requests tie as well.
  const Session_Id prod{-1, 0, 0, 0};
  const Session_Id no_prod{-1, 77, 0, 0};
  // The rank plays no part here: it would be -1 against 7699 and give opposite answers for the two
  // orders.
  EXPECT_EQ(compare_session_ids(&prod, &no_prod), -1);
  EXPECT_EQ(compare_session_ids(&no_prod, &prod), -1);
}

}  // namespace
