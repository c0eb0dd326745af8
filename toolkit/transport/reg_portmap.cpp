#include "toolkit/transport/reg_portmap.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "platform/kit_diag.h"
#include "platform/named_mutex.h"
#include "platform/process_info.h"
#include "platform/runtime_dir.h"
#include "toolkit/transport/transport_state.h"

namespace {

// What this process registered: one owner mutex per program, never closed, so it exists
// for as long as the process lives; and the registrations (program, version) it made and
// has not unset.
struct own_registrations {
  std::map<int32_t, NamedMutex*> owners;
  // Owner mutexes replaced by one made under another runtime folder: kept open (closing
  // one could remove the files now in its place) and reachable until the process ends.
  std::vector<NamedMutex*> retired;
  std::set<std::pair<int32_t, int32_t>> made;
  // The owner entries this process wrote (program -> port) and has not deleted since.
  std::map<int32_t, int> owner_entries;
};

own_registrations& own() {
  static auto* registrations = new own_registrations;  // used until the process ends
  return *registrations;
}

// The port map's guard, opened on the process's first registration and kept, like the
// owner mutexes: a registration then costs no opening and removing of the guard's files.
// A handle made under another runtime folder, or whose files were removed meanwhile, is
// kept open but no longer used (closing it could remove the files now in its place).
// A child forked from this process shares the kept handle's lock: it makes its own.
NamedMutex* portmap_guard() {
  static NamedMutex* kept = nullptr;
  static pid_t kept_by = 0;
  static auto* retired = new std::vector<NamedMutex*>;  // open until the process ends
  if (kept == nullptr || kept_by != getpid() || !named_mutex_is_current(kept)) {
    if (kept != nullptr) retired->push_back(kept);
    kept = named_mutex_create(kPortmapMutexName);
    kept_by = getpid();
  }
  return kept;
}

// Mappings read by this process, kept while a watch on the port map's key sees no value
// set or deleted there by any process (including this one): a lookup repeated for the
// same program reads no file again. The watch is made before the first value is read, so
// a write after a read always drops what was read. A watch of another process (a forked
// child) or of another runtime folder, or one that lost track, is let go and made anew.
struct lookup_cache {
  std::mutex guard;
  int watch = -1;
  pid_t made_by = 0;
  std::string folder;
  std::map<std::string, uint16_t> ports;  // by value name; 0: no mapping

  void drop_watch() {
    if (watch >= 0 && made_by == getpid()) reg_watch_close(watch);
    watch = -1;
    ports.clear();
  }
  std::vector<std::string> names;
  RegWatchEvent reg_watch_wait_names(int64_t timeout_us) {
    names.clear();
    return reg_watch_wait(watch, timeout_us, &names);
  }
  // Forgets what a change made stale: the values changed, or everything when the watch
  // lost track.
  RegWatchEvent take(RegWatchEvent seen) {
    if (seen == RegWatchEvent::gone) drop_watch();
    if (seen == RegWatchEvent::changed)
      for (const std::string& name : names) ports.erase(name);
    return seen;
  }
  // Makes the watch when missing; drops what was read when anything changed (and tells
  // so through changed). False when no watch can be had.
  bool refresh(bool* changed = nullptr) {
    const std::string now = private_runtime_dir();
    if (watch >= 0 && (made_by != getpid() || folder != now)) drop_watch();
    if (watch >= 0) {
      const RegWatchEvent seen = take(reg_watch_wait_names(0));
      if (changed != nullptr) *changed = seen != RegWatchEvent::none;
    }
    if (watch < 0) {
      watch = reg_watch_key(kRegVolatilePortmapKey);
      made_by = getpid();
      folder = now;
      ports.clear();
    }
    return watch >= 0;
  }
};

lookup_cache& lookups() {
  static auto* cache = new lookup_cache;  // used until the process ends
  return *cache;
}

std::string value_name(int32_t program, int32_t version) {
  char name[40];
  std::snprintf(name, sizeof name, "rpc:%d:%d", program, version);
  return name;
}

std::string owner_name(int32_t program) { return std::to_string(program); }

// Whether the owner of an existing registration lives: a registration this process made
// is its own; otherwise its owner lives while another process holds the program's owner
// mutex. A stale registration (its owner ended without unsetting it) therefore counts as
// dead also after this process took over another version of the same program and holds
// the owner mutex itself.
bool owner_alive(int32_t program, int32_t version) {
  own_registrations& mine = own();
  if (mine.made.count({program, version}) != 0) return true;
  const auto held = mine.owners.find(program);
  if (held != mine.owners.end() && named_mutex_is_current(held->second)) {
    return named_mutex_held_elsewhere(held->second);
  }
  return named_mutex_exists(owner_name(program).c_str());
}

// An entry of the port map that is no value (a folder, a FIFO, a device, a link left at
// its name) holds no registration: it is removed so that one can be written in its place.
// False when it stays (a folder with contents).
bool clear_odd_entry(const char* key, const std::string& name) { return reg_remove_odd_entry(key, name.c_str()); }

// Writes the owner entry and the mapping, under the program's owner mutex (made on the
// program's first registration); on a failure nothing of this registration is left
// behind.
bool write_registration(const std::string& mapping, int32_t program, int32_t version, int port) {
  own_registrations& mine = own();
  const std::string owner = owner_name(program);
  const auto found = mine.owners.find(program);
  // A handle made under another runtime folder is kept open but no longer used.
  const bool held = found != mine.owners.end() && named_mutex_is_current(found->second);
  NamedMutex* owner_mutex = held ? found->second : named_mutex_create(owner.c_str());
  if (owner_mutex == nullptr) return false;
  const auto drop_new_mutex = [&] {
    if (!held) named_mutex_close(owner_mutex);
  };
  // Another version of a program this process owns, on the same port, finds the owner
  // entry written already: no other process changes the entry of a living owner.
  const auto entry = mine.owner_entries.find(program);
  const bool entry_written = held && entry != mine.owner_entries.end() && entry->second == port;
  if (!entry_written && (!clear_odd_entry(kRegPmapMutexListKey, owner) ||
                         !reg_set_dword(kRegPmapMutexListKey, owner.c_str(), static_cast<uint32_t>(port)))) {
    drop_new_mutex();
    return false;
  }
  mine.owner_entries[program] = port;
  if (!reg_set_dword(kRegVolatilePortmapKey, mapping.c_str(), static_cast<uint32_t>(port))) {
    reg_delete_value(kRegPmapMutexListKey, owner.c_str());
    mine.owner_entries.erase(program);
    drop_new_mutex();
    return false;
  }
  if (found != mine.owners.end() && found->second != owner_mutex) mine.retired.push_back(found->second);
  mine.owners[program] = owner_mutex;
  mine.made.insert({program, version});
  return true;
}

}  // namespace

