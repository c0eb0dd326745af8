// The per-user private runtime folder that holds the registry store and the lock files
// of the named mutexes: BRANTEL_REGISTRY_DIR when set, else $XDG_RUNTIME_DIR/brantel,
// else /tmp/brantel-<uid>. The folder is created with mode 0700 and must belong to the
// user with no access for others; anything else makes it unusable.
//
// A folder is made and checked once per process and remembered by its path; a caller
// whose file operation in a remembered folder fails has it forgotten
// (forget_runtime_folders), so the next use makes and checks it again.
#pragma once

#include <string>

// The folder path, created when missing; the empty text when it cannot be used.
std::string private_runtime_dir();
// The same, checked again now whatever was remembered: for a caller about to trust a file
// there that only the user could have placed (a socket to connect to).
std::string private_runtime_dir_checked_now();

// Makes a folder below the runtime folder (mode 0700) unless this process made or found
// it before; one found must be a folder and no link. False when it cannot be made or
// is no folder.
bool ensure_runtime_subfolder(const std::string& path);
// The same for a folder that is expected to be missing: made at once without a look
// first (a folder made is ours); one found there instead is checked as above.
bool make_runtime_subfolder(const std::string& path);

// Forgets the folders remembered at path and below it, the runtime folder included when
// path names it; true when path itself was remembered.
bool forget_runtime_folders(const std::string& path);
