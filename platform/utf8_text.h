// Conversions between UTF-8 texts and UTF-16 wide texts: the one decoder and encoder that
// the platform helpers, the toolkit and the worker all use.
#pragma once

#include <string>
#include <string_view>

// What a UTF-8 decoding does with a sequence that is not well-formed (overlong forms,
// encoded surrogates, values above U+10FFFF, stray or cut sequences).
enum class Utf8Invalid {
  reject,                // the whole conversion fails
  replace_each_byte,     // each byte that starts no valid sequence becomes one U+FFFD
  replace_each_subpart,  // each maximal ill-formed subpart becomes one U+FFFD
};

// What a UTF-8 decoding does with a zero byte.
enum class Utf8ZeroByte {
  reject,  // the whole conversion fails
  stop,    // the text ends there
  keep,    // it becomes a zero unit like any other character
};

struct Utf8Decoding {
  Utf8Invalid invalid;
  Utf8ZeroByte zero;
};

// Converts text by the rules of how. False (out emptied) only when a reject rule applies.
bool utf8_to_utf16(std::string_view text, std::u16string& out, Utf8Decoding how);

// Converts the whole of text. False (out emptied) when text is not well-formed UTF-8
// or holds a zero byte, which no path or label may carry.
bool utf8_to_utf16_strict(std::string_view text, std::u16string& out);
// Converts a wide text, zero units included; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
