// The runtime's registered path prefixes: folders under which the runtime accepts module
// and resource paths of the application. Process-wide, in the order first registered.
#pragma once

#include <string>
#include <vector>

// Adds the folder (the empty folder included) unless it is already registered.
void register_path_prefix(const std::u16string& folder);
std::vector<std::u16string> registered_path_prefixes();
// Forgets every prefix (tests).
void reset_path_prefixes();
