// The process environment as the bootstrap reads and writes it: settings, and the
// variables it publishes for itself and for the processes it starts later.
#pragma once

#include <optional>
#include <string>

// The value of a variable, or nothing when it is not set.
std::optional<std::string> get_env_string(const std::string& name);
// Sets (overwrites) a variable; false when the name or value cannot be stored (an empty
// name, a name with "=", or a zero byte in either).
bool set_env_string(const std::string& name, const std::string& value);
// Removes a variable; removing one that is not set succeeds.
bool unset_env_string(const std::string& name);
