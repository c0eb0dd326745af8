/*
 * Starts programs with posix_spawn and looks after the resulting process until it is reaped.
 * start() collects file actions, signal settings and pipes in a Setup, then moves this process's
 * pipe ends into a Child; what remains in the Setup is closed when it goes out of scope. In Child,
 * running() and wait() store the wait status and set reaped_. After that the pid is no longer
 * signalled or waited for, since the system may give it to another process.
 */
#include "sim/spawn/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

extern char** environ;

namespace sim_spawn {

namespace {

// start() resets only these to their default action; other numbers in inherited_signals have no
// effect.
constexpr int kEndSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors and spawn records of one start, released on every way out.
struct Setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Indexed by target stream, then 0 for the read end and 1 for the write end; -1 means not open
  // or handed to a Child.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (auto& pipe : pipes) {
      close_fd(pipe[0]);
      close_fd(pipe[1]);
    }
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
};

// Adds the file actions that put standard stream `target` where `stream` says; 0 or an
// errno value.
int add_stream(Setup& setup, int target, const Stream& stream) {
  const bool input = target == STDIN_FILENO;
  switch (stream.kind) {
    case Stream::Kind::inherit:
      return 0;
    case Stream::Kind::null:
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
    case Stream::Kind::file: {
      const int flags = stream.flags != 0 ? stream.flags : input ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
      return posix_spawn_file_actions_addopen(&setup.actions, target, stream.path.c_str(), flags, 0600);
    }
    case Stream::Kind::descriptor:
      if (stream.fd < 0) return EBADF;
      return posix_spawn_file_actions_adddup2(&setup.actions, stream.fd, target);
    case Stream::Kind::pipe: {
      int* ends = setup.pipes[target];
      if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
      return posix_spawn_file_actions_adddup2(&setup.actions, input ? ends[0] : ends[1], target);
    }
  }
  return EINVAL;
}

// Reaps the child when it has ended; true then.
bool try_reap(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    // Not our child (any more): nothing left to wait for.
    if (r < 0) {
      *status = -1;
      return true;
    }
    return false;
  }
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

int exit_code(int status) {
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child::~Child() { reset(); }

// The members' default values make this an empty Child first, so the reset() in the assignment has
// nothing to end.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  // The process held so far is ended before the new one is taken over. The self-move test above
  // keeps this from killing the very process being moved.
  reset();
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  status_ = std::exchange(other.status_, -1);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  return *this;
}

void Child::reset() {
  close_in();
  close_out();
  close_err();
  if (pid_ > 0 && !reaped_) kill_and_reap();
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
}

void Child::close_in() { close_fd(in_); }
void Child::close_out() { close_fd(out_); }
void Child::close_err() { close_fd(err_); }

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (!try_reap(pid_, &status)) return true;
  reaped_ = true;
  status_ = status;
  return false;
}

bool Child::wait(int timeout_ms) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  if (timeout_ms < 0) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // If waitpid fails there is no status to read, so -1 is kept and the child still counts as
    // ended.
    status_ = r == pid_ ? status : -1;
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The check comes before the deadline test: a timeout of 0 looks once, and 25 ms gives sleeps
    // of about 10, 10 and 5 ms with a last look after them.
    if (!running()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
}

bool Child::signal(int sig) const { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

bool Child::end(int sig, int grace_ms) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  signal(sig);
  if (wait(grace_ms)) return true;
  kill_and_reap();
  return false;
}

void Child::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  wait(-1);
}

// Only the process is given up; open pipe ends stay with this object, which still closes them.
pid_t Child::release() {
  const pid_t pid = pid_;
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
  return pid;
}

Child start(const Options& options, int* error) {
  Child child;
  const auto fail = [&](int e) {
    if (error != nullptr) *error = e;
    return Child();
  };
  if (options.argv.empty() || options.argv[0].empty()) return fail(EINVAL);
  Setup setup;
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  // File actions run in the order they are added, so an error stream set to descriptor 1 follows
  // the output's new target.
  for (int target = 0; target < 3; ++target) {
    if (const int e = add_stream(setup, target, *streams[target]); e != 0) return fail(e);
  }
  if (!options.inherit_descriptors) {
    // Must come after the streams: it closes descriptors from 3 up, which can include the sources
    // that the dup2 actions copy from.
    if (const int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); e != 0) return fail(e);
  }

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kEndSignals) {
    const auto& kept = options.inherited_signals;
    // An ignored signal stays ignored across exec unless it is put in this set.
    if (std::find(kept.begin(), kept.end(), sig) == kept.end()) sigaddset(&defaults, sig);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text = options.argv;
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not change until the spawn is done.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  char** envp = environ;
  std::vector<char*> env;
  // An empty list counts as given and starts the program with no environment; only an unset option
  // falls back to environ.
  if (options.environment) {
    env_text = *options.environment;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  pid_t pid = -1;
  if (const int e = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp); e != 0) {
    return fail(e);
  }
  child.pid_ = pid;
  // This process keeps the write end to standard input and the read ends of the outputs.
  child.in_ = std::exchange(setup.pipes[0][1], -1);
  // Exchanging with -1 keeps ~Setup() from closing the ends kept here. It does close the program's
  // ends in this process; if the write end of an output stayed open, reading would never reach end
  // of file.
  child.out_ = std::exchange(setup.pipes[1][0], -1);
  child.err_ = std::exchange(setup.pipes[2][0], -1);
  if (error != nullptr) *error = 0;
  return child;
}

Child adopt(pid_t pid, int in, int out) {
  Child child;
  child.pid_ = pid;
  child.in_ = in;
  child.out_ = out;
  return child;
}

}  // namespace sim_spawn
