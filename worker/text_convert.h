// UTF-8 <-> UTF-16 conversion of the texts that cross between request lines and the
// toolkit (model names, directories, paths, parameter names and values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Converts a terminated UTF-16 text; conversion ends at the first zero unit. A null
// pointer gives an empty text; unpaired surrogates become U+FFFD.
std::string wideToUtf8(const char16_t* text);
// The same for a fixed buffer: never reads more than max_units units, terminated or not.
std::string wideToUtf8(const char16_t* text, size_t max_units);

// Converts UTF-8 text; conversion ends at the first zero byte. Each invalid sequence
// (maximal ill-formed subpart) becomes one U+FFFD.
std::u16string utf8ToWide(std::string_view text);
