// The per-user private runtime folder that holds the registry store and the lock files
// of the named mutexes: BRANTEL_REGISTRY_DIR when set, else $XDG_RUNTIME_DIR/brantel,
// else /tmp/brantel-<uid>. The folder is created with mode 0700 and must belong to the
// user with no access for others; anything else makes it unusable.
#pragma once

#include <string>

// The folder path, created when missing; the empty text when it cannot be used.
std::string private_runtime_dir();
