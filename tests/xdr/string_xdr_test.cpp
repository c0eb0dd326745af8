// The text and array forms, against byte fixtures written from the wire layout.
#include "toolkit/xdr/string_xdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kit.h"
#include "xdr_test_support.h"

namespace {

// Builds a text of one repeated unit, for the cases where only the length matters.
std::u16string units(size_t n, char16_t unit) { return std::u16string(n, unit); }

// ---- counted wide text ----------------------------------------------------------------

TEST(WideText, TwoLettersTravelAsCountThreeAndPaddedUnits) {
  // The count is big-endian and includes the terminator, so "AB" gives 3. Units go low byte first,
  // and their 6 bytes are padded to 8 to keep the stream on a four-byte boundary.
  const Bytes wire = {0, 0, 0, 3, 0x41, 0, 0x42, 0, 0, 0, 0, 0};
  char16_t text[32] = u"AB";
  auto sent = encode_with([&](XDR* x) { return xdr_wchar_str_new(x, text, 32); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, wire);

  char16_t received[32] = {};
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_wchar_str_new(x, received, 32); }));
  EXPECT_EQ(std::u16string(received), u"AB");
}

TEST(WideText, FirstUnitFFFFAndNullTravelAsCountZero) {
  // 0xFFFF in the first unit means "no text", so the 'A' behind it must not be sent. A null
  // pointer gives the same four zero bytes, and a receiver cannot tell the two apart.
  char16_t marked[4] = {0xFFFF, u'A', 0, 0};
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_wchar_str_new(x, marked, 4); }), be32(0));
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_wchar_str_new(x, nullptr, 4); }), be32(0));

  // Count 0 leaves the receiving field as it was.
  char16_t field[4] = {u'z', 0, 0, 0};
  ASSERT_TRUE(decode_all(be32(0), [&](XDR* x) { return xdr_wchar_str_new(x, field, 4); }));
  EXPECT_EQ(field[0], u'z');
}

TEST(WideText, DecodeChecksTheCountAgainstTheFieldCapacity) {
  struct Case {
    const char* what;
    Bytes wire;
    bool accepted;
  };
  // The terminator takes a unit of the field: 179 letters need all 180 units, and one more letter
  // is refused rather than cut. The count is signed, so 0xFFFFFFFF arrives as -1 and is refused
  // too.
  const Case cases[] = {
      {"179 units fill a 180-unit field", wide_wire(units(179, u'n')), true},
      {"180 units do not fit with the terminator", wide_wire(units(180, u'n')), false},
      {"200 units", wide_wire(units(200, u'n')), false},
      {"negative count", be32(0xFFFFFFFF), false},
      {"huge count", be32(0x7FFFFFFF), false},
      {"stream ends inside the units", Bytes{0, 0, 0, 3, 0x41, 0}, false},
  };
  for (const Case& c : cases) {
    char16_t field[180];
    std::fill(std::begin(field), std::end(field), u'#');
    bool ok = decode_prefix(c.wire, [&](XDR* x) { return xdr_wchar_str_new(x, field, 180); });
    EXPECT_EQ(ok, c.accepted) << c.what;
  }
}

TEST(WideText, DecodedTextIsTerminatedInsideTheField) {
  // Count equal to the capacity and no terminator among the units: the last unit is cut.
  const Bytes wire = {0, 0, 0, 4, 'a', 0, 'b', 0, 'c', 0, 'd', 0};
  // All four units arrive and fill the field, then the terminator replaces 'd'. The decode still
  // succeeds, with the last letter lost.
  char16_t field[4];
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_wchar_str_new(x, field, 4); }));
  EXPECT_EQ(std::u16string(field), u"abc");

  // A shorter count without terminator ends right after the units.
  const Bytes short_wire = {0, 0, 0, 2, 'a', 0, 'b', 0};
  char16_t wide_field[8];
  // The '#' fill leaves no zero behind the text, so the terminator after "ab" can only come from
  // the decoder.
  std::fill(std::begin(wide_field), std::end(wide_field), u'#');
  ASSERT_TRUE(decode_all(short_wire, [&](XDR* x) { return xdr_wchar_str_new(x, wide_field, 8); }));
  EXPECT_EQ(std::u16string(wide_field), u"ab");
}

