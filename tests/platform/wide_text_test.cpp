/*
 * Checks bounded copying and measuring of UTF-16 text. A table drives the copy through a prefilled
 * buffer, so the returned count, the text, the terminator and the untouched unit behind the field
 * are each compared. Separate tests cover null sources, a zero size and text without a terminator.
 */
#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CopyCase {
  const char* what;
  std::u16string src;
  size_t n;
  std::u16string expected;
};

TEST(WideCopyBounded, CutsTerminatesAndKeepsSurrogatePairsWhole) {
  const std::u16string pair = u"\xD83D\xDE00";  // one character outside the BMP
  // n includes the terminator: with n = 8, seven units fit. After "abcdef" the pair would need
  // units 6 and 7, but 7 is the terminator's, so six units are copied.
  const CopyCase cases[] = {
      {"fits", u"abc", 8, u"abc"},
      {"exactly n-1 units", u"abcdefg", 8, u"abcdefg"},
      {"cut at n-1", u"abcdefghij", 8, u"abcdefg"},
      {"n == 1 gives an empty text", u"abc", 1, u""},
      {"pair straddling the cut is dropped whole", u"abcdef" + pair + u"x", 8, u"abcdef"},
      {"pair ending exactly at n-1 is kept", u"abcde" + pair + u"x", 8, u"abcde" + pair},
      {"pair fitting with room to spare", u"a" + pair, 8, u"a" + pair},
      {"lone high surrogate before the terminator is copied as it is", u"ab\xD83D", 8, u"ab\xD83D"},
      {"text of only a pair into a two-unit buffer", pair, 2, u""},
  };
  for (const auto& c : cases) {
    char16_t dst[16];
    // The filler is nonzero, so the zero expected at n - 1 must come from the copy, even for short
    // texts.
    for (auto& u : dst) u = u'#';
    size_t copied = wide_copy_bounded(dst, c.src.c_str(), c.n);
    EXPECT_EQ(copied, c.expected.size()) << c.what;
    EXPECT_EQ(std::u16string(dst), c.expected) << c.what;
    EXPECT_EQ(dst[c.n - 1], u'\0') << c.what << ": last unit of the field";
    EXPECT_EQ(dst[c.n], u'#') << c.what << ": wrote past n units";
  }
}

TEST(WideCopyBounded, NullSourceGivesEmptyTextAndZeroSizeWritesNothing) {
  char16_t dst[4] = {u'x', u'y', u'z', u'\0'};
  EXPECT_EQ(wide_copy_bounded(dst, nullptr, 4), 0u);
  EXPECT_EQ(dst[0], u'\0');
  // A nonzero unit here would reveal a terminator written despite the zero size.
  dst[0] = u'q';
  EXPECT_EQ(wide_copy_bounded(dst, u"abc", 0), 0u);
  EXPECT_EQ(dst[0], u'q');
}

TEST(WideLengthBounded, StopsAtTerminatorOrBound) {
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(wide_length_bounded(unterminated, 3), 3u);  // never reads past the bound
  EXPECT_EQ(wide_length_bounded(u"ab", 10), 2u);
  EXPECT_EQ(wide_length_bounded(u"", 10), 0u);
  EXPECT_EQ(wide_length_bounded(nullptr, 10), 0u);
}

}  // namespace
