#include "toolkit/xdr/handle_keys.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kit_diag.h"
#include "tests/trace/support/capture.h"

namespace {

constexpr uint64_t k2to32 = 0x100000000ull;

uint32_t encode_ok(uint64_t value) {
  uint32_t key = 0xDEADBEEF;
  EXPECT_EQ(Xdr_Encode64for32(value, &key), 1) << std::hex << value;
  return key;
}

uint64_t decode_ok(uint32_t key) {
  uint64_t value = 0xDEADBEEFDEADBEEFull;
  EXPECT_EQ(Xdr_Decode32for64(key, &value), 1) << std::hex << key;
  return value;
}

TEST(HandleKeys, LargeValuesGetKeysInOrderAndKeepThem) {
  in_fresh_process([] {
    EXPECT_EQ(encode_ok(k2to32), 0x66600001u);
    EXPECT_EQ(encode_ok(k2to32 + 1), 0x66600003u);
    EXPECT_EQ(encode_ok(k2to32), 0x66600001u);  // a repeated value keeps its key
    // Values that differ only above bit 31 are different values.
    const uint32_t high = encode_ok(0x2ull << 32);
    EXPECT_EQ(high, 0x66600005u);
    EXPECT_EQ(encode_ok(0xFFFFFFFF00000000ull), 0x66600007u);

    EXPECT_EQ(decode_ok(0x66600001u), k2to32);
    EXPECT_EQ(decode_ok(0x66600003u), k2to32 + 1);
    EXPECT_EQ(decode_ok(0x66600005u), 0x2ull << 32);
    EXPECT_EQ(decode_ok(0x66600007u), 0xFFFFFFFF00000000ull);
  });
}

TEST(HandleKeys, ValuesThatFitAndDoNotLookLikeKeysPassUnchanged) {
  // Just outside the key pattern on every side: even, below, above, other high bits.
  const uint32_t cases[] = {0u, 4u, 0x00001234u, 0x00001235u, 0x66600000u, 0x665FFFFFu,
                            0x66700001u, 0x66600002u, 0xE6600001u, 0xFFFFFFFFu};
  in_fresh_process([&] {
    for (uint32_t value : cases) {
      EXPECT_EQ(encode_ok(value), value) << std::hex << value;
      EXPECT_EQ(decode_ok(value), static_cast<uint64_t>(value)) << std::hex << value;
    }
    // None of them used a key: the first large value still gets the first key.
    EXPECT_EQ(encode_ok(k2to32 * 7), 0x66600001u);
  });
}

TEST(HandleKeys, SmallValueThatLooksLikeAKeyIsGivenAKeyOfItsOwn) {
  in_fresh_process([] {
    EXPECT_EQ(encode_ok(k2to32), 0x66600001u);
    // 0x66600005 would otherwise reach the host as itself and come back as a key.
    EXPECT_EQ(encode_ok(0x66600005u), 0x66600003u);
    EXPECT_EQ(encode_ok(0x666FFFFFu), 0x66600005u);
    EXPECT_EQ(encode_ok(0x66600005u), 0x66600003u);
    EXPECT_EQ(decode_ok(0x66600003u), 0x66600005u);
    EXPECT_EQ(decode_ok(0x66600005u), 0x666FFFFFu);
  });
}

TEST(HandleKeys, UnknownKeysFailToDecode) {
  in_fresh_process([] {
    uint64_t value = 42;
    stream_capture err(2);
    EXPECT_EQ(Xdr_Decode32for64(0x66600003u, &value), 0);
    EXPECT_EQ(err.finish(), "Xdr_KeySearch: key 1717567491 exceeds current maximum 1717567487\n");
    EXPECT_EQ(value, 42u);

    EXPECT_EQ(encode_ok(k2to32), 0x66600001u);
    stream_capture err2(2);
    EXPECT_EQ(Xdr_Decode32for64(0x66600003u, &value), 0);
    EXPECT_EQ(Xdr_Decode32for64(0x666FFFFFu, &value), 0);
    EXPECT_EQ(err2.finish(),
              "Xdr_KeySearch: key 1717567491 exceeds current maximum 1717567489\n"
              "Xdr_KeySearch: key 1718616063 exceeds current maximum 1717567489\n");
    EXPECT_EQ(value, 42u);
  });
}

TEST(HandleKeys, KeySearchBelowTheKeyRangeIsAFailure) {
  in_fresh_process([] {
    EXPECT_EQ(encode_ok(k2to32), 0x66600001u);
    uint64_t value = 42;
    stream_capture err(2);
    EXPECT_EQ(Xdr_KeySearch(5u, &value), 0);
    EXPECT_EQ(err.finish(), "Xdr_KeySearch: key 5 below minimum value 1717567489\n");
    EXPECT_EQ(value, 42u);
  });
}

TEST(HandleKeys, ValuesStoredInAnyOrderAreFoundAgain) {
  in_fresh_process([] {
    std::vector<uint64_t> values;
    std::mt19937_64 random(12345);
    for (int i = 0; i < 2000; ++i) values.push_back(random() | (1ull << 32));
    values.push_back(~0ull);
    values.push_back(k2to32);
    std::vector<uint32_t> keys;
    for (uint64_t v : values) keys.push_back(encode_ok(v));
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(keys[i], 0x66600001u + 2 * i);
      EXPECT_EQ(encode_ok(values[i]), keys[i]);
      EXPECT_EQ(decode_ok(keys[i]), values[i]);
    }
    // The position that lookup reports keeps the list ordered; one outside it is refused
    // without using up a key.
    int32_t position = -1;
    uint32_t key = 0;
    EXPECT_EQ(handle_store_lookup(3ull << 32, &position, &key), 0);
    ASSERT_GE(position, 0);
    ASSERT_LE(position, static_cast<int32_t>(values.size()));
    stream_capture err(2);
    EXPECT_EQ(Xdr_HandleStore(3ull << 32, static_cast<int32_t>(values.size()) + 1, &key), 0);
    EXPECT_EQ(Xdr_HandleStore(3ull << 32, -1, &key), 0);
    EXPECT_NE(err.finish(), "");
    EXPECT_EQ(Xdr_HandleStore(3ull << 32, position, &key), 1);
    EXPECT_EQ(key, 0x66600001u + 2 * values.size());
    EXPECT_EQ(encode_ok(3ull << 32), key);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(encode_ok(values[i]), keys[i]);
  });
}