bool nt_reg_pmap_root(uint32_t access, RegRoot* root) {
  registry_portmap_state& registry = g_transport.registry;
  if (registry.root_valid && registry.root_access != access) registry.root_valid = false;
  if (!registry.root_valid && reg_create_key(kRegOstKey)) {
    char probe[256];
    std::snprintf(probe, sizeof probe, "%s\\%lld_%d", kRegVolatilePortmapKey,
                  static_cast<long long>(process_creation_time()), static_cast<int>(getpid()));
    // A key made or found as a folder here is there: it needs no second look.
    if (reg_create_new_key(probe)) {
      registry.root_valid = true;
      registry.root_access = access;
      reg_delete_key(probe);
    }
  }
  if (!registry.root_valid) {
    // Standard output is the reply channel: the warning goes out once per process.
    if (!registry.root_warning_printed) {
      stdout_printf("Can not use registry for rpc mapping. portmapper must run\n");
      registry.root_warning_printed = true;
    }
    if (root != nullptr) *root = RegRoot::none;
    return false;
  }
  if (root != nullptr) *root = RegRoot::current_user;
  return true;
}

bool nt_reg_pmap_set_access(int32_t program, int32_t version, int protocol, int port, uint32_t access) {
  RegRoot root;
  if (!nt_reg_pmap_root(access, &root)) return false;
  if (!reg_create_key(kRegVolatilePortmapKey)) return false;
  const std::string mapping = value_name(program, version);
  NamedMutex* guard = portmap_guard();
  // Without the guard the registration goes on unserialised. A guard that another
  // process holds for longer than the limit fails the registration instead of waiting
  // for ever.
  bool guarded = false;
  if (guard != nullptr) {
    const MutexWait waited = named_mutex_wait(guard, g_transport.registry.guard_wait_ms);
    if (waited == MutexWait::timeout) return false;
    guarded = waited == MutexWait::acquired;
  }

  bool result = false;
  uint32_t existing = 0;
  // Something other than a value at the mapping's name is taken for no mapping; when it
  // cannot be removed the number stays taken (nt_reg_pmap_taken).
  const bool cleared = clear_odd_entry(kRegVolatilePortmapKey, mapping);
  const bool present = reg_get_dword(kRegVolatilePortmapKey, mapping.c_str(), &existing);
  if (cleared && reg_create_key(kRegPmapMutexListKey)) {
    if (!present) {
      result = write_registration(mapping, program, version, port);
    } else {
      // A mapping without an owner entry, or with a living owner, is not ours to take. An
      // owner entry that is no value names no living owner of its own: the owner mutex
      // decides, as for a stale entry, and the entry is written anew in its place.
      const std::string owner = owner_name(program);
      const RegEntry owner_entry = reg_value_entry(kRegPmapMutexListKey, owner.c_str());
      uint32_t owner_port = 0;
      const bool owner_named = owner_entry == RegEntry::other ||
                               reg_get_dword(kRegPmapMutexListKey, owner.c_str(), &owner_port);
      if (owner_named && !owner_alive(program, version)) {
        result = write_registration(mapping, program, version, port);
      }
    }
  }
  if (guarded) named_mutex_release(guard);
  return result;
}