TEST(WideText, EncodeRefusesAFieldWithoutTerminator) {
  // No zero lies within the three units given as capacity, so the encoder has to fail instead of
  // looking for the end beyond the array.
  char16_t field[3] = {u'a', u'b', u'c'};
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_wchar_str_new(x, field, 3); }));
}

TEST(WideText, FixedBufferSendsAtMostNMinusOneUnits) {
  // A 32-unit buffer filled with a longer text: 31 units and the terminator go out.
  char16_t name[32];
  // Every unit is a letter, which the plain form above would refuse. The fixed form cuts the text
  // on the wire instead.
  std::fill(std::begin(name), std::end(name), u'x');
  // Count 32 is 31 letters plus the terminator. That makes 64 bytes of units, already a multiple
  // of four, so no padding follows.
  Bytes wire = be32(32);
  for (int i = 0; i < 31; ++i) wire.insert(wire.end(), {'x', 0});
  wire.insert(wire.end(), {0, 0});
  auto sent = encode_with([&](XDR* x) { return xdr_wchar_fixed(x, name, 32); });
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, wire);
  EXPECT_EQ(name[31], u'x') << "the caller's buffer is not touched";

  char16_t back[32] = {};
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_wchar_fixed(x, back, 32); }));
  EXPECT_EQ(std::u16string(back), units(31, u'x'));

  // The array is all zeros, an empty text that would otherwise be sendable, so the refusal can
  // only come from the capacity of 261.
  char16_t big[261] = {};
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_wchar_fixed(x, big, 261); })) << "n above 260";
}

// ---- allocated wide text ------------------------------------------------------------

TEST(AllocatedWideText, RoundTripNullAndBounds) {
  // One pointer serves every accepted case. Each free sets it back to null, so the next decode
  // starts without an old allocation.
  char16_t* text = nullptr;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_wide_string_alloc(x, &text); }), be32(0));
  ASSERT_TRUE(decode_all(be32(0), [&](XDR* x) { return xdr_wide_string_alloc(x, &text); }));
  EXPECT_EQ(text, nullptr);

  const Bytes ab = {0, 0, 0, 3, 0x41, 0, 0x42, 0, 0, 0, 0, 0};
  ASSERT_TRUE(decode_all(ab, [&](XDR* x) { return xdr_wide_string_alloc(x, &text); }));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"AB");
  // Encoding the decoded text must count the terminator again, 2 letters + 1 = 3, or the bytes
  // would differ from the fixture.
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_wide_string_alloc(x, &text); }), ab);
  free_with([&](XDR* x) { return xdr_wide_string_alloc(x, &text); });
  EXPECT_EQ(text, nullptr);

  // Units without terminator still give a terminated text.
  ASSERT_TRUE(decode_all(Bytes{0, 0, 0, 1, 'q', 0, 0, 0}, [&](XDR* x) { return xdr_wide_string_alloc(x, &text); }));
  // Count 1 covers 'q' alone and the two zero bytes after it are padding. The decoder therefore
  // needs room for one unit more than the count.
  EXPECT_EQ(std::u16string(text), u"q");
  free_with([&](XDR* x) { return xdr_wide_string_alloc(x, &text); });

  // Stays null through all three refusals: -2, one unit above the cap, and the largest signed
  // count. A count that is refused must leave the caller nothing to free.
  char16_t* refused = nullptr;
  EXPECT_FALSE(decode_prefix(be32(0xFFFFFFFE), [&](XDR* x) { return xdr_wide_string_alloc(x, &refused); }));
  EXPECT_FALSE(decode_prefix(be32(kXdrWideTextCapUnits + 1),
                             [&](XDR* x) { return xdr_wide_string_alloc(x, &refused); }));
  EXPECT_FALSE(decode_prefix(be32(0x7FFFFFFF), [&](XDR* x) { return xdr_wide_string_alloc(x, &refused); }));
  EXPECT_EQ(refused, nullptr);
}

