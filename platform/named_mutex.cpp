#include "platform/named_mutex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/runtime_dir.h"

struct NamedMutex {
  int ref_fd;
  int lock_fd;
  bool owned;
};

namespace {

bool valid_mutex_name(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t len = std::strlen(name);
  if (len > 200) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "<folder>/.mutex/<name>" or the empty text.
std::string mutex_base(const char* name, bool create_folder) {
  if (!valid_mutex_name(name)) return {};
  std::string root = private_runtime_dir();
  if (root.empty()) return {};
  std::string folder = root + "/.mutex";
  if (create_folder && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder + "/" + name;
}

// A read lock of this open file description marks one open handle.
bool hold_reference(int fd) {
  struct flock lock{};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

NamedMutex* named_mutex_create(const char* name) {
  std::string base = mutex_base(name, true);
  if (base.empty()) return nullptr;
  int ref_fd = open((base + ".ref").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (ref_fd < 0) return nullptr;
  int lock_fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0 || !hold_reference(ref_fd)) {
    if (lock_fd >= 0) close(lock_fd);
    close(ref_fd);
    return nullptr;
  }
  return new NamedMutex{ref_fd, lock_fd, false};
}

bool named_mutex_exists(const char* name) {
  std::string base = mutex_base(name, false);
  if (base.empty()) return false;
  int fd = open((base + ".ref").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Asks whether a write lock would conflict with anyone's read lock, without taking one.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  close(fd);
  return held;
}

MutexWait named_mutex_wait(NamedMutex* mutex, int timeout_ms) {
  if (mutex == nullptr) return MutexWait::failed;
  if (timeout_ms < 0) {
    while (flock(mutex->lock_fd, LOCK_EX) != 0) {
      if (errno != EINTR) return MutexWait::failed;
    }
    mutex->owned = true;
    return MutexWait::acquired;
  }
  // Bounded wait: poll every 10 ms until the time is up.
  for (int waited = 0;; waited += 10) {
    if (flock(mutex->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      mutex->owned = true;
      return MutexWait::acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return MutexWait::failed;
    if (waited >= timeout_ms) return MutexWait::timeout;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool named_mutex_release(NamedMutex* mutex) {
  if (mutex == nullptr || !mutex->owned) return false;
  mutex->owned = false;
  return flock(mutex->lock_fd, LOCK_UN) == 0;
}

void named_mutex_close(NamedMutex* mutex) {
  if (mutex == nullptr) return;
  close(mutex->lock_fd);
  close(mutex->ref_fd);
  delete mutex;
}
