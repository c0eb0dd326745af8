// The signals that end the process from outside, and the ends of its children.
//
// SIGTERM, SIGINT and SIGHUP (a parent or a terminal ending the process) ask it to end
// cleanly; SIGCHLD tells that a child has ended. Their handlers only set a flag and write
// a byte to a pipe (the wake pipe), so a thread blocked in poll() on its input can watch
// that pipe too; all the work happens on the main thread:
//   - the request loop polls its input together with the wake pipe;
//   - every wait inside a call ends once an end signal came (the call fails at once, the
//     request is answered, then the request loop ends), and runs the child reapers after a
//     SIGCHLD (serve_child_signal).
// SIGINT and SIGHUP that the parent left ignored stay ignored (a program started to
// survive its terminal keeps doing so). Once the end has begun, a further end signal ends
// the process at once (its default action).
#pragma once

// Installs the handlers and makes the wake pipe; true when they are in place (also on a
// later call).
bool install_end_signals();
// The first end signal received (SIGTERM, SIGINT or SIGHUP), 0 while none came.
int end_signal_received();
// The read end of the wake pipe (non-blocking), readable after any of the signals until
// drained; -1 before install_end_signals.
int end_signal_wake_fd();
// Empties the wake pipe.
void drain_end_signal_wake();
// Gives the end signals back their default action: from now on one ends the process at
// once. Called when the clean end begins.
void end_signals_default();
// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
const char* end_signal_name(int signal_number);

// A function that reaps the children one part of the program started and that have ended
// (waitpid without waiting, for its own children only). Each is added once.
using child_reaper_fn = void (*)();
void add_child_reaper(child_reaper_fn reaper);
// Runs every reaper (whether or not a SIGCHLD came).
void reap_ended_children();

// After a SIGCHLD runs the reapers (once per batch of signals).
void serve_child_signal();
