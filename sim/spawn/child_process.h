// Starting a program as a child process, and waiting for it, ending it and reaping it:
// what the simulated peers and the tests use for every program they start, and for the
// children the tests fork to run code of their own (adopt).
//
// A program is started with posix_spawn from an argument vector (argv[0] is its path; no
// search along PATH, never through a shell). It gets:
//  - the environment given, or this process's;
//  - standard input, output and error each inherited, on /dev/null, on a file, on a pipe
//    to or from this process, or on a descriptor the caller holds;
//  - the end signals (SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM) at their default action,
//    except those it is told to inherit from this process, and no blocked signal;
//  - no other descriptor of this process, unless told to inherit them.
// The pipe ends this process keeps are close-on-exec, so no later child gets them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim_spawn {

// Where one standard stream of the program goes.
struct Stream {
  enum class Kind { inherit, null, pipe, file, descriptor };
  Kind kind = Kind::inherit;
  std::string path;  // file: its path
  int flags = 0;     // file: open flags; 0 reads standard input, writes (created, appended) an output
  int fd = -1;       // descriptor: the caller's, duplicated onto the stream (the caller still owns it)

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::null, {}, 0, -1}; }
  static Stream pipe() { return {Kind::pipe, {}, 0, -1}; }
  static Stream file(std::string path, int flags = 0) { return {Kind::file, std::move(path), flags, -1}; }
  static Stream descriptor(int fd) { return {Kind::descriptor, {}, 0, fd}; }
};

struct Options {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment;
  Stream in;
  Stream out;
  Stream err;
  // End signals that keep this process's disposition (an ignored one stays ignored)
  // instead of going back to their default action.
  std::vector<int> inherited_signals;
  // Descriptors of this process without close-on-exec stay open in the program.
  bool inherit_descriptors = false;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// An exit code from a wait status: the program's own code, or 128 + signal when a signal
// ended it.
int exit_code(int status);

// A started program. Destroying it closes the pipe ends it holds and kills (SIGKILL) and
// reaps the program if it still runs.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Started (and not released); stays true once the program ended.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // This process's ends of the pipes (-1 when the stream is no pipe, or closed).
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  void close_in();
  void close_out();
  void close_err();

  // True while the program runs; an ended one is reaped (its status in status()).
  bool running();
  // Waits up to timeout_ms (a negative time: without limit) for the end and reaps the
  // program; true when it ended (also when it had ended before).
  bool wait(int timeout_ms);
  // Sends the signal; false when the program is no longer there to take it.
  bool signal(int sig) const;
  // Sends `sig`, waits up to grace_ms (negative: without limit), then kills it (SIGKILL);
  // reaped in every case. True when it ended before the SIGKILL.
  bool end(int sig, int grace_ms);
  // Kills it (SIGKILL) and reaps it.
  void kill_and_reap();
  // The wait status once reaped, else -1.
  int status() const { return status_; }
  bool reaped() const { return reaped_; }
  // Hands a pipe end over to the caller, who closes it then; -1 when there is none.
  int take_in() { return std::exchange(in_, -1); }
  int take_out() { return std::exchange(out_, -1); }
  int take_err() { return std::exchange(err_, -1); }
  // Gives the process up: no longer waited for, ended or reaped here; its id.
  pid_t release();

 private:
  friend Child start(const Options& options, int* error);
  friend Child adopt(pid_t pid, int in, int out);
  void reset();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Starts the program; a Child that is not started() when that fails (*error, when given,
// receives the errno value).
Child start(const Options& options, int* error = nullptr);

// Takes over a child that this process forked itself, with this process's ends of the
// pipes to its standard input and from its standard output (-1: none): from then on it is
// waited for, ended and reaped, and the pipe ends are closed, as for a started program.
Child adopt(pid_t pid, int in = -1, int out = -1);

}  // namespace sim_spawn
