/*
 * Exercises counted arrays, whose header lies in front of the pointer handed out, and plain
 * zero-filled blocks. Bad pointers, indexes and sizes must give an answer such as true, -1 or
 * null.
 */
#include "platform/kit.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Xar, AllocCountAndFree) {
  void* a = xar_alloc(3, sizeof(int64_t), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(xar_is_corrupt(a));
  EXPECT_EQ(xar_count_or_minus_one(a), 3);
  auto* v = static_cast<int64_t*>(a);
  // The OR is zero only if all three elements are.
  EXPECT_EQ(v[0] | v[1] | v[2], 0);  // zero-filled
  xar_free(a);
}

TEST(Xar, EmptyArrayExists) {
  void* a = xar_alloc(0, 8, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(xar_count_or_minus_one(a), 0);
  xar_free(a);
}

TEST(Xar, ForeignAndDamagedPointersAreRecognised) {
  EXPECT_TRUE(xar_is_corrupt(nullptr));
  EXPECT_EQ(xar_count_or_minus_one(nullptr), -1);
  // The tested pointer lies 64 bytes in, so a look at the count 24 bytes before it stays inside
  // this array.
  alignas(16) unsigned char foreign[128] = {};
  EXPECT_TRUE(xar_is_corrupt(foreign + 64));
  void* a = xar_alloc(2, 4, 1);
  ASSERT_NE(a, nullptr);
  // Overwrite the count in the header: the check word no longer agrees.
  auto* count = reinterpret_cast<int32_t*>(static_cast<char*>(a) - 24);
  int32_t saved = *count;
  *count = 1000;
  EXPECT_TRUE(xar_is_corrupt(a));
  *count = saved;
  EXPECT_FALSE(xar_is_corrupt(a));
  xar_free(a);
}

TEST(Xar, AppendGrowsAndKeepsContents) {
  void* a = xar_alloc(0, sizeof(int32_t), 1);
  // Append takes the address of the pointer because growth may move the array, so older copies of
  // it may be stale; it returns the new element's index.
  for (int32_t i = 0; i < 50; ++i) ASSERT_EQ(xar_append(&a, &i), i);
  EXPECT_EQ(xar_count_or_minus_one(a), 50);
  for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(*static_cast<int32_t*>(xar_element(a, i)), i);
  EXPECT_EQ(xar_element(a, 50), nullptr);
  EXPECT_EQ(xar_element(a, -1), nullptr);
  xar_free(a);
}

TEST(Xar, RefusesBadSizes) {
  EXPECT_EQ(xar_alloc(-1, 4, 1), nullptr);
  EXPECT_EQ(xar_alloc(kXarMaxElements + 1, 4, 1), nullptr);
  EXPECT_EQ(xar_alloc(1, 0, 1), nullptr);
  EXPECT_EQ(xar_alloc(1, 4, 0), nullptr);
}

TEST(Getmem, ZeroFilledAndClear) {
  auto* p = static_cast<unsigned char*>(getmem(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  // The copy gives the call the void** it needs; only the copy is cleared, so p must not be used
  // afterwards.
  void* q = p;
  getmem_free_and_clear(&q);
  EXPECT_EQ(q, nullptr);
  getmem_free_and_clear(&q);  // null stays harmless
}