bool nt_reg_pmap_release_owner_access(int32_t program, int32_t version, uint32_t access) {
  RegRoot root;
  if (!nt_reg_pmap_root(access, &root)) return false;
  if (!reg_create_key(kRegPmapMutexListKey)) return false;
  const std::string owner = owner_name(program);
  reg_delete_value(kRegPmapMutexListKey, owner.c_str());
  own().owner_entries.erase(program);
  return named_mutex_exists(owner.c_str());
}

bool nt_reg_pmap_unset_access(int32_t program, int32_t version, uint32_t access) {
  own().made.erase({program, version});
  nt_reg_pmap_release_owner_access(program, version, access);
  RegRoot root;
  if (!nt_reg_pmap_root(access, &root)) return false;
  if (!reg_create_key(kRegVolatilePortmapKey)) return false;
  return reg_delete_value(kRegVolatilePortmapKey, value_name(program, version).c_str());
}

uint16_t nt_reg_pmap_get_access(int32_t program, int32_t version, int protocol, uint32_t access) {
  RegRoot root;
  if (!nt_reg_pmap_root(access, &root)) return 0;
  if (!reg_create_key(kRegVolatilePortmapKey)) return 0;
  lookup_cache& cache = lookups();
  std::lock_guard<std::mutex> lock(cache.guard);
  const bool watched = cache.refresh();
  const std::string name = value_name(program, version);
  const auto known = cache.ports.find(name);
  if (watched && known != cache.ports.end()) return known->second;
  uint32_t port = 0;
  // A value that is no port counts as no mapping.
  if (!reg_get_dword(kRegVolatilePortmapKey, name.c_str(), &port) || port > 65535) port = 0;
  if (watched) cache.ports[name] = static_cast<uint16_t>(port);
  return static_cast<uint16_t>(port);
}

bool nt_reg_pmap_taken(int32_t program, int32_t version) {
  RegRoot root;
  if (!nt_reg_pmap_root(KEY_ALL_ACCESS, &root)) return false;
  return reg_value_entry(kRegVolatilePortmapKey, value_name(program, version).c_str()) != RegEntry::absent ||
         reg_value_entry(kRegPmapMutexListKey, owner_name(program).c_str()) == RegEntry::other;
}

int nt_reg_pmap_wait_for_change(int64_t timeout_us) {
  lookup_cache& cache = lookups();
  std::lock_guard<std::mutex> lock(cache.guard);
  bool changed = false;
  if (!cache.refresh(&changed)) return -1;
  if (changed) return 1;
  return cache.take(cache.reg_watch_wait_names(timeout_us)) == RegWatchEvent::none ? 0 : 1;
}

void set_portmap_guard_wait_ms(int milliseconds) {
  g_transport.registry.guard_wait_ms = milliseconds < 0 ? kPortmapGuardWaitMs : milliseconds;
}

bool nt_reg_pmap_set(int32_t program, int32_t version, int protocol, int port) {
  return nt_reg_pmap_set_access(program, version, protocol, port, KEY_ALL_ACCESS);
}
bool nt_reg_pmap_unset(int32_t program, int32_t version) {
  return nt_reg_pmap_unset_access(program, version, KEY_ALL_ACCESS);
}
uint16_t nt_reg_pmap_get(int32_t program, int32_t version, int protocol) {
  return nt_reg_pmap_get_access(program, version, protocol, KEY_ALL_ACCESS);
}
bool nt_reg_pmap_release_owner(int32_t program, int32_t version) {
  return nt_reg_pmap_release_owner_access(program, version, KEY_ALL_ACCESS);
}

bool ost_reg_get_string(const char* key, const char* subkey, const char* value_name_text, char* out) {
  if (key == nullptr || value_name_text == nullptr || out == nullptr || key[0] == '\0' || value_name_text[0] == '\0') {
    return false;
  }
  std::string path = std::string(kRegOstKey) + "\\" + key;
  if (subkey != nullptr && subkey[0] != '\0') path += std::string("\\") + subkey;
  if (path.size() > kRegStringBytes - 1) return false;
  RegRoot root;
  if (!nt_reg_pmap_root(KEY_ALL_ACCESS, &root)) return false;
  if (!reg_key_exists(path.c_str())) return false;
  char buffer[kRegStringBytes] = {};
  const bool ok = reg_get_string(path.c_str(), value_name_text, buffer, sizeof buffer);
  if (!ok) buffer[0] = '\0';
  std::memcpy(out, buffer, std::strlen(buffer) + 1);
  return ok;
}

bool get_comm_msg_exe_from_registry(int comm_version, char* out) {
  char subkey[32];
  std::snprintf(subkey, sizeof subkey, "%s%d", "CommVersion", comm_version);
  return ost_reg_get_string("HOST_COMM_MSG_EXE", subkey, "FileName", out);
}
