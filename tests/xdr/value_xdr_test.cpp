// The toolkit value types on the wire, against byte fixtures written from the layout.
#include "toolkit/xdr/value_xdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/run_mode.h"
#include "toolkit/xdr/word_size.h"
#include "xdr_test_support.h"

namespace {

// Turns a number into a handle. The tests compare such handles by value and never follow them.
model_handle handle_of(uintptr_t value) { return reinterpret_cast<model_handle>(value); }

// The word size decides how handles and slots are laid out and is shared by the whole process.
// Each test starts in 64-bit mode, and TearDown resets both word size and run mode so that a test
// changing them does not affect the next.
class ValueXdr : public ::testing::Test {
 protected:
  void SetUp() override { set_wordsize_mode(kWordsizeMode64); }
  void TearDown() override {
    set_wordsize_mode(0);
    set_run_mode(0);
  }
};

TEST_F(ValueXdr, HandleIsItsEightByteMemoryImage) {
  model_handle one = handle_of(1);
  // The low byte comes first, as it lies in memory, unlike the big-endian integers elsewhere on
  // the wire.
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_handle64(x, &one); }), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

  const Bytes wire = {8, 7, 6, 5, 4, 3, 2, 1};
  model_handle back = nullptr;
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_handle64(x, &back); }));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(back), 0x0102030405060708u);
  EXPECT_FALSE(decode_all(Bytes{1, 2, 3, 4}, [&](XDR* x) { return xdr_handle64(x, &back); })) << "short stream";
}

TEST_F(ValueXdr, ThirtyTwoBitHostGetsFourByteKeys) {
  set_wordsize_mode(kWordsizeMode32);
  // 0x1234 fits in four bytes, so the key is the value itself, sent as a big-endian integer.
  model_handle small = handle_of(0x1234);
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_handle64(x, &small); }), (Bytes{0, 0, 0x12, 0x34}));
  model_handle back = nullptr;
  ASSERT_TRUE(decode_all(Bytes{0, 0, 0x12, 0x34}, [&](XDR* x) { return xdr_handle64(x, &back); }));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(back), 0x1234u);

  uint64_t slot = 0xFFFFFFFFull;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_int_in_long(x, &slot); }), be32(0xFFFFFFFF));
  // The upper half starts with a pattern, so the decode must clear it. Sign extension would set it
  // to ones instead.
  slot = 0xAAAAAAAA00000000ull;
  ASSERT_TRUE(decode_all(be32(0xFFFFFFFF), [&](XDR* x) { return xdr_int_in_long(x, &slot); }));
  EXPECT_EQ(slot, 0xFFFFFFFFull) << "zero-extended";
}

TEST_F(ValueXdr, ThirtyTwoBitHostLargeHandlesTravelAsStoredKeys) {
  set_wordsize_mode(kWordsizeMode32);
  // 2^32 is the smallest value that does not fit in a four-byte key.
  model_handle large = handle_of(uintptr_t{1} << 32);
  auto sent = encode_with([&](XDR* x) { return xdr_handle64(x, &large); });
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 4u);
  // The key travels most significant byte first, so it is put together in that order before its
  // bits are tested.
  const uint32_t key = (uint32_t{(*sent)[0]} << 24) | (uint32_t{(*sent)[1]} << 16) | (uint32_t{(*sent)[2]} << 8) |
                       (*sent)[3];
  EXPECT_EQ(key & 0x66600001u, 0x66600001u) << "a key, not the value";
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_handle64(x, &large); }), sent) << "the same value keeps its key";

  model_handle back = nullptr;
  ASSERT_TRUE(decode_all(*sent, [&](XDR* x) { return xdr_handle64(x, &back); }));
  EXPECT_EQ(back, large);
  EXPECT_FALSE(decode_all(be32(key + 2), [&](XDR* x) { return xdr_handle64(x, &back); }))
      << "a key never given out";
}

TEST_F(ValueXdr, SlotIsEightBytesForA64BitHost) {
  // The same value as in the 32-bit test now takes eight bytes, low byte first, with the upper
  // half sent as zeros.
  uint64_t slot = 0xFFFFFFFFull;
  EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_int_in_long(x, &slot); }),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// Each fixture decodes to the expected record and encodes back to the same bytes.
TEST_F(ValueXdr, ParamvalueKinds) {
  struct Case {
    const char* what;
    Bytes wire;
    void (*check)(const TkParamvalue&);
  };
  const Case cases[] = {
      {"50 double", cat({be32(50), Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}),
       [](const TkParamvalue& v) { EXPECT_EQ(v.value.d_val, 1.5); }},
      {"51 text", cat({be32(51), Bytes{0, 0, 0, 3, 0x41, 0, 0x42, 0, 0, 0, 0, 0}}),
       [](const TkParamvalue& v) { EXPECT_EQ(std::u16string(v.value.line), u"AB"); }},
      {"52 integer", cat({be32(52), be32(0xFFFFFFF9)}), [](const TkParamvalue& v) { EXPECT_EQ(v.value.i_val, -7); }},
      {"53 boolean as a full int", cat({be32(53), be32(1)}),
       [](const TkParamvalue& v) { EXPECT_EQ(v.value.l_val, 1); }},
      {"54 second integer kind", cat({be32(54), be32(12)}),
       [](const TkParamvalue& v) { EXPECT_EQ(v.value.i_val, 12); }},
      {"57 kind alone", be32(57), [](const TkParamvalue& v) { EXPECT_EQ(v.value.i_val, 0); }},
  };
  for (const Case& c : cases) {
    // Starts zeroed, which the kind 57 case needs: nothing follows that kind on the wire, so i_val
    // keeps its 0.
    TkParamvalue value{};
    ASSERT_TRUE(decode_all(c.wire, [&](XDR* x) { return xdr_TkParamvalue(x, &value); })) << c.what;
    c.check(value);
    EXPECT_EQ(encode_with([&](XDR* x) { return xdr_TkParamvalue(x, &value); }), c.wire) << c.what;
  }
}

