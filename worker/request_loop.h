// The worker's process entry, its request loop and the reply lines.
//
// Request: one line per request, fields separated by TAB (id, method, arguments), each
// field escaped as unescapeField undoes it. Reply: one JSON object per line,
// {"id":...,"ok":true,"result":...} or {"id":...,"ok":false,"error":{"code":...,"message":...}}.
#pragma once

#include <cstddef>
#include <string_view>

// A request line longer than this is not served (its rest is skipped up to the LF).
inline constexpr size_t kMaxRequestLineBytes = 1024 * 1024;

// Writes one reply line to standard output with one write. C stdio is flushed first, and
// a toolkit diagnostic left without line end is ended, so that a reply line is always
// whole and on its own line. False when standard output cannot be written.
bool writeReply(std::string_view id, bool ok, std::string_view payload);
bool writeError(std::string_view id, std::string_view code, std::string_view message);

// Reads request lines from the descriptor until "quit", end of input or an end signal and
// answers each on standard output; returns the exit code 0.
int serveRequests(int input_fd);

// Start-up (log, connect, session id) and the request loop on standard input and output.
// Returns 0 after "quit" or end of input, 2 when the host connection fails. An end signal
// during the start-up returns 0 without any line on standard output, logging
// "<signal> received during start-up; no requests are taken" and "worker exiting".
int workerMain();