// ---- texts at their cap --------------------------------------------------------------

// A decoded text must be one its form can send again: a count at the cap whose bytes or
// units hold no terminator would give a text one longer than the cap, which the encoder
// refuses. With its terminator as the last byte or unit the same count is taken and the
// text goes back out as it came.
TEST(TextCaps, DecodedTextsFitTheCapTheyAreSentUnder) {
  // The narrow count may exceed its cap by one, because that cap covers the characters and the
  // count also covers the terminator. The wide cap below already includes the terminator.
  Bytes narrow = be32(kXdrTextCapBytes + 1);
  narrow.resize(narrow.size() + kXdrTextCapBytes + 1, 'n');
  // Rounds the whole stream up to a multiple of four. The count itself takes four bytes, so this
  // pads the text exactly as the wire needs.
  narrow.resize((narrow.size() + 3) / 4 * 4, 0);
  Bytes wide = be32(kXdrWideTextCapUnits);
  for (uint32_t i = 0; i < kXdrWideTextCapUnits; ++i) wide.insert(wide.end(), {'w', 0});

  char* text = nullptr;
  EXPECT_FALSE(decode_all(narrow, [&](XDR* x) { return xdr_char_str(x, &text); }));
  // The decode failed only after the count had been accepted, so memory may already hang on the
  // pointer. The free pass releases it and makes the pointer usable again.
  free_with([&](XDR* x) { return xdr_char_str(x, &text); });
  char16_t* wide_text = nullptr;
  EXPECT_FALSE(decode_all(wide, [&](XDR* x) { return xdr_wide_string_alloc(x, &wide_text); }));
  free_with([&](XDR* x) { return xdr_wide_string_alloc(x, &wide_text); });

  // The count fills bytes 0 to 3 and the text starts at 4, so this index is the last counted byte.
  // Only that byte changes between the refused and the accepted stream.
  narrow[4 + kXdrTextCapBytes] = 0;
  ASSERT_TRUE(decode_all(narrow, [&](XDR* x) { return xdr_char_str(x, &text); }));
  EXPECT_EQ(strlen(text), kXdrTextCapBytes);
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_char_str(x, &text); }), narrow);
  free_with([&](XDR* x) { return xdr_char_str(x, &text); });

  // The last unit is 'w', 0 with the low byte first. Clearing the byte before the final one turns
  // the whole unit into a terminator.
  wide[wide.size() - 2] = 0;
  ASSERT_TRUE(decode_all(wide, [&](XDR* x) { return xdr_wide_string_alloc(x, &wide_text); }));
  // One letter fewer than the cap, since the last of the counted units is now the terminator.
  EXPECT_EQ(std::u16string(wide_text).size(), kXdrWideTextCapUnits - 1);
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_wide_string_alloc(x, &wide_text); }), wide);
  free_with([&](XDR* x) { return xdr_wide_string_alloc(x, &wide_text); });
}

// ---- narrow texts ---------------------------------------------------------------------

TEST(NarrowText, NullAllocatedTextTravelsAsZeroAndDecodesToNull) {
  char* text = nullptr;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_char_str(x, &text); }), be32(0));
  // Any count below 1 (0, or -1 as some hosts send for "no text") clears whatever was
  // there and allocates nothing.
  for (uint32_t count : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    // An address that is not null and must never be followed or freed. If the decoder left the
    // pointer alone, the null check would fail.
    char* decoded = reinterpret_cast<char*>(0x1);
    ASSERT_TRUE(decode_all(be32(count), [&](XDR* x) { return xdr_char_str(x, &decoded); })) << count;
    EXPECT_EQ(decoded, nullptr) << count;
  }
}

