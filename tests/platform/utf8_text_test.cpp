#include "platform/utf8_text.h"

#include <gtest/gtest.h>

#include "platform/wide_text.h"

namespace {

// The same inputs under the three rule sets in use: strict (paths, labels), each bad byte
// replaced with zero bytes kept (utf8_to_wide), each bad subpart replaced up to the first
// zero byte (request texts).
struct DecodeCase {
  const char* label;
  std::string utf8;
  bool strict_ok;
  std::u16string per_byte;
  std::u16string per_subpart;
};

TEST(Utf8Decoding, RuleSetsDifferOnlyOnBadSequencesAndZeroBytes) {
  const std::u16string fffd(1, u'\uFFFD');
  const DecodeCase cases[] = {
      {"valid text", "\xE9\x9B\xB6\xE4\xBB\xB6 \xF0\x9F\x98\x80", true, u"零件 \U0001F600", u"零件 \U0001F600"},
      {"cut three-byte sequence", "a\xE9\x9B" "x", false, u"a" + fffd + fffd + u"x", u"a" + fffd + u"x"},
      {"cut four-byte sequence at the end", "\xF0\x9F\x98", false, fffd + fffd + fffd, fffd},
      {"overlong form", "\xC0\xAF", false, fffd + fffd, fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd, fffd + fffd + fffd},
      {"zero byte", std::string("ab\0cd", 5), false, std::u16string(u"ab\0cd", 5), u"ab"},
  };
  for (const auto& c : cases) {
    std::u16string out = u"stale";
    EXPECT_EQ(utf8_to_utf16_strict(c.utf8, out), c.strict_ok) << c.label;
    if (!c.strict_ok) {
      EXPECT_TRUE(out.empty()) << c.label;
    }
    EXPECT_EQ(utf8_to_wide(c.utf8), c.per_byte) << c.label;
    EXPECT_TRUE(utf8_to_utf16(c.utf8, out, {Utf8Invalid::replace_each_subpart, Utf8ZeroByte::stop})) << c.label;
    EXPECT_EQ(out, c.per_subpart) << c.label;
  }
}

TEST(Utf8Decoding, ZeroRuleAppliesBeforeWhatFollows) {
  std::u16string out;
  // Stopping at the zero byte never looks at the bad byte behind it.
  EXPECT_TRUE(utf8_to_utf16(std::string("ab\0\xFF", 4), out, {Utf8Invalid::reject, Utf8ZeroByte::stop}));
  EXPECT_EQ(out, u"ab");
  // A zero byte inside a cut sequence ends the sequence and then the text.
  EXPECT_TRUE(utf8_to_utf16(std::string("\xE9\0x", 3), out, {Utf8Invalid::replace_each_subpart, Utf8ZeroByte::stop}));
  EXPECT_EQ(out, std::u16string(1, u'\uFFFD'));
}

TEST(WideToUtf8Bounded, ReadsUpToTerminatorOrBound) {
  const char16_t text[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
  EXPECT_EQ(wide_to_utf8(text, 10), "a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(wide_to_utf8(text, 2), "a\xEF\xBF\xBD");  // the pair cut by the bound is not completed
  EXPECT_EQ(wide_to_utf8(nullptr, 10), "");
  // The view form converts zero units like any other.
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(u"a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
