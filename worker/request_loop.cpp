#include "worker/request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "connect/host_connect.h"
#include "platform/end_signals.h"
#include "platform/kit_diag.h"
#include "toolkit/api/toolkit.h"
#include "worker/dispatch.h"
#include "worker/json_text.h"
#include "worker/log_file.h"
#include "worker/worker_state.h"

WorkerState& workerState() {
  static WorkerState state;
  return state;
}

namespace {

// A reused buffer that grew beyond this for one large line or reply is given back after it.
constexpr size_t kKeptBufferBytes = 64 * 1024;

// Writes all bytes to standard output, going on after a signal or a short write; false
// when the descriptor fails (nobody reads it any more).
bool writeToStandardOutput(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(STDOUT_FILENO, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

bool writeReply(std::string_view id, bool ok, std::string_view payload) {
  // One buffer for every reply line: it keeps its capacity, so a reply costs no allocation.
  static std::string line;
  constexpr std::string_view kStart = "{\"id\":\"";
  constexpr std::string_view kResult = "\",\"ok\":true,\"result\":";
  constexpr std::string_view kError = "\",\"ok\":false,\"error\":";
  line.clear();
  line.append(kStart);
  appendJsonEscaped(line, id);
  line.append(ok ? kResult : kError);
  line.append(payload);
  line.append("}\n", 2);
  // Toolkit diagnostics share standard output: they go out first, and the reply line
  // always starts a line of its own. The line itself goes out in one write.
  stdout_finish_line();
  const bool written = writeToStandardOutput(line.data(), line.size());
  // A reply of a megabyte does not keep its buffer for the rest of the process.
  if (line.capacity() > kKeptBufferBytes) std::string().swap(line);
  return written;
}

bool writeError(std::string_view id, std::string_view code, std::string_view message) {
  std::string payload = "{\"code\":";
  payload += jsonQuote(code);
  payload += ",\"message\":";
  payload += jsonQuote(message);
  payload += '}';
  return writeReply(id, false, payload);
}

namespace {

enum class LineStatus { kLine, kTooLong, kEnd, kReadError, kEndSignal };

// Request lines from a descriptor. Bytes are read in chunks into a buffer of the reader's
// own and scanned for LF with memchr; a line that lies whole in the buffer is handed out
// as a view into it, and only one that spans reads is gathered in a second buffer.
//
// A wait for input is a poll() of the descriptor together with the end signals' wake
// pipes, so an end signal wakes the reader; a signal that only tells a child ended has its
// child reaped and the wait goes on. A non-blocking descriptor is not polled: its read
// fails at once, and an empty one ends the requests.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(new char[kChunkBytes]) {
    const int flags = ::fcntl(fd_, F_GETFL);
    poll_ = flags >= 0 && (flags & O_NONBLOCK) == 0;
  }

  // The bytes up to the next LF (not kept); the view is valid until the next call. One CR
  // directly before the LF is dropped. At most kMaxRequestLineBytes are kept; the rest of
  // a longer line is read and dropped, and tabDropped tells whether that rest held a TAB.
  LineStatus next(std::string_view& line, bool& tabDropped) {
    line = {};
    tabDropped = false;
    if (spanning_.capacity() > kKeptBufferBytes) std::string().swap(spanning_);
    spanning_.clear();
    bool any = false;
    bool spans = false;
    bool overflow = false;
    bool lineEnd = false;
    for (;;) {
      if (begin_ == end_) {
        const LineStatus filled = fill();
        if (filled == LineStatus::kReadError || filled == LineStatus::kEndSignal) return filled;
        if (filled == LineStatus::kEnd) break;
      }
      any = true;
      const char* start = buffer_.get() + begin_;
      const size_t size = end_ - begin_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', size));
      const std::string_view part(start, lf != nullptr ? static_cast<size_t>(lf - start) : size);
      begin_ += part.size() + (lf != nullptr ? 1 : 0);
      lineEnd = lf != nullptr;
      if (lineEnd) ++linesInChunk_;
      if (lineEnd && !spans) {
        line = part;
        break;
      }
      spans = true;
      const size_t room = kMaxRequestLineBytes + 1 - std::min(spanning_.size(), kMaxRequestLineBytes + 1);
      spanning_.append(part.substr(0, room));
      if (part.size() > room) {
        overflow = true;
        if (part.substr(room).find('\t') != std::string_view::npos) tabDropped = true;
      }
      if (lf != nullptr) break;
    }
    if (!any) return LineStatus::kEnd;
    if (spans) line = spanning_;
    // The last line of the input keeps a CR it ends with: only a CR before an LF is dropped.
    if (lineEnd && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (overflow || line.size() > kMaxRequestLineBytes) return LineStatus::kTooLong;
    return LineStatus::kLine;
  }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;

  // Waits until the descriptor has input (or its end, or an error, which the read then
  // tells) or an end signal came.
  bool wait_for_input() {
    for (;;) {
      // A helper that ended is reaped before the wait (also one whose SIGCHLD a wait
      // inside a call noticed).
      serve_child_signal();
      if (end_signal_received() != 0) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {child_signal_wake_fd(), POLLIN, 0}};
      const int n = poll_unless_ended(fds, 2, -1);
      if (n == kPollEnded) return false;
      if (n < 0) return true;  // the read tells what is wrong
      if (fds[0].revents != 0) return true;
    }
  }

  LineStatus fill() {
    begin_ = end_ = 0;
    ssize_t n = -1;
    // Input that is there already is read without a poll first: a read that must not wait
    // takes what there is, and only an empty pipe falls back to the poll. A reader in
    // lock-step with its parent finds its input empty each time: after a miss the next
    // reads go straight to the poll, twice as many after each further miss (up to 64),
    // unless the last chunk held more than one line (the input runs ahead again).
    const bool ahead = linesInChunk_ > 1;
    linesInChunk_ = 0;
    const bool tryNowait = poll_ && nowait_ && (ahead || nowaitPause_ == 0);
    if (!tryNowait && nowaitPause_ > 0) --nowaitPause_;
    if (tryNowait) {
      iovec into{buffer_.get(), kChunkBytes};
      do {
        n = ::preadv2(fd_, &into, 1, -1, RWF_NOWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        nowaitMisses_ = 0;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        nowaitMisses_ = std::min(nowaitMisses_ + 1, kMaxNowaitMisses);
        nowaitPause_ = size_t{1} << nowaitMisses_;
      } else if (errno == EOPNOTSUPP || errno == EINVAL) {
        nowait_ = false;  // kernels and files without such reads say so; poll from then on
      }
    }
    if (n < 0) {
      if (poll_ && !wait_for_input()) return LineStatus::kEndSignal;
      do {
        n = ::read(fd_, buffer_.get(), kChunkBytes);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
      // Standard input that cannot be read (a directory, a non-blocking pipe with nothing
      // in it, an I/O error) ends the requests as end of input does.
      logLine(std::string("standard input cannot be read: ") + logSafe(std::strerror(errno)));
      return LineStatus::kReadError;
    }
    end_ = static_cast<size_t>(n);
    return n > 0 ? LineStatus::kLine : LineStatus::kEnd;
  }

  int fd_;
  bool poll_ = false;
  static constexpr size_t kMaxNowaitMisses = 6;  // pauses up to 64 reads

  bool nowait_ = true;        // reads that must not wait are available
  size_t linesInChunk_ = 0;   // lines ended in the current chunk
  size_t nowaitMisses_ = 0;   // reads that must not wait that found nothing, in a row
  size_t nowaitPause_ = 0;    // reads left that poll at once
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string spanning_;  // a line that spans reads
};

// The one failure of a request that an end signal interrupted.
constexpr std::string_view kEndedMessage = "工作进程正在结束，请求未完成";

// Runs the request, its result put into payload; false when its reply could not be written.
// A request during which the end of the process cut a wait or a call short (or refused a
// call) is answered with one failure, whatever its handler made of the failed calls: a
// result built from them would be wrong, not partial.
bool serveOne(std::string_view id, std::string_view method, const std::vector<std::string>& args,
              std::string& payload) {
  const uint64_t cutsBefore = cuts_by_end();
  const auto endedDuring = [&]() { return cuts_by_end() != cutsBefore; };
  const auto answerEnded = [&]() {
    logLine("error in " + logSafe(method) + ": " + std::string(kEndedMessage));
    return writeError(id, "E_NATIVE", kEndedMessage);
  };
  try {
    dispatchRequest(method, args, payload);
    if (endedDuring()) return answerEnded();
    return writeReply(id, true, payload);
  } catch (const std::exception& e) {
    if (endedDuring()) return answerEnded();
    logLine("error in " + logSafe(method) + ": " + logSafe(e.what()));
    return writeError(id, "E_NATIVE", e.what());
  } catch (...) {
    if (endedDuring()) return answerEnded();
    logLine("unknown error in " + logSafe(method));
    return writeError(id, "E_NATIVE", "原生调用发生未知错误");
  }
}

// The end of the requests that an end signal asks for; a further signal hurries the
// clean-up (see end_signals.h).
void logEndSignal(int signal_number) {
  logLine(std::string(end_signal_name(signal_number)) + " received; no further requests are taken");
}

}  // namespace

int serveRequests(int input_fd) {
  LineReader reader(input_fd);
  std::string_view line;
  bool tabDropped = false;
  // Kept across lines with their capacity, so a request costs no allocation of its own.
  std::vector<std::string_view> fields;
  std::string idStore;      // an id that held escapes, unescaped
  std::string methodStore;  // the same for the method
  std::vector<std::string> args;
  std::string payload;
  for (;;) {
    // A signal ends the requests before the next line, even one already buffered.
    LineStatus status = LineStatus::kEndSignal;
    if (end_signal_received() == 0) status = reader.next(line, tabDropped);
    if (status == LineStatus::kEndSignal) {
      logEndSignal(end_signal_received());
      break;
    }
    if (status == LineStatus::kEnd || status == LineStatus::kReadError) break;
    if (line.empty()) continue;
    // No method reads more than kMaxRequestArgs arguments: the fields after those are
    // not split off, so a line of a million TABs costs no more than one of three.
    splitFields(line, 2 + kMaxRequestArgs, fields);
    // A line without any TAB is no request. An overlong request whose first TAB lies in
    // the dropped rest is still answered, with the id as far as it was kept.
    if (fields.size() < 2 && !tabDropped) continue;
    // The id and the method are views into the line unless they held escapes.
    const std::string_view id = unescapedField(fields[0], idStore);
    if (status == LineStatus::kTooLong) {
      logLine("request line too long");
      const bool written = writeError(id, "E_NATIVE",
                                      "请求行过长（上限 " + std::to_string(kMaxRequestLineBytes) + " 字节）");
      if (!written) break;
      continue;
    }
    const std::string_view method = unescapedField(fields[1], methodStore);
    args.resize(fields.size() - 2);
    for (size_t i = 0; i < args.size(); ++i) assignUnescapedField(args[i], fields[i + 2]);
    if (method == "quit") {
      writeReply(id, true, "{\"bye\":true}");
      break;
    }
    const bool written = serveOne(id, method, args, payload);
    // A helper that ended during the request is reaped now.
    serve_child_signal();
    // Nobody reads replies any more once standard output fails (the parent closed it):
    // take no further requests and end as at end of input.
    if (!written) {
      logLine("standard output cannot be written; no further requests are taken");
      break;
    }
    // A megabyte field does not keep its buffer for the rest of the process.
    for (std::string* text : {&idStore, &methodStore, &payload}) {
      if (text->capacity() > kKeptBufferBytes) std::string().swap(*text);
    }
    for (std::string& arg : args) {
      if (arg.capacity() > kKeptBufferBytes) std::string().swap(arg);
    }
  }
  logLine("worker exiting");
  return 0;
}

int workerMain() {
  // A closed standard error (or output) must not end the worker through SIGPIPE: logging
  // never stops it, and a failed write is only a failed write. The transport does the
  // same once it serves calls back.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP end the worker as end of input does: a request being served
  // fails at once and is answered, then no further request is taken. The ends of the
  // helpers it starts are noticed at once.
  if (!install_end_signals()) logLine("the end signals cannot be handled");
  std::ios::sync_with_stdio(false);
  logLine(std::string("brantel ") + kWorkerVersion + " starting, pid=" + std::to_string(::getpid()));

  WorkerState& state = workerState();
  tk_boolean randomChoice = 0;
  const TkError e = TkHostConnect("", "", "", "", 0, 60, &randomChoice, &state.processHandle);
  // An end signal during the start-up (its waits end at it) ends the worker before any
  // request: whatever the connection gave, no line goes to standard output.
  if (end_signal_received() != 0) {
    logLine(std::string(end_signal_name(end_signal_received())) + " received during start-up; no requests are taken");
    logLine("worker exiting");
    return 0;
  }
  if (e != TK_NO_ERROR) {
    logLine("TkHostConnect failed: " + std::to_string(e));
    const std::string message = "无法连接 Ostrane（TkError=" + std::to_string(e) +
                                "）。请确认 Ostrane 已启动" +
                                "，且 HOST_COMM_MSG_EXE 指向 Common Files\\amd64_win\\obj\\host_comm_msg.exe。";
    writeError("0", "E_HOST_CONNECT", message);
    return 2;
  }

  connect_id id{};
  if (TkHostConnectIdGet(id) == TK_NO_ERROR) state.sessionId.assign(id, ::strnlen(id, sizeof id));
  logLine("connected, session=" + logSafe(state.sessionId));

  return serveRequests(STDIN_FILENO);
}