TEST(NarrowText, AllocatedTextKeepsItsTerminatorAndIsBounded) {
  // Count 3 takes in 'h', 'i' and the terminator; the fourth byte is padding.
  const Bytes hi = {0, 0, 0, 3, 'h', 'i', 0, 0};
  char* text = nullptr;
  ASSERT_TRUE(decode_all(hi, [&](XDR* x) { return xdr_char_str(x, &text); }));
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_char_str(x, &text); }), hi);
  free_with([&](XDR* x) { return xdr_char_str(x, &text); });
  EXPECT_EQ(text, nullptr);

  // Bytes without the terminator still end inside the allocation.
  ASSERT_TRUE(decode_all(Bytes{0, 0, 0, 2, 'h', 'i', 0, 0}, [&](XDR* x) { return xdr_char_str(x, &text); }));
  // Here the count is 2, so both zeros on the wire are padding and the terminator has to be added
  // by the decoder.
  EXPECT_STREQ(text, "hi");
  free_with([&](XDR* x) { return xdr_char_str(x, &text); });

  char* refused = nullptr;
  // The first count out of range: cap + 1 is still taken when its last byte is a terminator.
  EXPECT_FALSE(decode_prefix(be32(kXdrTextCapBytes + 2), [&](XDR* x) { return xdr_char_str(x, &refused); }));
  EXPECT_EQ(refused, nullptr);
}

TEST(NarrowText, BoundedStringRefusesALengthAboveItsMaximum) {
  char* text = nullptr;
  // This form counts characters without the terminator, so ten digits give 10 and two padding
  // bytes, where xdr_char_str would give 11. The decoded text is terminated all the same.
  ASSERT_TRUE(decode_all(cat({be32(10), Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 0, 0}}),
                         [&](XDR* x) { return xdr_bounded_string(x, &text, 10); }));
  EXPECT_STREQ(text, "1234567890");
  free_with([&](XDR* x) { return xdr_bounded_string(x, &text, 10); });

  const Bytes eleven = cat({be32(11), Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', 0}});
  EXPECT_FALSE(decode_all(eleven, [&](XDR* x) { return xdr_bounded_string(x, &text, 10); }));
  EXPECT_EQ(text, nullptr);
  // The maximum holds in both directions: eleven characters are refused on sending too, not
  // shortened to ten.
  char long_text[] = "12345678901";
  char* sending = long_text;
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_bounded_string(x, &sending, 10); }));
}

TEST(NarrowText, TextWithoutAMaximumIsStillCapped) {
  // The form carries no maximum of its own: the generous cap bounds it before allocating.
  Bytes at_cap = be32(kXdrTextCapBytes);
  // No terminator and no padding are added. The length leaves the terminator out, and the fixture
  // relies on the cap being a multiple of four.
  at_cap.resize(at_cap.size() + kXdrTextCapBytes, 't');
  char* text = nullptr;
  ASSERT_TRUE(decode_all(at_cap, [&](XDR* x) { return xdr_unbounded_string(x, &text); }));
  EXPECT_EQ(strlen(text), kXdrTextCapBytes);
  free_with([&](XDR* x) { return xdr_unbounded_string(x, &text); });
  EXPECT_EQ(text, nullptr);

  // Only the length is on the wire, and the pointer stays null after each refusal. Lengths are
  // unsigned here, so 0xFFFFFFFF is a huge length and not the "no text" that xdr_char_str reads.
  for (uint32_t length : {kXdrTextCapBytes + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(decode_prefix(be32(length), [&](XDR* x) { return xdr_unbounded_string(x, &text); })) << length;
    EXPECT_EQ(text, nullptr);
  }
}

TEST(NarrowText, FixedBufferBoundsAndTerminates) {
  char id[8] = "abc";
  // Only the used part of the eight-byte buffer travels: three letters and the terminator, count
  // 4.
  const Bytes wire = {0, 0, 0, 4, 'a', 'b', 'c', 0};
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_fixed_char_buffer(x, id, 8); }), wire);

  char back[8];
  // Removes old zeros from the buffer, so the end of "abc" must have been written by the decode.
  std::memset(back, '#', sizeof back);
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_fixed_char_buffer(x, back, 8); }));
  EXPECT_STREQ(back, "abc");

  // A count equal to the capacity without terminator is cut inside the buffer.
  ASSERT_TRUE(decode_all(Bytes{0, 0, 0, 4, 'w', 'x', 'y', 'z'}, [&](XDR* x) { return xdr_fixed_char_buffer(x, back, 4); }));
  EXPECT_STREQ(back, "wxy");
  // A count equal to the capacity loses its last byte, but one above it is an error: 5 into 4 is
  // refused, not cut.
  EXPECT_FALSE(decode_prefix(Bytes{0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0},
                             [&](XDR* x) { return xdr_fixed_char_buffer(x, back, 4); }));
}

