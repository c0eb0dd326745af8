/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Decoding takes one step from
 * decode_one, which judges the bytes but applies no policy; utf8_to_utf16 then rejects, replaces
 * or appends as the caller chose. Encoding joins surrogate pairs first and hands whole code points
 * to append_utf8.
 */
#include "platform/utf8_text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600: the top bits 0x3D give 0xD83D and the low ten bits 0x200 give 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Does not check for surrogates itself; utf16_to_utf8 has replaced unpaired ones before it calls.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One sequence read at the front of a text: its length and, when valid, its value. An
// invalid one has the length of its maximal ill-formed subpart (at least one byte).
struct Utf8Step {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};

Utf8Step decode_one(std::string_view text, size_t i) {
  Utf8Step step;
  const size_t n = text.size();
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    step.cp = b;
    step.valid = true;
    return step;
  }
  // Lead byte: sequence length and the allowed range of the first continuation byte,
  // which rules out overlong forms, encoded surrogates and values above U+10FFFF.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    // For example, E0 80 80 would be an overlong zero and ED A0 80 would be the surrogate 0xD800.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte keeps the defaults: invalid, one byte
    // long.
    return step;
  }
  size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  // k counts the bytes accepted before the break or the end of the text. E2 82 AC gives length 3
  // and 0x20AC; E2 82 41 gives an invalid step of length 2, so that 41 is read afresh as "A".
  step.len = k;
  if (k == len) {
    step.cp = cp;
    step.valid = true;
  }
  return step;
}

}  // namespace

bool utf8_to_utf16(std::string_view text, std::u16string& out, Utf8Decoding how) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\0') {
      // Stopping counts as success and keeps what was converted so far.
      if (how.zero == Utf8ZeroByte::stop) break;
      if (how.zero == Utf8ZeroByte::reject) {
        out.clear();
        return false;
      }
    }
    const Utf8Step step = decode_one(text, i);
    if (step.valid) {
      append_utf16(out, step.cp);
      i += step.len;
    } else if (how.invalid == Utf8Invalid::reject) {
      out.clear();
      return false;
    } else {
      append_utf16(out, kReplacement);
      // For E2 82 41, stepping by one byte yields two U+FFFD before "A", stepping by the subpart
      // only one. Both lengths are at least 1, so the loop always advances.
      i += how.invalid == Utf8Invalid::replace_each_byte ? 1 : step.len;
    }
  }
  return true;
}

bool utf8_to_utf16_strict(std::string_view text, std::u16string& out) {
  return utf8_to_utf16(text, out, {Utf8Invalid::reject, Utf8ZeroByte::reject});
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // The pair test comes first, so the branch after it sees only unpaired halves. A high half at
    // the very end of the text is unpaired too.
    if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}
