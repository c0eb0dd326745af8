#include "platform/reg_store.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/end_signals.h"
#include "platform/runtime_dir.h"

namespace {

constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxValueBytes = 4096;

bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameLength && name[0] != '.' &&
         name.find('/') == std::string::npos;
}

// Folder of the key, or the empty text for a bad path or an unusable store.
std::string key_folder(const char* key_path) {
  if (key_path == nullptr || key_path[0] == '\0') return {};
  std::string root = private_runtime_dir();
  if (root.empty()) return {};
  std::string folder = root;
  std::string path(key_path);
  size_t start = 0;
  while (true) {
    size_t cut = path.find('\\', start);
    std::string part = path.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (!valid_name(part)) return {};
    folder += '/';
    folder += part;
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return folder;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value's file, or the empty text for a bad name or key. Whether the key exists is
// told by the file operation itself.
std::string value_file(const char* key_path, const char* name) {
  if (name == nullptr || !valid_name(name)) return {};
  std::string folder = key_folder(key_path);
  if (folder.empty()) return {};
  return folder + "/" + name;
}

// A temporary file for a value of the key folder, created exclusively; -1 on failure. A
// key folder this process made or found before and that is gone now (removed by another
// process) is made again, as creating the key again would.
int create_temporary(const char* key_path, const std::string& folder, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  temp = folder + "/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && forget_runtime_folders(folder)) {
    // The levels above may be gone too: all of them are made and checked again.
    forget_runtime_folders(private_runtime_dir());
    if (reg_create_key(key_path)) fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  return fd;
}

bool write_value(const char* key_path, const char* name, const void* data, size_t size) {
  std::string file = value_file(key_path, name);
  if (file.empty() || size > kMaxValueBytes) return false;
  std::string temp;
  int fd = create_temporary(key_path, file.substr(0, file.rfind('/')), temp);
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A folder in the value's place is never replaced: rename refuses it.
  bool ok = close(fd) == 0 && left == 0 && rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Reads at most max bytes of the value; -1 when absent, not a plain file or longer.
ssize_t read_value(const char* key_path, const char* name, void* out, size_t max) {
  std::string file = value_file(key_path, name);
  if (file.empty()) return -1;
  // Without blocking: a FIFO or device in place of a value must not hold the reader up;
  // only a regular file is read.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st{};
  ssize_t result = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= max) {
    size_t want = static_cast<size_t>(st.st_size);
    size_t got = 0;
    while (got < want) {
      ssize_t n = read(fd, static_cast<char*>(out) + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == want) result = static_cast<ssize_t>(got);
  }
  close(fd);
  return result;
}

}  // namespace

namespace {

bool create_key(const char* key_path, bool last_level_new) {
  std::string folder = key_folder(key_path);
  if (folder.empty()) return false;
  std::string root = private_runtime_dir();
  // Create each level below the root in turn; a level made or found before is not asked again.
  for (size_t pos = root.size() + 1; pos < folder.size(); ++pos) {
    if (folder[pos] == '/' && !ensure_runtime_subfolder(folder.substr(0, pos))) return false;
  }
  return last_level_new ? make_runtime_subfolder(folder) : ensure_runtime_subfolder(folder);
}

}  // namespace

bool reg_create_key(const char* key_path) { return create_key(key_path, false); }

bool reg_create_new_key(const char* key_path) { return create_key(key_path, true); }

bool reg_key_exists(const char* key_path) {
  std::string folder = key_folder(key_path);
  return !folder.empty() && is_folder(folder);
}

bool reg_delete_key(const char* key_path) {
  std::string folder = key_folder(key_path);
  if (folder.empty() || rmdir(folder.c_str()) != 0) return false;
  forget_runtime_folders(folder);
  return true;
}

bool reg_set_dword(const char* key_path, const char* name, uint32_t value) {
  return write_value(key_path, name, &value, sizeof value);
}

bool reg_get_dword(const char* key_path, const char* name, uint32_t* value) {
  if (value == nullptr) return false;
  uint32_t data = 0;
  if (read_value(key_path, name, &data, sizeof data) != static_cast<ssize_t>(sizeof data)) return false;
  *value = data;
  return true;
}

bool reg_set_string(const char* key_path, const char* name, const char* text) {
  if (text == nullptr) return false;
  return write_value(key_path, name, text, std::strlen(text));
}

bool reg_get_string(const char* key_path, const char* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  ssize_t n = read_value(key_path, name, out, size - 1);
  if (n < 0) {
    out[0] = '\0';
    return false;
  }
  // A stored text must not hold a NUL of its own.
  if (std::memchr(out, '\0', static_cast<size_t>(n)) != nullptr) {
    out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

bool reg_delete_value(const char* key_path, const char* name) {
  std::string file = value_file(key_path, name);
  // A folder in the value's place is no value: unlink refuses it.
  return !file.empty() && unlink(file.c_str()) == 0;
}

RegEntry reg_value_entry(const char* key_path, const char* name) {
  const std::string file = value_file(key_path, name);
  struct stat st{};
  if (file.empty() || lstat(file.c_str(), &st) != 0) return RegEntry::absent;
  return S_ISREG(st.st_mode) ? RegEntry::value : RegEntry::other;
}

bool reg_remove_odd_entry(const char* key_path, const char* name) {
  const std::string file = value_file(key_path, name);
  struct stat st{};
  if (file.empty() || lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  // A link is removed itself, never what it points to.
  const int rc = S_ISDIR(st.st_mode) ? rmdir(file.c_str()) : unlink(file.c_str());
  if (rc == 0) {
    if (S_ISDIR(st.st_mode)) forget_runtime_folders(file);
    return true;
  }
  return errno == ENOENT;
}

int reg_watch_key(const char* key_path) {
  const std::string folder = key_folder(key_path);
  if (folder.empty()) return -1;
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return -1;
  constexpr uint32_t kChanges = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (inotify_add_watch(watch, folder.c_str(), kChanges) < 0) {
    close(watch);
    return -1;
  }
  return watch;
}

RegWatchEvent reg_watch_wait(int watch, int64_t timeout_us, std::vector<std::string>* changed_names) {
  if (watch < 0) return RegWatchEvent::gone;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us > 0 ? timeout_us : 0);
  RegWatchEvent seen = RegWatchEvent::none;
  // A wait for changes still to come ends early at an end signal of its level.
  const end_level level = next_end_level();
  while (seen == RegWatchEvent::none) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const int64_t us = left.count() > 0 ? left.count() : 0;
    // Whole milliseconds, rounded up: the wait never ends before its time.
    const int64_t ms = (us + 999) / 1000;
    // Changes made already are always taken, also once the process is ending.
    pollfd ready{watch, POLLIN, 0};
    int rc = ::poll(&ready, 1, 0);
    if (rc == 0 && ms > 0) {
      rc = poll_unless_ended(&ready, 1, static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms), level);
      if (rc == kPollEnded) {
        note_cut_by_end();
        break;
      }
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    alignas(inotify_event) char events[4096];
    ssize_t n;
    while ((n = read(watch, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) != 0) {
          seen = RegWatchEvent::gone;
        } else if (event->len > 0 && event->name[0] != '.') {
          // Values never start with '.': those are the temporaries of writes in progress.
          if (seen == RegWatchEvent::none) seen = RegWatchEvent::changed;
          if (changed_names != nullptr) changed_names->emplace_back(event->name);
        }
      }
    }
    if (timeout_us <= 0) break;
  }
  return seen;
}

void reg_watch_close(int watch) {
  if (watch >= 0) close(watch);
}
