#include "platform/named_mutex.h"

#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/end_signals.h"
#include "platform/runtime_dir.h"

struct NamedMutex {
  int ref_fd;
  int lock_fd;
  bool owned;
  std::string base;  // "<folder>/.mutex/<name>", for removing the files with the last handle
  pid_t creator;     // a child forked from the creator shares its locks but not its handles
  // The last try without waiting found the mutex held: a bounded wait right after it
  // waits at once instead of trying again first (a hint only; the wait is right either way).
  std::atomic<bool> seen_held{false};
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
  if (create_folder && !ensure_runtime_subfolder(folder)) return {};
  return folder + "/" + name;
}

// The whole-file lock of this open file description on a ".ref" file: a read lock marks
// one open handle; F_UNLCK drops it; a write lock is had only by the last handle.
bool set_reference_lock(int fd, short type, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (!wait || errno != EINTR) return false;
  }
  return true;
}

bool hold_reference(int fd) { return set_reference_lock(fd, F_RDLCK, true); }

// With no other handle left anywhere (no one else's read lock on the ".ref" file), this
// handle's read lock can become a write lock; while it is held no one can take a new
// reference, so both files are removed before anyone could open them again. Only the
// process that made the handle does so: a forked child shares its locks.
void remove_files_if_last(NamedMutex* mutex) {
  if (mutex->creator != getpid() || !set_reference_lock(mutex->ref_fd, F_WRLCK, false)) return;
  unlink((mutex->base + ".lock").c_str());
  unlink((mutex->base + ".ref").c_str());
}

// ---- the bounded wait ------------------------------------------------------------------------
//
// flock has no time limit of its own. A wait blocks in flock and is ended by a timer of
// the waiting thread's own: when it expires, the timer sends this thread a signal whose
// handler does nothing and is installed without restart, so the blocked call returns
// EINTR. The timer repeats every 2 ms after its first expiry, so a signal that lands just
// before the call blocks cannot leave the call waiting for ever. Ownership therefore comes
// the moment the holder lets go, not at the next step of a poll. The end signals restart
// the calls they interrupt, so the timer also expires every kEndCheckMs while the wait goes
// on, and the wait ends there once an end signal reached its level (end_signals.h).

constexpr int kEndCheckMs = 50;

int wake_signal() { return SIGRTMIN + 4; }

void on_wake_signal(int) {}

// Bumped in the child of every fork: a child has none of its parent's timers.
std::atomic<unsigned> g_fork_generation{0};

bool install_wake_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_handler = on_wake_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked flock must return
    installed = sigaction(wake_signal(), &action, nullptr) == 0;
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  return installed;
}

// The timer of the waiting thread, made at its first wait that must block and kept until
// the thread ends, so a wait costs no timer made and deleted.
class ThreadWaitTimer {
 public:
  ~ThreadWaitTimer() {
    if (made_ && generation_ == g_fork_generation.load(std::memory_order_relaxed)) timer_delete(timer_);
  }

  // The thread's timer, made when missing (or made before a fork); false when none can be made.
  bool get(timer_t* timer) {
    const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
    if (!made_ || generation_ != generation) {
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = wake_signal();
      event._sigev_un._tid = gettid();
      made_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
      generation_ = generation;
      if (!made_) return false;
    }
    *timer = timer_;
    return true;
  }

 private:
  timer_t timer_{};
  bool made_ = false;
  unsigned generation_ = 0;
};

thread_local ThreadWaitTimer t_wait_timer;

using WaitClock = std::chrono::steady_clock;

timespec as_timespec(WaitClock::duration span) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The end of the process cut the wait short: it ends as a wait whose time ran out.
MutexWait ended_wait() {
  note_cut_by_end();
  return MutexWait::timeout;
}

