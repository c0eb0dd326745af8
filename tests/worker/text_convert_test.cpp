/*
 * Checks the conversion between UTF-8 and UTF-16 in both directions. Invalid input never fails a
 * conversion: each bad sequence or lone surrogate becomes U+FFFD and the text around it is kept.
 * The tables cover each direction alone, and a round trip then joins the two.
 */
#include "worker/text_convert.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string wide;
};

TEST(Utf8ToWide, ConvertsAndReplacesEachInvalidSequence) {
  // The number of replacements follows how far a sequence could still have been valid. E9 9B is a
  // good start cut short, so it gives one. In E0 80 AF the second byte is already impossible after
  // E0, so each of the three bytes is replaced by itself.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "part-1.prt", u"part-1.prt"},
      {"chinese", "零件", u"零件"},
      {"supplementary plane as a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"invalid byte 0xFF in place", "a\xFF" "b", u"a\uFFFDb"},
      {"lone continuation byte", "\x80", u"\uFFFD"},
      {"truncated three-byte sequence is one error", "\xE9\x9B" "x", u"\uFFFDx"},
      {"overlong two-byte form", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "ab\xF0\x9F\x98", u"ab\uFFFD"},
      {"stops at the first zero byte", std::string("ab\0cd", 5), u"ab"},
      {"leading zero byte gives empty", std::string("\0x", 2), u""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.label;
}

struct WideCase {
  const char* label;
  std::u16string wide;
  std::string utf8;
};

TEST(WideToUtf8, ConvertsPairsAndReplacesLoneSurrogates) {
  const WideCase cases[] = {
      {"empty", u"", ""},
      {"ascii", u"C:/out/part", "C:/out/part"},
      {"chinese", u"长度", "长度"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::u16string{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", std::u16string{0xDC00}, "\xEF\xBF\xBD"},
      {"high surrogate at the end", std::u16string{u'x', 0xDBFF}, "x\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(wideToUtf8(c.wide.c_str()), c.utf8) << c.label;
}

TEST(WideToUtf8, NullGivesEmptyAndFixedBuffersAreBounded) {
  EXPECT_EQ(wideToUtf8(nullptr), "");
  // A size does not make a null pointer readable, so the null check must come before any unit is
  // read.
  EXPECT_EQ(wideToUtf8(nullptr, 10), "");
  // A buffer without terminator is read only up to its size.
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(wideToUtf8(unterminated, 3), "abc");
  // A pair cut by the end of the buffer is not completed from beyond it.
  const char16_t cut[2] = {u'a', 0xD83D};
  EXPECT_EQ(wideToUtf8(cut, 2), "a\xEF\xBF\xBD");
}

TEST(TextConversion, RoundTripsValidText) {
  const std::string text = "模型 A/b\\c \U0001F600 é";
  EXPECT_EQ(wideToUtf8(utf8ToWide(text).c_str()), text);
}

}  // namespace
