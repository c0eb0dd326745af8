#include "tests/support/forked_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

void close_if_open(int fd) {
  if (fd >= 0) ::close(fd);
}

// Runs in the child: puts the pipe ends onto its standard streams, runs the body and
// ends with its result. Never returns.
[[noreturn]] void run_body(const std::function<int()>& body, const int in[2], const int out[2]) {
  if (in[0] >= 0 && ::dup2(in[0], STDIN_FILENO) < 0) ::_exit(kChildSetupFailed);
  if (out[1] >= 0 && ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(kChildSetupFailed);
  // The test's ends must go too: a child holding the write end of its own input would
  // never see that input end.
  for (const int fd : {in[0], in[1], out[0], out[1]}) {
    if (fd > STDERR_FILENO) ::close(fd);
  }
  int code = kChildThrew;
  try {
    code = body();
  } catch (...) {
    // An exception must not carry the child back into the test program's own run. The
    // note goes out without stdio, whose locks another thread of the parent may have held
    // at the fork.
    static constexpr char kNote[] = "the forked child's function threw\n";
    (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  }
  ::_exit(code);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ChildEnd& end) {
  out << end.name;
  if (!end.started) return out << " could not be started";
  if (end.timed_out) return out << " was still running after " << end.timeout_ms << " ms and was killed";
  if (end.exit_code >= 0) return out << " exited with " << end.exit_code;
  if (end.signal > 0) return out << " was ended by signal " << end.signal << " (" << ::strsignal(end.signal) << ")";
  return out << " was reaped elsewhere";
}

std::string ForkedChild::read_out(std::size_t count, int timeout_ms) {
  std::string text;
  const int fd = child_.out();
  if (fd < 0) return text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (text.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const std::size_t want = count - text.size() < sizeof chunk ? count - text.size() : sizeof chunk;
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

ChildEnd ForkedChild::ended() const {
  ChildEnd end;
  end.name = name_;
  end.started = child_.started();
  end.timed_out = timed_out_;
  end.timeout_ms = timeout_ms_;
  const int status = child_.status();
  if (status >= 0 && WIFEXITED(status) && !timed_out_) end.exit_code = WEXITSTATUS(status);
  if (status >= 0 && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

ChildEnd ForkedChild::wait(int timeout_ms) {
  if (!child_.started() || child_.reaped()) return ended();
  timeout_ms_ = timeout_ms;
  if (!child_.wait(timeout_ms)) {
    child_.kill_and_reap();
    timed_out_ = true;
  }
  return ended();
}

ChildEnd ForkedChild::kill() {
  child_.kill_and_reap();
  return ended();
}

pid_t ForkedChild::release() {
  child_.close_in();
  child_.close_out();
  return child_.release();
}

ForkedChild start_child(const std::function<int()>& body, const ForkOptions& options) {
  ForkedChild child;
  child.name_ = options.name;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.pipe_in && ::pipe2(in, O_CLOEXEC) != 0) return child;
  if (options.pipe_out && ::pipe2(out, O_CLOEXEC) != 0) {
    close_if_open(in[0]);
    close_if_open(in[1]);
    return child;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) run_body(body, in, out);
  close_if_open(in[0]);
  close_if_open(out[1]);
  if (pid < 0) {
    close_if_open(in[1]);
    close_if_open(out[0]);
    return child;
  }
  child.child_ = sim_spawn::adopt(pid, in[1], out[0]);
  return child;
}

ChildEnd run_child(const std::function<int()>& body, int timeout_ms, const ForkOptions& options) {
  return start_child(body, options).wait(timeout_ms);
}