// The order-debug and fill messages go to the comm debug log; read back without the
// process-id prefix of each line.
TEST(HandleKeys, OrderDebugAndFillMessagesReachTheCommLog) {
  const std::string path = ::testing::TempDir() + "handle_keys_log_" + std::to_string(::getpid()) + ".txt";
  std::remove(path.c_str());
  in_fresh_process([&] {
    setenv("BRANTEL_COMM_LOG", path.c_str(), 1);
    reset_comm_log_setting();
    EXPECT_EQ(encode_ok(0x66600005u), 0x66600001u);  // key 1
    EXPECT_EQ(decode_ok(0x00001235u), 0x1235u);
    EXPECT_EQ(decode_ok(0x00001234u), 0x1234u);       // pointer-like: no message
    // The fill message comes each time the free key space is about to drop below the
    // next hundred-thousandth of the range: after keys 6, 11 and 16.
    for (uint64_t i = 2; i <= 17; ++i) encode_ok(k2to32 * i);
  });
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line)) text += line.substr(line.find("] ") + 2) + "\n";
  std::remove(path.c_str());
  EXPECT_EQ(text,
            "Xdr_Encode64for32: input value 1717567493 looks like a key\n"
            "Xdr_Decode32for64: non-key non-ptr 4661 (&3=1)\n"
            "Xdr_HandleStore:   99999/ 100000 of total available space is left\n"
            "Xdr_HandleStore:   99998/ 100000 of total available space is left\n"
            "Xdr_HandleStore:   99997/ 100000 of total available space is left\n");
}

TEST(HandleKeys, RunningOutOfKeysFailsWithItsMessage) {
  in_fresh_process([] {
    // Falling values are appended at the end of the value list, which keeps this quick.
    const uint64_t top = 1ull << 40;
    for (uint32_t i = 0; i < kHandleKeyCount; ++i) {
      uint32_t key = 0;
      ASSERT_EQ(Xdr_Encode64for32(top - i, &key), 1) << i;
      ASSERT_EQ(key, 0x66600001u + 2 * i);
    }
    EXPECT_EQ(decode_ok(0x666FFFFFu), top - (kHandleKeyCount - 1));
    EXPECT_EQ(decode_ok(0x66612345u), top - (0x66612345u - 0x66600001u) / 2);

    uint32_t key = 0;
    stream_capture err(2);
    EXPECT_EQ(Xdr_Encode64for32(top + 1, &key), 0);
    EXPECT_EQ(Xdr_Encode64for32(0x66600009u, &key), 0);
    EXPECT_EQ(err.finish(), "Xdr_HandleStore: out of keys\nXdr_HandleStore: out of keys\n");
    // Values already stored still travel; small values still pass.
    EXPECT_EQ(encode_ok(top), 0x66600001u);
    EXPECT_EQ(encode_ok(0x1234u), 0x1234u);
  });
}

}  // namespace