// The poll a wait falls back to where no timer can be made: tries again after pauses
// from 0.2 ms doubling up to 2 ms. No deadline: no time limit.
MutexWait polled_lock(NamedMutex* mutex, std::optional<WaitClock::time_point> deadline, end_level level) {
  long pause_ns = 200 * 1000;
  while (true) {
    if (flock(mutex->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      mutex->owned = true;
      return MutexWait::acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return MutexWait::failed;
    if (end_reached(level)) return ended_wait();
    if (deadline && WaitClock::now() >= *deadline) return MutexWait::timeout;
    const timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    pause_ns = pause_ns < 1000 * 1000 ? pause_ns * 2 : 2000 * 1000;
  }
}

// A wait of timeout_ms (negative: without limit).
MutexWait bounded_lock(NamedMutex* mutex, int timeout_ms) {
  // A free mutex is taken without any timer. A wait right after a try that found it held
  // does not try again first: it waits at once.
  if (timeout_ms == 0 || !mutex->seen_held.load(std::memory_order_relaxed)) {
    if (flock(mutex->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      mutex->seen_held.store(false, std::memory_order_relaxed);
      mutex->owned = true;
      return MutexWait::acquired;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return MutexWait::failed;
    if (timeout_ms == 0) {
      mutex->seen_held.store(true, std::memory_order_relaxed);
      return MutexWait::timeout;
    }
  }
  mutex->seen_held.store(false, std::memory_order_relaxed);
  const end_level level = next_end_level();
  if (end_reached(level)) return ended_wait();
  std::optional<WaitClock::time_point> deadline;
  if (timeout_ms > 0) deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);

  timer_t timer{};
  if (!install_wake_handler() || !t_wait_timer.get(&timer)) return polled_lock(mutex, deadline, level);
  sigset_t wake{}, previous{};
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal());
  pthread_sigmask(SIG_UNBLOCK, &wake, &previous);

  MutexWait result = MutexWait::timeout;
  while (true) {
    WaitClock::duration slice = std::chrono::milliseconds(kEndCheckMs);
    if (deadline) {
      const WaitClock::duration left = *deadline - WaitClock::now();
      if (left <= WaitClock::duration::zero()) break;
      if (left < slice) slice = left;
    }
    itimerspec arm{};
    arm.it_value = as_timespec(slice);
    arm.it_interval = timespec{0, 2 * 1000 * 1000};
    if (timer_settime(timer, 0, &arm, nullptr) != 0) {
      result = MutexWait::failed;
      break;
    }
    const int rc = flock(mutex->lock_fd, LOCK_EX);
    const int error = errno;
    const itimerspec disarm{};
    timer_settime(timer, 0, &disarm, nullptr);
    if (rc == 0) {
      mutex->owned = true;
      result = MutexWait::acquired;
      break;
    }
    if (error != EINTR) {
      result = MutexWait::failed;
      break;
    }
    if (end_reached(level)) {
      result = ended_wait();
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// ---- the handles of this process ----------------------------------------------------------
//
// Handles kept until the process ends (a port-map owner, the lock shared with a message
// module) are never closed; when the process exits normally their files are removed all
// the same where no other process holds the name. The read locks of all our handles are
// dropped first, so two handles of one name in this process do not keep each other's
// files; the write lock each removal takes is held until the process is gone, so a name
// opened meanwhile elsewhere waits and then makes fresh files.

struct open_handles {
  std::mutex guard;
  std::unordered_set<NamedMutex*> handles;
};

open_handles& handles_of_process() {
  static auto* all = new open_handles;  // never destroyed: used by the exit handler
  return *all;
}

}  // namespace

void named_mutex_remove_files_at_exit() {
  open_handles& all = handles_of_process();
  std::lock_guard<std::mutex> lock(all.guard);
  const pid_t self = getpid();
  for (NamedMutex* mutex : all.handles) {
    if (mutex->creator == self) set_reference_lock(mutex->ref_fd, F_UNLCK, false);
  }
  for (NamedMutex* mutex : all.handles) remove_files_if_last(mutex);
  all.handles.clear();
}

namespace {

void remember_handle(NamedMutex* mutex) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(named_mutex_remove_files_at_exit); });
  open_handles& all = handles_of_process();
  std::lock_guard<std::mutex> lock(all.guard);
  all.handles.insert(mutex);
}

void forget_handle(NamedMutex* mutex) {
  open_handles& all = handles_of_process();
  std::lock_guard<std::mutex> lock(all.guard);
  all.handles.erase(mutex);
}

}  // namespace

NamedMutex* named_mutex_create(const char* name) {
  std::string base = mutex_base(name, true);
  if (base.empty()) return nullptr;
  const std::string ref_path = base + ".ref";
  // The last handle to close removes the files (see named_mutex_close); a handle opened
  // on a file that was removed meanwhile is dropped and the name opened again, so two
  // processes never hold the same name on two different files.
  bool folders_made_again = false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int ref_fd = open(ref_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ref_fd < 0 && errno == ENOENT && !folders_made_again) {
      // The folders were made or found before and are gone now: made and checked again.
      folders_made_again = true;
      forget_runtime_folders(private_runtime_dir());
      if (mutex_base(name, true) != base) return nullptr;
      continue;
    }
    if (ref_fd < 0) return nullptr;
    if (!hold_reference(ref_fd)) {
      close(ref_fd);
      return nullptr;
    }
    // The files are only ever created and unlinked, never renamed or linked elsewhere, and
    // the last handle unlinks them under a write lock that our read lock now excludes: the
    // file opened is still the one at the path exactly while it is still linked. Asked of
    // the descriptor, so nothing can change between the question and the answer.
    struct stat held{};
    if (fstat(ref_fd, &held) != 0) {
      close(ref_fd);
      return nullptr;
    }
    if (held.st_nlink == 0) {
      close(ref_fd);
      continue;
    }
    // Only regular files are a mutex's files (named_mutex_exists counts no other kind).
    struct stat owned{};
    int lock_fd = S_ISREG(held.st_mode)
                      ? open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)
                      : -1;
    if (lock_fd >= 0 && (fstat(lock_fd, &owned) != 0 || !S_ISREG(owned.st_mode))) {
      close(lock_fd);
      lock_fd = -1;
    }
    if (lock_fd < 0) {
      // No handle is had, so none keeps the reference file: with no other handle to the
      // name it is removed, as the last handle's close would (what is at ".lock" stays).
      if (S_ISREG(held.st_mode) && set_reference_lock(ref_fd, F_WRLCK, false)) unlink(ref_path.c_str());
      close(ref_fd);
      return nullptr;
    }
    auto* mutex = new NamedMutex{ref_fd, lock_fd, false, base, getpid()};
    remember_handle(mutex);
    return mutex;
  }
  return nullptr;
}

