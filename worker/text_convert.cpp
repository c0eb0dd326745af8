#include "worker/text_convert.h"

#include <cstdint>

#include "platform/utf8_text.h"
#include "platform/wide_text.h"

std::string wideToUtf8(const char16_t* text, size_t max_units) { return wide_to_utf8(text, max_units); }

std::string wideToUtf8(const char16_t* text) { return wide_to_utf8(text, SIZE_MAX); }

std::u16string utf8ToWide(std::string_view text) {
  // Request texts: the first zero byte ends the text and each bad sequence becomes one
  // replacement character.
  std::u16string out;
  utf8_to_utf16(text, out, {Utf8Invalid::replace_each_subpart, Utf8ZeroByte::stop});
  return out;
}
