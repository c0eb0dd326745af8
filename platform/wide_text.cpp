#include "platform/wide_text.h"

#include "platform/utf8_text.h"

namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

size_t wide_length_bounded(const char16_t* text, size_t max_units) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < max_units && text[n] != u'\0') ++n;
  return n;
}

size_t wide_copy_bounded(char16_t* dst, const char16_t* src, size_t n) {
  if (dst == nullptr || n == 0) return 0;
  size_t len = wide_length_bounded(src, n - 1);
  // Cut before a high surrogate whose low half would fall beyond the buffer.
  if (len == n - 1 && len > 0 && is_high_surrogate(src[len - 1]) && is_low_surrogate(src[len])) --len;
  for (size_t i = 0; i < len; ++i) dst[i] = src[i];
  dst[len] = u'\0';
  dst[n - 1] = u'\0';  // the last unit of the field is a terminator in every case
  return len;
}

std::string wide_to_utf8(const char16_t* text, size_t max_units) {
  if (text == nullptr) return {};
  return utf16_to_utf8(std::u16string_view(text, wide_length_bounded(text, max_units)));
}

std::u16string utf8_to_wide(const std::string& text) {
  std::u16string out;
  utf8_to_utf16(text, out, {Utf8Invalid::replace_each_byte, Utf8ZeroByte::keep});
  return out;
}

size_t utf8_cut_length(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the sequence the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}
