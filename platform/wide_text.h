// Bounded UTF-16 text helpers of the toolkit runtime.
#pragma once

#include <cstddef>

// Units before the first terminator, looking at most at max_units units.
size_t wide_length_bounded(const char16_t* text, size_t max_units);
// Copies at most n-1 units of src into dst and stores a terminator; never splits a
// surrogate pair at the cut. A null src gives an empty text. n == 0 writes nothing.
// Returns the number of units copied (without the terminator).
size_t wide_copy_bounded(char16_t* dst, const char16_t* src, size_t n);
