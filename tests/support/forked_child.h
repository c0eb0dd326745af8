// Running test code in a child process of its own: a copy of the test program made by
// fork that runs one function and ends with its result. The tests use it where the code
// under test keeps process-wide state (a fresh process), where a second process must hold
// a lock or write while the test acts, and where a process must enter namespaces of its
// own. Programs are started through sim_spawn instead; this is for code of the test itself.
//
// Every wait has a time limit: a child still running when it passes is killed (SIGKILL)
// and reaped, and the result says it timed out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "sim/spawn/child_process.h"

// The exit code of a child whose standard streams could not be set up, or whose function
// threw instead of returning.
constexpr int kChildSetupFailed = 125;
constexpr int kChildThrew = 126;

// How a child ended, as the wait saw it.
struct ChildEnd {
  std::string name;        // the child's name, for messages
  bool started = false;    // false: the fork failed, nothing ran
  bool timed_out = false;  // still running at the time limit: it was killed and reaped
  int exit_code = -1;      // its own exit code; -1 when a signal ended it, or it timed out
  int signal = 0;          // the signal that ended it (SIGKILL after a time-out); 0 otherwise
  int timeout_ms = 0;      // the limit of the wait

  // True when it ended by itself with `code`.
  bool exited_with(int code) const { return started && !timed_out && exit_code == code; }
  // Its exit code, or 128 + the signal that ended it, as a shell reports it; -1 when it
  // never ran or was reaped elsewhere.
  int code() const { return exit_code >= 0 ? exit_code : signal > 0 ? 128 + signal : -1; }
};

// One line for a failure message, e.g. "the writer exited with 3", "the writer was ended by
// signal 6 (Aborted)", "the writer was still running after 5000 ms and was killed".
std::ostream& operator<<(std::ostream& out, const ChildEnd& end);

struct ForkOptions {
  // Names the child in messages.
  std::string name = "the child process";
  // The child's standard input is a pipe from the test (in(), close_in()): the child sees
  // the end of its input when the test closes its end.
  bool pipe_in = false;
  // The child's standard output is a pipe to the test (out(), read_out()): the child
  // reports through it.
  bool pipe_out = false;
};

// A running child. Destroying it closes the pipe ends it holds, and kills (SIGKILL) and
// reaps the child if it still runs, so a test that stops early leaves nothing behind.
class ForkedChild {
 public:
  ForkedChild() = default;
  ForkedChild(ForkedChild&&) noexcept = default;
  ForkedChild& operator=(ForkedChild&&) noexcept = default;

  // The fork succeeded (and the child was not released); stays true once it ended.
  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& name() const { return name_; }

  // The test's ends of the pipes (-1 when there is none, or it was closed).
  int in() const { return child_.in(); }
  int out() const { return child_.out(); }
  void close_in() { child_.close_in(); }
  // Reads the child's output until `count` bytes came, the output ended, or timeout_ms
  // passed; what came (possibly less). SIZE_MAX reads to the end of its output.
  std::string read_out(std::size_t count, int timeout_ms);

  // Waits up to timeout_ms for its end and reaps it; a child still running then is
  // killed and reaped, and the result says it timed out. After the end, each call gives
  // the same result again.
  ChildEnd wait(int timeout_ms);
  // Kills it (SIGKILL) now and reaps it; how it ended (by itself, when it had before).
  ChildEnd kill();
  // Gives the child up, to be waited for and reaped by the code under test: its id, and
  // nothing of it is waited for, ended or closed here any more.
  pid_t release();

 private:
  friend ForkedChild start_child(const std::function<int()>& body, const ForkOptions& options);
  ChildEnd ended() const;

  sim_spawn::Child child_;
  std::string name_;
  bool timed_out_ = false;  // the wait's limit passed and the child was killed
  int timeout_ms_ = 0;      // the limit of the wait that saw the end
};

// Forks a child that runs `body` and ends with its result through _exit (no destructor and
// no exit handler of the test program runs in it unless the body calls exit itself). The
// test program's stdio streams are flushed first, so nothing buffered comes out twice. The
// child does not flush them at its end: a body that writes through stdio flushes what it
// wrote (the child touches no stdio lock on its own, since a lock another thread held at
// the fork stays held in the child). A child that could not be made is not started().
ForkedChild start_child(const std::function<int()>& body, const ForkOptions& options = {});

// Forks the child and waits for it at most timeout_ms (see wait()).
ChildEnd run_child(const std::function<int()>& body, int timeout_ms, const ForkOptions& options = {});
