// The per-user registry store: a small file-backed tree in the private runtime folder
// (platform/runtime_dir.h). A key path such as "Software\\OST\\volatile_portmap" is a
// chain of folders; each value is a small file in its key's folder, written to a
// temporary file and renamed into place so readers never see half a value. The runtime
// folder is cleared at logoff, so every key lives like a volatile key.
//
// Key path parts and value names must be 1..255 characters, not start with '.', and not
// contain '/' or NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Access mask the registry callers pass; the store itself grants the user everything.
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Creates the key and every missing key above it. False on a bad path or a file error.
bool reg_create_key(const char* key_path);
// The same for a key expected not to exist yet: its own folder is made without being
// looked at first. One that exists already is taken as reg_create_key would.
bool reg_create_new_key(const char* key_path);
bool reg_key_exists(const char* key_path);
// Deletes a key that holds no values and no subkeys.
bool reg_delete_key(const char* key_path);

// Values of an existing key.
bool reg_set_dword(const char* key_path, const char* name, uint32_t value);
// False when absent or not a 4-byte value.
bool reg_get_dword(const char* key_path, const char* name, uint32_t* value);
bool reg_set_string(const char* key_path, const char* name, const char* text);
// Copies the text with its terminator; false when absent or when it does not fit size.
bool reg_get_string(const char* key_path, const char* name, char* out, size_t size);
// True when the value existed and was deleted.
bool reg_delete_value(const char* key_path, const char* name);

// What is at a value's name: nothing, a value (a regular file), or something else that no
// read takes for a value and a write does not replace (a folder, a FIFO, a device, a
// socket, a symbolic link). A bad name or key counts as nothing.
enum class RegEntry { absent, value, other };
RegEntry reg_value_entry(const char* key_path, const char* name);
// Removes what is at a value's name when it is no value: a folder only when it is empty
// (a key with contents stays). True when no such entry is left there (also when there was
// none, or a value is there).
bool reg_remove_odd_entry(const char* key_path, const char* name);

// A watch on one key for its values set, changed or deleted by any process (a value is
// renamed into place, so a reader can wait for another process's write instead of polling
// for it, or know that what it read before still stands). -1 when the key does not exist
// or no watch can be made; callers then pause or read again instead.
int reg_watch_key(const char* key_path);
// What waiting on a watch saw.
enum class RegWatchEvent { none, changed, gone };
// Waits up to timeout_us (0: only looks) for a change of the watched key's values since
// the watch was made or last waited on. `gone` when the key itself was removed or moved,
// or changes were lost: the watch then tells nothing more and is to be closed.
// Temporary files of writes in progress are no change. The wait ends early, seeing
// nothing, at an end signal of its level (end_signals.h).
// The names of the values changed are added to `changed_names` when given.
RegWatchEvent reg_watch_wait(int watch, int64_t timeout_us, std::vector<std::string>* changed_names = nullptr);
void reg_watch_close(int watch);
