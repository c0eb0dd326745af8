// The worker's process entry, its request loop and the reply lines.
//
// Request: one line per request, fields separated by TAB (id, method, arguments), each
// field escaped as unescapeField undoes it. Reply: one JSON object per line,
// {"id":...,"ok":true,"result":...} or {"id":...,"ok":false,"error":{"code":...,"message":...}}.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>

// A request line longer than this is not served (its rest is skipped up to the LF).
inline constexpr size_t kMaxRequestLineBytes = 1024 * 1024;

// Writes one reply line and flushes. C stdio is flushed first, so that a toolkit
// diagnostic printed with printf never lands inside a reply line.
void writeReply(std::ostream& out, std::string_view id, bool ok, std::string_view payload);
void writeError(std::ostream& out, std::string_view id, std::string_view code, std::string_view message);

// Reads request lines until "quit" or end of input and answers each; returns the exit code 0.
int serveRequests(std::istream& in, std::ostream& out);

// Start-up (log, connect, session id) and the request loop on standard input and output.
// Returns 0 after "quit" or end of input, 2 when the host connection fails.
int workerMain();
