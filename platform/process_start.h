// Starting helper programs of the toolkit runtime in the background, and ending them.
//
// A program is started with posix_spawn from an argument vector (never through a shell):
// its standard streams are /dev/null, it inherits no other descriptor of this process,
// SIGPIPE (which this process ignores) is back at its default action and no signal is
// blocked. Starts answer 0 or the errno value of the failure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts argv[0] (a path; no search along PATH) with the arguments argv; *pid receives
// the child's process id. An empty argv or a path that cannot be run fails.
int tk_start_background_process(const std::vector<std::string>& argv, pid_t* pid);

// True when the child has ended; it is reaped then (its wait status in *status when
// given). A process that cannot be waited for (SIGCHLD ignored, or not a child) has ended
// when it no longer exists.
bool process_has_ended(pid_t pid, int* status = nullptr);

// Waits up to timeout_ms for the child to end and reaps it; true when it ended. The wait
// ends early (false, unless the child ended) at an end signal of its level
// (end_signals.h).
bool process_wait_end(pid_t pid, int timeout_ms, int* status = nullptr);

// Ends the child: waits up to wait_ms for it to end on its own, then sends SIGTERM and
// waits up to term_grace_ms more, then SIGKILL, and reaps it in every case. True when it
// ended before the SIGKILL. The waits end at the end level of a wait that starts now
// (end_signals.h): once it is reached the child gets SIGTERM and at most
// kHurriedStopGraceMs (within term_grace_ms) to end before the SIGKILL; the reap after
// SIGKILL is always waited for.
constexpr int kHurriedStopGraceMs = 300;
bool process_stop(pid_t pid, int wait_ms, int term_grace_ms);
