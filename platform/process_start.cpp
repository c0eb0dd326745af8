#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/end_signals.h"

extern char** environ;

namespace {

constexpr int kPollMs = 10;

// Owns the spawn attributes and file actions for one start.
struct spawn_setup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  int null_in = -1;
  int null_out = -1;
  ~spawn_setup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
    if (null_in >= 0) close(null_in);
    if (null_out >= 0) close(null_out);
  }
};

// /dev/null opened here, close-on-exec and above the standard streams, so the child's
// streams are copies of it placed in any order.
int open_null(int flags) {
  const int fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

int prepare(spawn_setup* s) {
  int rc = posix_spawn_file_actions_init(&s->actions);
  if (rc != 0) return rc;
  s->actions_ready = true;
  // Standard streams on /dev/null: the child must never write into our reply channel.
  // Output and error share one opening.
  if ((s->null_in = open_null(O_RDONLY)) < 0 || (s->null_out = open_null(O_WRONLY)) < 0) return errno;
  if ((rc = posix_spawn_file_actions_adddup2(&s->actions, s->null_in, 0)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s->actions, s->null_out, 1)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(&s->actions, s->null_out, 2)) != 0) return rc;
  // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&s->actions, 3)) != 0) return rc;

  rc = posix_spawnattr_init(&s->attributes);
  if (rc != 0) return rc;
  s->attributes_ready = true;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if ((rc = posix_spawnattr_setsigdefault(&s->attributes, &defaults)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigmask(&s->attributes, &none)) != 0) return rc;
  return posix_spawnattr_setflags(&s->attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace

int tk_start_background_process(const std::vector<std::string>& argv, pid_t* pid) {
  if (argv.empty() || argv[0].empty() || pid == nullptr) return EINVAL;
  spawn_setup setup;
  int rc = prepare(&setup);
  if (rc != 0) return rc;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  rc = posix_spawn(&child, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (rc != 0) return rc;
  *pid = child;
  return 0;
}

bool process_has_ended(pid_t pid, int* status) {
  if (pid <= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid) {
    if (status != nullptr) *status = st;
    return true;
  }
  // Not waitable (SIGCHLD ignored: children are reaped by the system, or not our child):
  // it has ended when it no longer exists.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

namespace {

// Waits up to timeout_ms for the child to end and reaps it; with a level, the wait also
// ends (false) once an end signal reached that level.
bool wait_end(pid_t pid, int timeout_ms, int* status, const end_level* level) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (true) {
    if (process_has_ended(pid, status)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (level == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } else if (!pause_unless_ended(kPollMs, *level)) {
      if (end_reached(*level)) {
        note_cut_by_end();
        return process_has_ended(pid, status);
      }
    }
  }
}

}  // namespace

bool process_wait_end(pid_t pid, int timeout_ms, int* status) {
  const end_level level = next_end_level();
  return wait_end(pid, timeout_ms, status, &level);
}

bool process_stop(pid_t pid, int wait_ms, int term_grace_ms) {
  if (pid <= 0) return true;
  const end_level level = next_end_level();
  if (wait_end(pid, wait_ms, nullptr, &level)) return true;
  kill(pid, SIGTERM);
  if (wait_end(pid, term_grace_ms, nullptr, &level)) return true;
  // Cut short by the end: the child has a short grace to end on its own terms (its
  // registration removed), then it is killed.
  const int hurried_grace = term_grace_ms < kHurriedStopGraceMs ? term_grace_ms : kHurriedStopGraceMs;
  if (end_reached(level) && wait_end(pid, hurried_grace, nullptr, nullptr)) return true;
  kill(pid, SIGKILL);
  // A killed child ends at once: it is reaped whatever end signal came.
  wait_end(pid, 10000, nullptr, nullptr);
  return false;
}
