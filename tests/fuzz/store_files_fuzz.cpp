// File bytes in the per-user store, read by the registry store's value readers, the
// registry port map and the named locks. Each process works in a temporary folder of
// its own (BRANTEL_REGISTRY_DIR); every file an input makes is removed again.
//
// The input is up to four parts separated by "\n##\n": the port mapping's value file,
// its owner entry, the message-module program name value, and a lock name. Byte 0 picks
// what stands at the mapping's path (bits 0-1) and the owner entry's path (bits 2-3): a
// file holding the part, a folder, a FIFO or a symbolic link; what stands at the lock's
// ".ref" path (bits 4-5: nothing, a file holding the part, a folder, a FIFO); and bits
// 6-7 the comm version of the program name. The owner's lock is a folder, so no input
// can register the program (a registration would keep its lock for the process's life).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/reg_store.h"
#include "toolkit/transport/reg_portmap.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int32_t kProgram = 0x40000123;
constexpr int32_t kVersion = 2;

std::string g_root;

std::string folder_of(const char* key) {
  std::string path = g_root + "/" + key;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

void remove_tree() {
  nftw(
      g_root.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Puts a thing of the kind at path: 0 a file holding bytes, 1 a folder, 2 a FIFO, 3 a
// symbolic link to a device.
void make_thing(const std::string& path, int kind, std::string_view bytes) {
  switch (kind) {
    case 0: write_file(path, bytes); break;
    case 1: ::mkdir(path.c_str(), 0700); break;
    case 2: ::mkfifo(path.c_str(), 0600); break;
    default: ::symlink("/dev/zero", path.c_str()); break;
  }
}

void remove_thing(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

std::vector<std::string_view> split(std::string_view rest, size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const size_t cut = rest.find("\n##\n");
    if (cut == std::string_view::npos) break;
    parts.push_back(rest.substr(0, cut));
    rest = rest.substr(cut + 4);
  }
  parts.push_back(rest);
  parts.resize(most);
  return parts;
}

// Names the lock files may be made for: those the locks accept.
bool plain_lock_name(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// The port a mapping file of these bytes gives: its 4-byte value when that is a port.
uint16_t expected_port(int kind, std::string_view bytes) {
  if (kind != 0 || bytes.size() != 4) return 0;
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

void mapping_and_owner(uint8_t selector, std::string_view mapping_bytes, std::string_view owner_bytes) {
  const int mapping_kind = selector & 3;
  const int owner_kind = (selector >> 2) & 3;
  char mapping_name[40];
  std::snprintf(mapping_name, sizeof mapping_name, "rpc:%d:%d", kProgram, kVersion);
  const std::string owner_name = std::to_string(kProgram);
  const std::string mapping_path = folder_of(kRegVolatilePortmapKey) + "/" + mapping_name;
  const std::string owner_path = folder_of(kRegPmapMutexListKey) + "/" + owner_name;
  reg_create_key(kRegVolatilePortmapKey);
  reg_create_key(kRegPmapMutexListKey);
  make_thing(mapping_path, mapping_kind, mapping_bytes);
  make_thing(owner_path, owner_kind, owner_bytes);

  uint32_t value = 0;
  check(reg_get_dword(kRegVolatilePortmapKey, mapping_name, &value) ==
        (mapping_kind == 0 && mapping_bytes.size() == 4));
  check(nt_reg_pmap_get(kProgram, kVersion, 6) == expected_port(mapping_kind, mapping_bytes));
  check(!nt_reg_pmap_set(kProgram, kVersion, 6, 5000));
  nt_reg_pmap_release_owner(kProgram, kVersion);
  nt_reg_pmap_unset(kProgram, kVersion);

  remove_thing(mapping_path);
  remove_thing(owner_path);
}

void program_name(uint8_t selector, std::string_view bytes) {
  const int comm_version = selector >> 6;
  const std::string key = std::string("Software\\OST\\HOST_COMM_MSG_EXE\\CommVersion") + std::to_string(comm_version);
  reg_create_key(key.c_str());
  const std::string path = folder_of(key.c_str()) + "/FileName";
  write_file(path, bytes);
  char out[kRegStringBytes];
  std::memset(out, 0x55, sizeof out);
  const bool whole = bytes.size() < kRegStringBytes && bytes.find('\0') == std::string_view::npos;
  check(get_comm_msg_exe_from_registry(comm_version, out) == whole);
  check(whole ? std::string_view(out) == bytes : out[0] == '\0');
  // A buffer one byte short of the text refuses it without writing past its end.
  if (whole && !bytes.empty()) {
    std::vector<char> small(bytes.size());
    check(!reg_get_string(key.c_str(), "FileName", small.data(), small.size()) && small[0] == '\0');
  }
  remove_thing(path);
}

void lock_files(uint8_t selector, std::string_view part) {
  // The name is a C text: it ends at a NUL.
  std::string name(part.substr(0, part.find('\n')));
  name.resize(std::strlen(name.c_str()));
  // The port map's guard is held open for the process once a registration was made.
  if (name == kPortmapMutexName) return;
  const int ref_kind = (selector >> 4) & 3;
  // The owner's lock (a folder made at start) is never touched.
  const bool plain = plain_lock_name(name) && name != std::to_string(kProgram);
  const std::string base = g_root + "/.mutex/" + name;
  if (plain && ref_kind != 0) make_thing(base + ".ref", ref_kind - 1, part);

  const bool existed = named_mutex_exists(name.c_str());
  check(!existed);  // no handle is open anywhere
  NamedMutex* mutex = named_mutex_create(name.c_str());
  check(mutex == nullptr || plain);
  if (mutex != nullptr) {
    check(named_mutex_exists(name.c_str()));
    check(named_mutex_wait(mutex, 0) == MutexWait::acquired);
    check(named_mutex_release(mutex));
    named_mutex_close(mutex);
    // The last handle takes its files with it.
    struct stat st {};
    check(::lstat((base + ".ref").c_str(), &st) != 0 && ::lstat((base + ".lock").c_str(), &st) != 0);
  }
  if (plain) {
    remove_thing(base + ".ref");
    remove_thing(base + ".lock");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/brantel-store-fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  g_root = folder;
  setenv("BRANTEL_REGISTRY_DIR", folder, 1);
  std::atexit(remove_tree);
  // The owner's lock cannot be opened: registrations of the program always fail.
  ::mkdir((g_root + "/.mutex").c_str(), 0700);
  ::mkdir((g_root + "/.mutex/" + std::to_string(kProgram) + ".ref").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::vector<std::string_view> parts =
      split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 4);
  mapping_and_owner(selector, parts[0], parts[1]);
  program_name(selector, parts[2]);
  lock_files(selector, parts[3]);
  return 0;
}
