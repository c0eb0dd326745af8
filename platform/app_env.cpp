/*
 * Reads, sets and removes environment variables through the C library, refusing a name it cannot
 * hold before any call is made.
 */
#include "platform/app_env.h"

#include <cstdlib>

namespace {

bool name_ok(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> get_env_string(const std::string& name) {
  if (!name_ok(name)) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  // Copied at once, because a later setenv or unsetenv may change what getenv points to. A
  // variable set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_env_string(const std::string& name, const std::string& value) {
  if (!name_ok(name) || value.find('\0') != std::string::npos) return false;
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env_string(const std::string& name) {
  if (!name_ok(name)) return false;
  return ::unsetenv(name.c_str()) == 0;
}
