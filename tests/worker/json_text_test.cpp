/*
 * Checks the text helpers used for requests and replies: undoing field escapes, splitting at TABs,
 * escaping for JSON and for the log, and printing doubles. Inputs are compared with the exact
 * bytes wanted, so a changed escape form or digit count fails here. The tests share no state but
 * the global locale, which one test replaces and puts back.
 */
#include "worker/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <tuple>

namespace {

TEST(UnescapeField, UndoesTheFieldEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\\tb", "a\tb"},
      {"l1\\nl2\\r", "l1\nl2\r"},
      {"back\\\\slash", "back\\slash"},
      {"\\q\\u\\\"", "qu\""},     // any other byte stands for itself
      {"ends\\", "ends\\"},       // a final backslash stays
      {"\\\\\\", "\\\\"},         // escaped backslash then a final one
      {"", ""},
      {"零\\件", "零\xE4\xBB\xB6"},  // escape before a multi-byte character keeps its first byte
  };
  // The same into a reused text: what it held before is replaced, not kept in front.
  std::string reused = "left over from a longer field";
  // Both forms must give the same result for a row. The rows reuse one string in order, so the
  // empty result follows a two-character one and leftovers would show.
  for (const auto& [field, want] : cases) {
    EXPECT_EQ(unescapeField(field), want) << field;
    assignUnescapedField(reused, field);
    EXPECT_EQ(reused, want) << field;
  }
}

TEST(SplitFields, EveryTabSeparatesAndEmptyFieldsStay) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("noTab"), V{"noTab"});
  EXPECT_EQ(splitFields("1\tping"), (V{"1", "ping"}));
  EXPECT_EQ(splitFields("1\tm\t"), (V{"1", "m", ""}));
  EXPECT_EQ(splitFields("\t\t"), (V{"", "", ""}));
  EXPECT_EQ(splitFields(" a \t b "), (V{" a ", " b "}));
}

TEST(SplitFields, KeepsAtMostTheFieldsAskedFor) {
  using V = std::vector<std::string_view>;
  const std::tuple<std::string_view, size_t, V> cases[] = {
      {"1\tm\ta\tb\tc", 3, V{"1", "m", "a"}},  // the last kept field ends at its TAB
      {"1\tm\ta", 3, V{"1", "m", "a"}},
      {"1\tm", 3, V{"1", "m"}},
      {"\t\t\t\t", 2, V{"", ""}},
      {"noTab", 1, V{"noTab"}},
      {"a\tb", 1, V{"a"}},
      {"", 4, V{""}},
      {"a\tb", 0, V{}},
  };
  // One vector serves every row and starts with a stale entry, so splitFields has to clear it
  // first. The row that asks for 0 fields must leave it empty.
  std::vector<std::string_view> fields{"stale"};
  for (const auto& [line, most, want] : cases) {
    splitFields(line, most, fields);
    EXPECT_EQ(fields, want) << line << " / " << most;
  }
}

TEST(JsonEscape, FollowsTheEscapeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"q\"", "\\\"q\\\""},
      {"a\\b", "a\\\\b"},
      {std::string("\x00\x01", 2), "\\u0000\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"/ \x7f", "/ \x7f"},
      {"读取参数失败：长度", "读取参数失败：长度"},
      {"\xff\xfe", "\xff\xfe"},  // no UTF-8 validation
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(jsonEscape(text), want);
  EXPECT_EQ(jsonQuote("a\tb"), "\"a\\tb\"");
  EXPECT_EQ(jsonQuote(""), "\"\"");
}

TEST(LogSafe, EscapesControlBytesOnly) {
  EXPECT_EQ(logSafe("x\ny\r\x7f"), "x\\u000ay\\u000d\\u007f");
  EXPECT_EQ(logSafe("未知方法：a\\b \"c\""), "未知方法：a\\b \"c\"");
}

TEST(JsonDouble, GeneralNotationWithFifteenDigits) {
  // With 15 significant digits, general notation turns to an exponent once the decimal exponent
  // reaches 15 or falls below -4: 1e14 is written out but 1e15 is not, and 1e-4 gives 0.0001 but
  // 1e-5 gives 1e-05.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.333333333333333"},
      {3.0, "3"},
      {12.5, "12.5"},
      {-2.25, "-2.25"},
      {1e20, "1e+20"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {1e15, "1e+15"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},
      {0.0, "0"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(jsonDouble(d), want) << want;
}

TEST(JsonDouble, NonFiniteIsNullAndTheGlobalLocaleDoesNotMatter) {
  EXPECT_EQ(jsonDouble(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(jsonDouble(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(jsonDouble(-std::numeric_limits<double>::infinity()), "null");
  // A global locale with a decimal comma and digit grouping must not reach the reply.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet, so nothing deletes it here. The global locale belongs to the
  // whole process, so the old one must be restored or later tests would format with a comma.
  const std::locale old = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  EXPECT_EQ(jsonDouble(1234.5), "1234.5");
  std::locale::global(old);
}

}  // namespace
