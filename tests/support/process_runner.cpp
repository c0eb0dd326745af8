/*
 * Starts a program through sim_spawn with an adjusted copy of this process's environment and turns
 * its wait status into an exit code, with -1 for an end by signal. One path runs a program from
 * start to end, collecting both output streams under one deadline; another hands it the caller's
 * descriptors and only waits. The class keeps a child alive between calls, so a test can write,
 * read a line and write again; output read beyond a line stays buffered for the next read.
 */
#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// The current environment with extraEnv applied, as "name=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extraEnv) {
  std::map<std::string, std::string> env;
  // Each entry is split at its first equals sign, so "A=b=c" gives the name A and the value "b=c".
  // An entry without one is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  for (const auto& [k, v] : extraEnv) {
    // The marker is compared by content, and erasing a name that is not set does nothing.
    if (v == kUnset) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  return envStrings;
}

// The program's start: its path as the only argument, the environment given; the end
// signals (SIGPIPE among them) at their default action, whatever this test process does
// with them.
sim_spawn::Options programOptions(const std::string& exe, const std::map<std::string, std::string>& extraEnv) {
  sim_spawn::Options options;
  options.argv = {exe};
  options.environment = environmentWith(extraEnv);
  return options;
}

}  // namespace

ProcessResult runProcess(const std::string& exe, const std::map<std::string, std::string>& extraEnv,
                         const std::string& input, int timeoutMs) {
  ProcessResult result;
  int inPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  // The input fits the pipe buffer in every test, so it is written before the start; the
  // parent keeps the read end open to see afterwards what the child left unread.
  if (!input.empty() && ::write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    return result;
  }
  ::close(inPipe[1]);

  sim_spawn::Options options = programOptions(exe, extraEnv);
  options.in = sim_spawn::Stream::descriptor(inPipe[0]);
  options.out = sim_spawn::Stream::pipe();
  options.err = sim_spawn::Stream::pipe();
  sim_spawn::Child child = sim_spawn::start(options);
  if (!child.started()) {
    ::close(inPipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are watched together: reading one to its end first could leave the child blocked on
  // a full pipe at the other.
  pollfd fds[2] = {{child.out(), POLLIN, 0}, {child.err(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // The time left is computed anew each round, so steady output cannot stretch the limit: with
    // 20000 ms, output arriving at 15000 ms leaves 5000 for the next poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      child.signal(SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll skips a negative descriptor and clears its revents, so an ended stream is neither
        // read nor counted again while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  child.close_out();
  child.close_err();
  child.wait(-1);
  const int status = child.status();
  // A child ended by a signal, as after the time-out, keeps the initial -1.
  if (status >= 0 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);

  ::fcntl(inPipe[0], F_SETFL, O_NONBLOCK);
  char buf[4096];
  // The loop stops at end of input or, since the descriptor no longer blocks, when nothing is
  // left. If "abcdef" was sent and the child read two bytes, this collects "cdef".
  for (ssize_t n; (n = ::read(inPipe[0], buf, sizeof buf)) > 0;) result.unreadInput.append(buf, static_cast<size_t>(n));
  ::close(inPipe[0]);
  return result;
}

int runWithStreams(const std::string& exe, const std::map<std::string, std::string>& extraEnv, int stdinFd,
                   int stdoutFd, int timeoutMs) {
  sim_spawn::Options options = programOptions(exe, extraEnv);
  options.in = sim_spawn::Stream::descriptor(stdinFd);
  options.out = sim_spawn::Stream::descriptor(stdoutFd);
  options.err = sim_spawn::Stream::null();
  sim_spawn::Child child = sim_spawn::start(options);
  if (!child.started()) return -1;
  if (!child.wait(timeoutMs)) {
    child.kill_and_reap();
    return -1;
  }
  const int status = child.status();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::string& exe, const std::map<std::string, std::string>& extraEnv,
                           bool closedStderr) {
  sim_spawn::Options options = programOptions(exe, extraEnv);
  options.in = sim_spawn::Stream::pipe();
  options.out = sim_spawn::Stream::pipe();
  options.err = sim_spawn::Stream::null();
  int errPipe[2] = {-1, -1};
  if (closedStderr) {
    // Leaving here keeps child_ unstarted, which callers see through started().
    if (pipe2(errPipe, O_CLOEXEC) != 0) return;
    ::close(errPipe[0]);
    options.err = sim_spawn::Stream::descriptor(errPipe[1]);
  }
  // A write after the child has gone must fail here rather than end the test process;
  // the child itself keeps the default action.
  ::signal(SIGPIPE, SIG_IGN);
  child_ = sim_spawn::start(options);
  // The child has its own copy by now. With both ends closed here, no reader exists and the
  // child's writes to standard error fail.
  if (closedStderr) ::close(errPipe[1]);
}

ChildProcess::~ChildProcess() {
  closeInput();
  child_.close_out();
  child_.kill_and_reap();
}

// True only when the whole text went out in one call; a partial write, a closed input or a child
// that has gone gives false.
bool ChildProcess::write(const std::string& bytes) {
  const int in = child_.in();
  return in >= 0 && ::write(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string ChildProcess::readLine(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a limit of 0. If "a\nbc" arrives at once, this call returns "a\n" and "bc" waits
    // for the next.
    if (const size_t lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int out = child_.out();
    pollfd fd{out, POLLIN, 0};
    if (out < 0 || left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string rest;
  // The swap empties the buffer, so an unfinished line is handed out once; a later call returns
  // only what follows it.
  rest.swap(pending_);
  return rest;
}

void ChildProcess::closeInput() { child_.close_in(); }

int ChildProcess::wait(int timeoutMs) {
  // A reaped child counts as not started, so the exit code has to be kept from the call that saw
  // the end; asking again gives -1.
  if (!started()) return -1;
  if (!child_.wait(timeoutMs)) return -1;  // the destructor kills it
  const int status = child_.status();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