bool named_mutex_exists(const char* name) {
  std::string base = mutex_base(name, false);
  if (base.empty()) return false;
  // Without blocking: opening a FIFO left in place of the file for reading would wait for
  // a writer. Only a regular file is a mutex's reference file.
  int fd = open((base + ".ref").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // Asks whether a write lock would conflict with anyone's read lock, without taking one.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  close(fd);
  return held;
}

bool named_mutex_held_elsewhere(NamedMutex* mutex) {
  if (mutex == nullptr) return false;
  // Locks of one open file description never conflict with each other: asked through
  // this handle's own descriptor, only the other handles' read locks stand in the way.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  return fcntl(mutex->ref_fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
}

bool named_mutex_is_current(NamedMutex* mutex) {
  if (mutex == nullptr) return false;
  const size_t cut = mutex->base.rfind('/');
  const std::string now = mutex_base(mutex->base.c_str() + (cut == std::string::npos ? 0 : cut + 1), false);
  struct stat held{}, named{};
  return now == mutex->base && fstat(mutex->ref_fd, &held) == 0 && stat((now + ".ref").c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

MutexWait named_mutex_wait(NamedMutex* mutex, int timeout_ms) {
  if (mutex == nullptr) return MutexWait::failed;
  return bounded_lock(mutex, timeout_ms);
}

bool named_mutex_release(NamedMutex* mutex) {
  if (mutex == nullptr || !mutex->owned) return false;
  mutex->owned = false;
  return flock(mutex->lock_fd, LOCK_UN) == 0;
}

void named_mutex_close(NamedMutex* mutex) {
  if (mutex == nullptr) return;
  forget_handle(mutex);
  remove_files_if_last(mutex);
  close(mutex->lock_fd);
  close(mutex->ref_fd);
  delete mutex;
}
