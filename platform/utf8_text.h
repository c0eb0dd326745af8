// Strict conversions between UTF-8 file texts and UTF-16 wide texts.
#pragma once

#include <string>
#include <string_view>

// Converts the whole of text. False (out emptied) when text is not well-formed UTF-8
// (overlong forms, encoded surrogates, values above U+10FFFF, cut sequences) or holds a
// zero byte, which no path or label may carry.
bool utf8_to_utf16_strict(std::string_view text, std::u16string& out);
// Converts a wide text; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
