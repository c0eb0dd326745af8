// Local toolkit operations: filling a parameter value, freeing returned arrays and the
// host's release number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kit.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/host_version.h"

namespace {

// Gives every byte a known pattern, so a test can tell bytes the call wrote from bytes it left
// alone.
TkParamvalue filled(unsigned char byte) {
  TkParamvalue v;
  std::memset(&v, byte, sizeof v);
  return v;
}

TEST(ParamvalueSet, StoresTheKindAndTheValueItSelects) {
  double d = 2.75;
  int32_t i = -9;
  int16_t b = 1;
  const char16_t* text = u"steel";

  TkParamvalue v = filled(0xEE);
  ASSERT_EQ(paramvalue_set(&v, &d, TK_PARAMVALUE_DOUBLE), 0);
  EXPECT_EQ(v.kind, 50);
  EXPECT_EQ(v.value.d_val, 2.75);

  v = filled(0xEE);
  ASSERT_EQ(paramvalue_set(&v, text, TK_PARAMVALUE_STRING), 0);
  EXPECT_EQ(v.kind, 51);
  EXPECT_EQ(std::u16string(v.value.line), u"steel");

  for (paramvalue_type kind : {TK_PARAMVALUE_INTEGER, TK_PARAMVALUE_NOTE_ID}) {
    v = filled(0xEE);
    ASSERT_EQ(paramvalue_set(&v, &i, kind), 0);
    EXPECT_EQ(v.kind, kind);
    EXPECT_EQ(v.value.i_val, -9);
  }

  v = filled(0xEE);
  ASSERT_EQ(paramvalue_set(&v, &b, TK_PARAMVALUE_BOOLEAN), 0);
  EXPECT_EQ(v.kind, 53);
  EXPECT_EQ(v.value.l_val, 1);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&v.value)[2], 0xEE);  // only the int16 written

  // Kind 57 stores the kind alone and needs no data.
  v = filled(0xEE);
  ASSERT_EQ(paramvalue_set(&v, nullptr, TK_PARAMVALUE_VOID), 0);
  EXPECT_EQ(v.kind, 57);
  // The first value byte still holds the fill pattern, so the value was not written.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&v.value)[0], 0xEE);
}

TEST(ParamvalueSet, TextUpToTheLineFitsAndLongerTextIsRefusedUntouched) {
  // The longest text that fits: 83 units plus the terminator take line[0] to line[83]. One unit
  // more, 84, is refused rather than cut short.
  const std::u16string fits(83, u'x');
  TkParamvalue v = filled(0xEE);
  ASSERT_EQ(paramvalue_set(&v, fits.c_str(), TK_PARAMVALUE_STRING), 0);
  EXPECT_EQ(std::u16string(v.value.line), fits);
  EXPECT_EQ(v.value.line[83], u'\0');

  const std::u16string too_long(84, u'y');
  v = filled(0xEE);
  const TkParamvalue before = v;
  EXPECT_EQ(paramvalue_set(&v, too_long.c_str(), TK_PARAMVALUE_STRING), TK_BAD_INPUTS);
  EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
}

TEST(ParamvalueSet, BadKindsNullRecordAndNullDataAreRefused) {
  int32_t i = 1;
  TkParamvalue v = filled(0xEE);
  const TkParamvalue before = v;
  // 55 and 56 lie between accepted kinds and are still refused, so the check cannot be a plain
  // range test.
  for (paramvalue_type kind : {0, 49, 55, 56, 58, -51}) {
    EXPECT_FALSE(paramvalue_type_check(kind)) << kind;
    EXPECT_EQ(paramvalue_set(&v, &i, kind), TK_BAD_INPUTS) << kind;
  }
  for (paramvalue_type kind : {50, 51, 52, 53, 54}) {
    EXPECT_TRUE(paramvalue_type_check(kind)) << kind;
    // These kinds pass the type check, so the refusal here comes from the null data alone.
    EXPECT_EQ(paramvalue_set(&v, nullptr, kind), TK_BAD_INPUTS) << kind;
  }
  EXPECT_TRUE(paramvalue_type_check(57));
  // One comparison covers the refused calls of both loops, as they all got the same record.
  EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
  EXPECT_EQ(paramvalue_set(nullptr, &i, TK_PARAMVALUE_INTEGER), TK_BAD_INPUTS);
}

TEST(TkArrayFree, FreesIntactArraysAndRefusesDamagedOnes) {
  EXPECT_EQ(tk_array_free(nullptr), TK_BAD_INPUTS);

  model_handle* list = nullptr;
  // A null pointer in the variable succeeds with nothing to free; a null address of the variable,
  // as above, is an error.
  EXPECT_EQ(tk_array_free(&list), 0);
  EXPECT_EQ(list, nullptr);

  // Zeroed memory that did not come from xar_alloc. The pointer is set to its middle, so 64 bytes
  // of the buffer lie on each side, and it must keep its value after the refusal.
  alignas(16) unsigned char foreign[128] = {};
  void* damaged = foreign + 64;
  EXPECT_EQ(tk_array_free(&damaged), TK_BAD_INPUTS);
  EXPECT_EQ(damaged, foreign + 64);

  void* array = xar_alloc(3, sizeof(model_handle), 1);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(tk_array_free(&array), 0);
  EXPECT_EQ(array, nullptr);
}

// The version text and the number read from it outlive a single test, so both are cleared before
// and after each one.
class HostRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    host_version_text_set(nullptr);
    host_release_numeric_forget();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(HostRelease, ReadsTheLeadingNumberOfTheVersionText) {
  const struct {
    const char* text;
    TkError status;
    int32_t release;  // kept output on failure: 555
  } cases[] = {
      {"31.0", 0, 31}, {"29", 0, 29},   {"28", TK_GENERAL_ERROR, 555}, {" 30beta", 0, 30},
      {"G-03", TK_GENERAL_ERROR, 555}, {"", TK_GENERAL_ERROR, 555},   {"99999999999", 0, 2147483647},
  };
  // The rows put the minimum at 29, since 28 is refused. A leading blank and trailing text are
  // ignored, and a number too large for int32_t is held at 2147483647.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, a number kept from an earlier row would be used in place of the new text.
    host_release_numeric_forget();
    host_version_text_set(c.text);
    int32_t release = 555;
    EXPECT_EQ(host_release_numeric_get(&release), c.status);
    EXPECT_EQ(release, c.release);
  }
}

TEST_F(HostRelease, TheFirstNumberIsKeptForTheProcessEvenBelowTheMinimum) {
  host_version_text_set("28");
  int32_t release = 0;
  EXPECT_EQ(host_release_numeric_get(&release), TK_GENERAL_ERROR);
  host_version_text_set("31");
  // 28 was kept by the first call, so the new text does not help and release stays 0.
  EXPECT_EQ(host_release_numeric_get(&release), TK_GENERAL_ERROR);
  EXPECT_EQ(release, 0);
}

TEST_F(HostRelease, NothingIsKeptBeforeTheVersionTextIsKnown) {
  int32_t release = 0;
  // A missing text fails without keeping a result, which is why the next call can still read 31.
  EXPECT_EQ(host_release_numeric_get(&release), TK_GENERAL_ERROR);
  host_version_text_set("31.0");
  EXPECT_EQ(host_release_numeric_get(&release), 0);
  EXPECT_EQ(release, 31);
}

}  // namespace