TEST_F(ValueXdr, UnknownParamvalueKindIsNotedOnStandardOutput) {
  TkParamvalue value{};
  // An unknown kind is not an error: the encode succeeds and just prints a note.
  value.kind = 57;
  std::string printed;
  {
    StdoutCapture capture;
    ASSERT_TRUE(encode_with([&](XDR* x) { return xdr_TkParamvalue(x, &value); }));
    printed = capture.text();
  }
  EXPECT_EQ(printed, "xdr_TkParamvalue: Unknown entity type 57\n");
}

TEST_F(ValueXdr, ParamvalueTextAboveItsLineFails) {
  Bytes wire = cat({be32(51), be32(85)});
  // 85 units take 170 bytes, padded to 172. The stream is complete, so the failure comes from the
  // count and not from missing bytes.
  wire.resize(wire.size() + 172, 'a');
  TkParamvalue value{};
  EXPECT_FALSE(decode_all(wire, [&](XDR* x) { return xdr_TkParamvalue(x, &value); }));
}

TEST_F(ValueXdr, ParameterRefWithItemOwner) {
  const Bytes wire = cat({be32(3),                                            // type
                          Bytes{0, 0, 0, 3, 0x41, 0, 0x42, 0, 0, 0, 0, 0},   // name "AB"
                          be32(1),                                            // owner kind: item
                          be32(2), be32(40),                                  // item type, id
                          Bytes{0x10, 0x20, 0, 0, 0, 0, 0, 0}});              // item owner handle
  parameter_ref param{};
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_parameter_ref(x, &param); }));
  EXPECT_EQ(param.type, 3);
  EXPECT_EQ(std::u16string(param.name), u"AB");
  EXPECT_EQ(param.owner.kind, 1);
  EXPECT_EQ(param.owner.who.item.id, 40);
  // The wire bytes 0x10, 0x20 are read low byte first, giving 0x2010.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(param.owner.who.item.owner), 0x2010u);
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_parameter_ref(x, &param); }), wire);
}

TEST_F(ValueXdr, UnknownOwnerKindEndsTheOwnerAndIsNotedOnlyWithARunMode) {
  TkParamowner owner{};
  owner.kind = 7;
  std::string quiet, noted;
  {
    StdoutCapture capture;
    // Nothing follows the kind, since an unknown kind has no body. Run mode is 0 here, so no note
    // is printed.
    EXPECT_EQ(*encode_with([&](XDR* x) { return xdr_TkParamowner(x, &owner); }), be32(7));
    quiet = capture.text();
  }
  // With a run mode set, the same kind still succeeds but leaves a note.
  set_run_mode(1);
  {
    StdoutCapture capture;
    EXPECT_TRUE(decode_all(be32(7), [&](XDR* x) { return xdr_TkParamowner(x, &owner); }));
    noted = capture.text();
  }
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(noted, "Unknown type 7 in xdr_TkParamowner\n");
}

// Gives the item coder the void pointer signature that xdr_presence_pointer calls.
bool_t code_item(XDR* x, void* item) { return xdr_model_item(x, static_cast<model_item*>(item)); }

TEST_F(ValueXdr, PresenceMarkedPointer) {
  // Keeps the pointer beside the storage it may point to, so a decoded item needs no allocation.
  struct Holder {
    model_item* owner;
    model_item room;
  };
  Holder none{};
  // A null pointer is eight zero bytes, and no item follows.
  EXPECT_EQ(*encode_with([&](XDR* x) {
              return xdr_presence_pointer(x, reinterpret_cast<void**>(&none.owner), &none.room, code_item);
            }),
            Bytes(8, 0));

  // The first eight bytes only need to be nonzero to announce an item: type 2, id 5 and owner
  // handle 3 follow.
  const Bytes present = cat({Bytes{0x08, 0x10, 0, 0, 0, 0, 0, 0}, be32(2), be32(5), Bytes{3, 0, 0, 0, 0, 0, 0, 0}});
  Holder got{};
  ASSERT_TRUE(decode_all(present, [&](XDR* x) {
    return xdr_presence_pointer(x, reinterpret_cast<void**>(&got.owner), &got.room, code_item);
  }));
  // The pointer is set to the local room; the number sent as the marker is not used as an address.
  ASSERT_EQ(got.owner, &got.room);
  EXPECT_EQ(got.room.id, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got.room.owner), 3u);
}

}  // namespace
