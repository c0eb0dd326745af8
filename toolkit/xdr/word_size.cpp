#include "toolkit/xdr/word_size.h"

#include "toolkit/xdr/xdr_state.h"

int32_t get_wordsize_mode() { return g_xdr.wordsize_mode; }
void set_wordsize_mode(int32_t mode) { g_xdr.wordsize_mode = mode; }
bool wordsize_mode_is_32bit() { return g_xdr.wordsize_mode == kWordsizeMode32; }

// Every size below 64, zero and negatives included, gives mode 1: 32 gives 1, 64 gives 2, 128
// gives 3.
int32_t wordsize_mode_for_bits(int32_t bits) {
  if (bits < 64) return kWordsizeMode32;
  if (bits == 64) return kWordsizeMode64;
  return kWordsizeModeWide;
}
