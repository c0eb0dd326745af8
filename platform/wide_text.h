// Bounded UTF-16 text helpers of the toolkit runtime.
#pragma once

#include <cstddef>

// Units before the first terminator, looking at most at max_units units.
size_t wide_length_bounded(const char16_t* text, size_t max_units);
// Copies at most n-1 units of src into dst and stores a terminator; never splits a
// surrogate pair at the cut. A null src gives an empty text. n == 0 writes nothing.
// Returns the number of units copied (without the terminator).
size_t wide_copy_bounded(char16_t* dst, const char16_t* src, size_t n);

#include <string>

// UTF-16 to UTF-8, reading at most max_units units (up to the first terminator); an
// unpaired surrogate becomes U+FFFD.
std::string wide_to_utf8(const char16_t* text, size_t max_units);
// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD and a zero byte
// stays a zero unit.
std::u16string utf8_to_wide(const std::string& text);
// The longest prefix of text of at most max_bytes bytes that does not end inside a
// UTF-8 sequence.
size_t utf8_cut_length(const std::string& text, size_t max_bytes);