// ---- arrays ---------------------------------------------------------------------------

bool_t code_int(XDR* x, void* element) { return xdr_int(x, static_cast<int*>(element)); }

// Plays the hook that reports the peer's version. While it is bound, a count of 0 decodes to an
// array without elements instead of null.
int32_t version_above_threshold(XDR*, void*) { return 442025102; }

TEST(ToolkitArray, NullArrayAndOversizedCountTravelAsMinusOne) {
  // A missing array is sent as -1, which keeps it distinct from an empty one with count 0.
  void* none = nullptr;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_ost_array(x, &none, 4, code_int, -1); }), be32(0xFFFFFFFF));

  void* two = xar_alloc(2, 4, 1);
  static_cast<int32_t*>(two)[0] = 7;
  static_cast<int32_t*>(two)[1] = -1;
  // A count above the 125000 limit still encodes successfully, as a missing array. This must be
  // decided before the count is compared with the array's two elements, because count 3 below is
  // an error.
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_ost_array(x, &two, 4, code_int, 125001); }), be32(0xFFFFFFFF));
  // Passing -1 takes the count from the array itself, here 2. The second element has the same
  // bytes as a missing array's count, but it stands in an element's place.
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_ost_array(x, &two, 4, code_int, -1); }),
            cat({be32(2), be32(7), be32(0xFFFFFFFF)}));
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_ost_array(x, &two, 4, code_int, 3); }))
      << "a count beyond the array's own elements is refused";
  xar_free(two);
}

TEST(ToolkitArray, DecodeBoundsTheCountBeforeAllocating) {
  struct Case {
    const char* what;
    Bytes wire;
    bool accepted;
    int32_t count;  // -1: no array
  };
  // -1 is the one negative count with a meaning; -2 is refused. In the last case the count is fine
  // but the elements run out, so the array may exist when the decode fails.
  const Case cases[] = {
      {"missing array", be32(0xFFFFFFFF), true, -1},
      {"two elements", cat({be32(2), be32(5), be32(6)}), true, 2},
      {"above the element limit", be32(125001), false, -1},
      {"huge", be32(0x7FFFFFFF), false, -1},
      {"below -1", be32(0xFFFFFFFE), false, -1},
      {"fewer elements than counted", cat({be32(3), be32(5)}), false, 3},
  };
  for (const Case& c : cases) {
    void* array = nullptr;
    bool ok = decode_all(c.wire, [&](XDR* x) { return xdr_ost_array(x, &array, 4, code_int, -1); });
    EXPECT_EQ(ok, c.accepted) << c.what;
    if (ok) {
      EXPECT_EQ(xar_count_or_minus_one(array), c.count) << c.what;
    }
    // Runs after refused decodes as well, since a failure among the elements can leave an array
    // behind. It must also cope with a null array.
    free_with([&](XDR* x) { return xdr_ost_array(x, &array, 4, code_int, -1); });
    EXPECT_EQ(array, nullptr);
  }
}

