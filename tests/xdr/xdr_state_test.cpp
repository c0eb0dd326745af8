// The XDR layer's one reset: what the connection's start and hand-shake set goes back to
// its start value, so that the next initialise call binds the frnpgm functions again,
// while the handle-key store keeps every key it gave out.
#include <cstdlib>

#include <gtest/gtest.h>

#include "toolkit/xdr/handle_keys.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/trace.h"
#include "toolkit/xdr/word_size.h"
#include "toolkit/xdr/xdr_state.h"

namespace {

int32_t transcode_one() { return 1; }
int32_t transcode_two() { return 2; }
int32_t version_one(XDR*, void*) { return 302009451; }
int32_t version_two(XDR*, void*) { return 302009452; }

uint32_t key_of(uint64_t value) {
  uint32_t key = 0;
  EXPECT_EQ(Xdr_Encode64for32(value, &key), 1);
  return key;
}

TEST(XdrState, ResetForgetsTheConnectionsSettingsAndKeepsTheHandleKeys) {
  setenv("TKDEV_OST_DEBUG", "15", 1);
  ASSERT_EQ(read_ost_debug_env(), 15);
  unsetenv("TKDEV_OST_DEBUG");
  unsetenv("HOSTTK_OST_DEBUG");
  set_wordsize_mode(kWordsizeMode32);
  bind_get_cur_frnpgm_transcode(transcode_one, 1);
  bind_get_cur_frnpgm_version(version_one, 1);
  const uint64_t first = 0x123456789ABCull;
  const uint32_t first_key = key_of(first);

  reset_xdr_state();

  EXPECT_EQ(get_wordsize_mode(), 0);
  EXPECT_FALSE(wordsize_mode_is_32bit());
  EXPECT_EQ(get_call_trace_flags(), 0);
  EXPECT_EQ(get_revcall_trace_flags(), 0);
  EXPECT_EQ(read_ost_debug_env(), 0) << "no switch set: the words stay off";
  EXPECT_EQ(get_cur_frnpgm_transcode(), 0);
  EXPECT_EQ(get_cur_frnpgm_version(nullptr, nullptr), 0);

  // The initialise handler binds without force: after the reset its binding takes.
  bind_get_cur_frnpgm_transcode(transcode_two, 0);
  bind_get_cur_frnpgm_version(version_two, 0);
  EXPECT_EQ(get_cur_frnpgm_transcode(), 2);
  EXPECT_EQ(get_cur_frnpgm_version(nullptr, nullptr), 302009452);

  // A key given out before the reset still names its value, and no key is given twice.
  EXPECT_EQ(key_of(first), first_key);
  uint64_t value = 0;
  ASSERT_EQ(Xdr_Decode32for64(first_key, &value), 1);
  EXPECT_EQ(value, first);
  EXPECT_EQ(key_of(first + 1), first_key + 2);

  reset_xdr_state();
}

}  // namespace
