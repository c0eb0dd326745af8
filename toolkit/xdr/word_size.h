// Word-size mode of the host, set once by the initialise hand-shake from the host's
// answer to the word-size swap: 1 the host is a 32-bit process (pointer-sized values
// travel as 32-bit keys), 2 exactly 64 bits, 3 above 64. 0 until the hand-shake sets it
// and again after reset_xdr_state (the mode lives in the layer's record, xdr_state.h).
#pragma once

#include <cstdint>

constexpr int32_t kWordsizeMode32 = 1;
constexpr int32_t kWordsizeMode64 = 2;
constexpr int32_t kWordsizeModeWide = 3;

int32_t get_wordsize_mode();
void set_wordsize_mode(int32_t mode);
// True in mode 1.
bool wordsize_mode_is_32bit();
// The mode for a host word size in bits: 1 below 64, 2 at 64, 3 above.
int32_t wordsize_mode_for_bits(int32_t bits);
