#include "toolkit/xdr/word_size.h"

namespace {
int32_t g_wordsize_mode = 0;
}

int32_t get_wordsize_mode() { return g_wordsize_mode; }
void set_wordsize_mode(int32_t mode) { g_wordsize_mode = mode; }
bool wordsize_mode_is_32bit() { return g_wordsize_mode == kWordsizeMode32; }

int32_t wordsize_mode_for_bits(int32_t bits) {
  if (bits < 64) return kWordsizeMode32;
  if (bits == 64) return kWordsizeMode64;
  return kWordsizeModeWide;
}