TEST(ToolkitArray, EmptyArrayExistsOnlyWhenThePeerVersionSaysSo) {
  void* array = nullptr;
  ASSERT_TRUE(decode_all(be32(0), [&](XDR* x) { return xdr_ost_array(x, &array, 4, code_int, -1); }));
  EXPECT_EQ(array, nullptr) << "no version bound";

  bind_get_cur_frnpgm_version(&version_above_threshold, 1);
  ASSERT_TRUE(decode_all(be32(0), [&](XDR* x) { return xdr_ost_array(x, &array, 4, code_int, -1); }));
  // Unbound before the pointer is checked, so a failed check cannot leave the version hook set for
  // later tests.
  bind_get_cur_frnpgm_version(nullptr, 1);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(xar_count_or_minus_one(array), 0);
  xar_free(array);
}

TEST(CountedArray, NullArrayWithCountIsSentEmptyAndDecodeIsBounded) {
  void* array = nullptr;
  // The count claims two elements without an array. Encoding sends 0 and also writes 0 back to
  // this variable.
  uint32_t count = 2;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_array_ost(x, &array, &count, 4, code_int); }), be32(0));
  EXPECT_EQ(count, 0u);

  ASSERT_TRUE(decode_all(cat({be32(2), be32(9), be32(8)}),
                         [&](XDR* x) { return xdr_array_ost(x, &array, &count, 4, code_int); }));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(static_cast<int32_t*>(array)[1], 8);
  free_with([&](XDR* x) { return xdr_array_ost(x, &array, &count, 4, code_int); });
  EXPECT_EQ(array, nullptr);

  EXPECT_FALSE(decode_prefix(be32(125001), [&](XDR* x) { return xdr_array_ost(x, &array, &count, 4, code_int); }));
  // This form has no "missing array" count: 0xFFFFFFFF, accepted by xdr_ost_array as -1, is just
  // too large here.
  EXPECT_FALSE(decode_prefix(be32(0xFFFFFFFF), [&](XDR* x) { return xdr_array_ost(x, &array, &count, 4, code_int); }));
  EXPECT_EQ(array, nullptr);
}

// ---- hooks ----------------------------------------------------------------------------

int32_t answer_one() { return 1; }
// Differs from answer_one so that the returned number shows which binding is in force.
int32_t answer_two() { return 2; }

TEST(Hooks, BindingKeepsTheFirstUnlessForced) {
  // A forced null clears the hook, and the getter then answers 0. Without this, an earlier binding
  // would win over the unforced ones below.
  bind_get_cur_frnpgm_transcode(nullptr, 1);
  EXPECT_EQ(get_cur_frnpgm_transcode(), 0);
  bind_get_cur_frnpgm_transcode(&answer_one, 0);
  bind_get_cur_frnpgm_transcode(&answer_two, 0);
  EXPECT_EQ(get_cur_frnpgm_transcode(), 1);
  bind_get_cur_frnpgm_transcode(&answer_two, 1);
  EXPECT_EQ(get_cur_frnpgm_transcode(), 2);
  bind_get_cur_frnpgm_transcode(nullptr, 1);
}

TEST(Hooks, BindingOffTheMainThreadIsReportedAndStillMade) {
  std::string reported;
  {
    StdoutCapture capture(2);
    // The join comes before the text is read, so the message is complete and the new binding is
    // visible to this thread.
    std::thread([] { bind_get_cur_frnpgm_transcode(&answer_two, 1); }).join();
    reported = capture.text();
  }
  EXPECT_NE(reported.find("Line 192: Assertion thrThread_IsMainThread() failed."), std::string::npos) << reported;
  // The failed assertion only reports: the thread's binding is in force, and has to be cleared for
  // later tests.
  EXPECT_EQ(get_cur_frnpgm_transcode(), 2);
  bind_get_cur_frnpgm_transcode(nullptr, 1);
}

}  // namespace
