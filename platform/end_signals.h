// The signals that end the process from outside, and the ends of its children.
//
// SIGTERM, SIGINT and SIGHUP (a parent or a terminal ending the process) ask it to end
// cleanly; SIGCHLD tells that a child has ended. Their handlers only set flags, write a
// byte to a pipe and shut down the sockets of blocking calls in progress; all other work
// happens on the main thread.
//
// The end has two levels:
//   - the first end signal begins the end: every wait that serves the work (a request, the
//     start-up, a call to the host) ends at once, the work fails, and the process cleans
//     up (its module told to stop, its registrations removed) and ends;
//   - a second end signal hurries the end: the clean-up's own waits end at once too, the
//     clean-up does only what needs no waiting, and the process then ends killed by that
//     signal (finish_end). Should the clean-up still not be over a second later, the
//     process is killed by that signal at once; a third end signal kills it at once.
// Each level has a wake pipe that becomes readable for good when the level is reached (it
// is never drained), so any number of waits, on any thread, can poll it beside their own
// descriptors. SIGCHLD has a pipe of its own, drained when the children are served.
//
// SIGINT and SIGHUP that the parent left ignored stay ignored (a program started to
// survive its terminal keeps doing so).
//
// The RPC library blocks every signal while a call of it waits for its answer; a thread
// that install_end_signals starts, and that does nothing else, keeps the end signals and
// the hurried clean-up's alarm unblocked, so their handlers run during such a call too.
#pragma once

#include <poll.h>

#include <cstdint>

// Installs the handlers, makes the wake pipes and starts the thread that takes the end
// signals; true when they are in place (also on a later call).
bool install_end_signals();

// The first end signal received (SIGTERM, SIGINT or SIGHUP), 0 while none came.
int end_signal_received();
// Whether a second end signal came (the clean-up is hurried).
bool end_hurried();

// How far the end must have come for a wait to stop: the work's waits stop at the first
// end signal, the clean-up's waits at the second.
enum class end_level { begun, hurried };
bool end_reached(end_level level);
// The level at which a wait that starts now stops: the first end signal while the work
// goes on, the second once the end has begun (the clean-up's waits). The default of every
// wait below.
end_level next_end_level();

// The read end of a level's wake pipe: readable for good once the level is reached (never
// drained); -1 before install_end_signals.
int end_wake_fd(end_level level = next_end_level());
// The read end of the child pipe: readable after a SIGCHLD until serve_child_signal.
int child_signal_wake_fd();

// Sleeps up to milliseconds, ending early once the level is reached; true when it slept
// the whole time. Returns at once (false) when the level is reached already.
bool pause_unless_ended(int64_t milliseconds, end_level level = next_end_level());

// poll() on the descriptors together with the level's wake pipe, going on after EINTR
// with what is left of timeout_ms (negative: no limit). Answers as poll() does, or
// kPollEnded once the level is reached (checked before and after the wait). At most
// kMaxPolledDescriptors descriptors.
constexpr int kPollEnded = -2;
constexpr int kMaxPolledDescriptors = 15;
int poll_unless_ended(pollfd* fds, int count, int timeout_ms, end_level level = next_end_level());

// A socket that a blocking call (an RPC inside the library, a read) waits on: while it is
// registered, an end signal shuts it down, so the call fails at once instead of waiting
// for its peer. Register it before checking the end flag that decides whether to call.
// Any thread; a few at once.
class end_wake_socket {
 public:
  explicit end_wake_socket(int fd);
  ~end_wake_socket();
  end_wake_socket(const end_wake_socket&) = delete;
  end_wake_socket& operator=(const end_wake_socket&) = delete;

 private:
  int slot_;
};

// A wait or a call that the end cut short or refused notes it here, so that the work it
// served can tell a failure of the end apart from a peer's answer. Counts for the process.
void note_cut_by_end();
uint64_t cuts_by_end();

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
const char* end_signal_name(int signal_number);

// Called last on the way out: after a hurried end the process ends killed by the signal
// that hurried it (so the parent sees what it asked for); otherwise it returns.
void finish_end();

// A function that reaps the children one part of the program started and that have ended
// (waitpid without waiting, for its own children only). Each is added once.
using child_reaper_fn = void (*)();
void add_child_reaper(child_reaper_fn reaper);
// Runs every reaper (whether or not a SIGCHLD came).
void reap_ended_children();

// After a SIGCHLD drains the child pipe and runs the reapers (once per batch of signals).
void serve_child_signal();

// For tests only: forgets the end signals received (both levels, their wake pipes drained,
// the count of cuts cleared), so that a test process can raise one again. Never called by
// the program.
void reset_end_state_for_tests();
