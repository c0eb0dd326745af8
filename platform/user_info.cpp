/*
 * Reads the host name, the user name and environment values, and bounds each one in bytes. The
 * results pass through cut, which shortens without splitting a UTF-8 sequence. The user name comes
 * from the user database first, with the environment as the fallback.
 */
#include "platform/user_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/wide_text.h"

namespace {

std::string cut(std::string text, size_t max_bytes) {
  text.resize(utf8_cut_length(text, max_bytes));
  return text;
}

}  // namespace

bool get_local_host_name(char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  name[sizeof name - 1] = '\0';
  // "build7.example" becomes "build7"; a name that starts with a dot becomes empty and fails
  // below.
  name[std::strcspn(name, ".")] = '\0';
  if (name[0] == '\0') return false;
  const std::string text = cut(name, size - 1);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

std::string to_upper_case(const char* text, size_t max_bytes) {
  if (text == nullptr) return {};
  // Reading a little past max_bytes lets cut see whether the limit falls inside a sequence. With a
  // limit of 4 and "abc" followed by a three-byte character, byte 4 is a continuation byte, so the
  // result is "abc".
  std::string out = cut(std::string(text, strnlen(text, max_bytes + 4)), max_bytes);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool bounded_getenv(const char* name, size_t max_bytes, std::string* out) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) return false;
  if (out != nullptr) *out = cut(std::string(value, strnlen(value, max_bytes + 4)), max_bytes);
  return true;
}

std::string get_user_name_upper(size_t max_bytes) {
  std::string name;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 && size < 65536 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    name = found->pw_name;
  }
  if (name.empty() && !bounded_getenv("USER", max_bytes, &name)) bounded_getenv("LOGNAME", max_bytes, &name);
  return to_upper_case(name.c_str(), max_bytes);
}
