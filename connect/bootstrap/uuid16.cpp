/*
 * Converts 16-byte ids to and from their dashed text, one hexadecimal pair per byte, so the digits
 * stand in the same order as the bytes.
 */
#include "connect/bootstrap/uuid16.h"

namespace {

constexpr size_t kTextLength = 36;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool dash_at(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

platform_status uuid_from_text(const char* text, size_t available, uuid16& out) {
  if (text == nullptr || available < kTextLength) return E_INVALID_SIZE;
  uuid16 id{};
  size_t byte = 0;
  for (size_t i = 0; i < kTextLength;) {
    if (dash_at(i)) {
      if (text[i] != '-') return E_INVALID_ARG;
      ++i;
      continue;
    }
    // Each pair gives one byte, "7F" giving 7 * 16 + 15 = 127. The last pair starts at character
    // 34, so i + 1 stays within the 36.
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0 || dash_at(i + 1)) return E_INVALID_ARG;
    id[byte++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  out = id;
  return E_OK;
}

std::string uuid_to_text(const uuid16& id) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kTextLength);
  for (size_t i = 0; i < id.size(); ++i) {
    // Four bytes make eight digits, so dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[id[i] >> 4]);
    text.push_back(kDigits[id[i] & 0x0F]);
  }
  return text;
}

bool uuid_is_zero(const uuid16& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}
