#include "worker/request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>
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

void writeReply(std::ostream& out, std::string_view id, bool ok, std::string_view payload) {
  // One buffer for every reply line: it keeps its capacity, so a reply costs no allocation.
  static std::string line;
  line.assign("{\"id\":\"");
  appendJsonEscaped(line, id);
  line += ok ? "\",\"ok\":true,\"result\":" : "\",\"ok\":false,\"error\":";
  line += payload;
  line += "}\n";
  // Toolkit diagnostics share standard output: they go out first, and the reply line
  // always starts a line of its own.
  stdout_finish_line();
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

void writeError(std::ostream& out, std::string_view id, std::string_view code, std::string_view message) {
  std::string payload = "{\"code\":";
  payload += jsonQuote(code);
  payload += ",\"message\":";
  payload += jsonQuote(message);
  payload += '}';
  writeReply(out, id, false, payload);
}

namespace {

enum class LineStatus { kLine, kTooLong, kEnd, kReadError, kEndSignal };

// Request lines from a stream. Bytes are taken from the stream in chunks of what it has
// buffered (asking it to wait only when it has nothing), kept here, and scanned for LF
// with memchr, so a line costs no per-byte stream call.
//
// With the stream's descriptor given, a wait for input is a poll() of that descriptor
// together with the end signals' wake pipe, so an end signal wakes the reader; a signal
// that only tells a child ended has its child reaped and the wait goes on. A non-blocking
// descriptor is not polled: its read fails at once, as it did before.
class LineReader {
 public:
  LineReader(std::streambuf* in, int fd) : in_(in), fd_(fd) {
    if (fd_ >= 0) {
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || (flags & O_NONBLOCK) != 0) fd_ = -1;
    }
  }

  // The bytes up to the next LF (not kept). One CR directly before the LF is dropped. At
  // most kMaxRequestLineBytes are kept; the rest of a longer line is read and dropped, and
  // tabDropped tells whether that rest held a TAB.
  LineStatus next(std::string& line, bool& tabDropped) {
    line.clear();
    tabDropped = false;
    bool any = false;
    bool overflow = false;
    for (;;) {
      if (begin_ == end_) {
        const LineStatus filled = fill();
        if (filled == LineStatus::kReadError || filled == LineStatus::kEndSignal) return filled;
        if (filled == LineStatus::kEnd) break;
      }
      any = true;
      const char* start = buffer_ + begin_;
      const size_t size = end_ - begin_;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', size));
      const std::string_view part(start, lf != nullptr ? static_cast<size_t>(lf - start) : size);
      begin_ += part.size() + (lf != nullptr ? 1 : 0);
      const size_t room = kMaxRequestLineBytes + 1 - std::min(line.size(), kMaxRequestLineBytes + 1);
      line.append(part.substr(0, room));
      if (part.size() > room) {
        overflow = true;
        if (part.substr(room).find('\t') != std::string_view::npos) tabDropped = true;
      }
      if (lf != nullptr) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        break;
      }
    }
    if (!any) return LineStatus::kEnd;
    if (overflow || line.size() > kMaxRequestLineBytes) return LineStatus::kTooLong;
    return LineStatus::kLine;
  }

 private:
  // Waits until the descriptor has input (or its end, or an error, which the read then
  // tells) or an end signal came.
  bool wait_for_input() {
    const int wake = end_signal_wake_fd();
    for (;;) {
      if (end_signal_received() != 0) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      if (n < 0 && errno != EINTR) return true;
      if (n > 0 && fds[1].revents != 0) {
        drain_end_signal_wake();
        serve_child_signal();
      }
      if (n > 0 && fds[0].revents != 0) return end_signal_received() == 0;
    }
  }

  LineStatus fill() {
    begin_ = end_ = 0;
    if (in_ == nullptr) return LineStatus::kEnd;
    if (fd_ >= 0 && in_->in_avail() <= 0 && !wait_for_input()) return LineStatus::kEndSignal;
    try {
      // sgetc waits for input when the stream has nothing buffered; then take what it has.
      if (in_->sgetc() == std::char_traits<char>::eof()) return LineStatus::kEnd;
      const std::streamsize ready = std::clamp<std::streamsize>(in_->in_avail(), 1, sizeof buffer_);
      end_ = static_cast<size_t>(std::max<std::streamsize>(in_->sgetn(buffer_, ready), 0));
    } catch (const std::exception& e) {
      // Standard input that cannot be read (a directory, a non-blocking pipe with nothing
      // in it, an I/O error) ends the requests as end of input does.
      logLine(std::string("standard input cannot be read: ") + logSafe(e.what()));
      return LineStatus::kReadError;
    }
    return end_ > 0 ? LineStatus::kLine : LineStatus::kEnd;
  }

  std::streambuf* in_;
  int fd_;
  char buffer_[16384];
  size_t begin_ = 0;
  size_t end_ = 0;
};

void serveOne(std::ostream& out, const std::string& id, const std::string& method,
              const std::vector<std::string>& args) {
  try {
    const std::string payload = dispatchRequest(method, args);
    writeReply(out, id, true, payload);
  } catch (const std::exception& e) {
    logLine("error in " + logSafe(method) + ": " + logSafe(e.what()));
    writeError(out, id, "E_NATIVE", e.what());
  } catch (...) {
    logLine("unknown error in " + logSafe(method));
    writeError(out, id, "E_NATIVE", "原生调用发生未知错误");
  }
}

// The end of the requests that an end signal asks for; further signals now end the
// process at once.
void logEndSignal(int signal_number) {
  end_signals_default();
  logLine(std::string(end_signal_name(signal_number)) + " received; no further requests are taken");
}

// An end signal noticed while a call waits: the call is not answered, and the worker ends
// as at end of input (the exit handlers shut the communication layer down).
[[noreturn]] void endInsideCall(int signal_number) {
  logEndSignal(signal_number);
  logLine("worker exiting");
  std::cout.flush();
  std::exit(0);
}

int serveLines(std::istream& in, int fd, std::ostream& out) {
  std::string line;
  bool tabDropped = false;
  LineReader reader(in.rdbuf(), fd);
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
    const std::vector<std::string_view> fields = splitFields(line);
    // A line without any TAB is no request. An overlong request whose first TAB lies in
    // the dropped rest is still answered, with the id as far as it was kept.
    if (fields.size() < 2 && !tabDropped) continue;
    const std::string id = unescapeField(fields[0]);
    if (status == LineStatus::kTooLong) {
      logLine("request line too long");
      writeError(out, id, "E_NATIVE",
                 "请求行过长（上限 " + std::to_string(kMaxRequestLineBytes) + " 字节）");
      if (!out.good()) break;
      continue;
    }
    const std::string method = unescapeField(fields[1]);
    std::vector<std::string> args;
    args.reserve(fields.size() - 2);
    for (size_t i = 2; i < fields.size(); ++i) args.push_back(unescapeField(fields[i]));
    if (method == "quit") {
      writeReply(out, id, true, "{\"bye\":true}");
      break;
    }
    serveOne(out, id, method, args);
    // A helper that ended during the request is reaped now.
    serve_child_signal();
    // Nobody reads replies any more once standard output fails (the parent closed it):
    // take no further requests and end as at end of input.
    if (!out.good()) {
      logLine("standard output cannot be written; no further requests are taken");
      break;
    }
  }
  logLine("worker exiting");
  return 0;
}

}  // namespace

int serveRequests(std::istream& in, std::ostream& out) { return serveLines(in, -1, out); }

int workerMain() {
  // A closed standard error (or output) must not end the worker through SIGPIPE: logging
  // never stops it, and a failed write is only a failed write. The transport does the
  // same once it serves calls back.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP end the worker as end of input does; the ends of the
  // helpers it starts are noticed at once.
  if (!install_end_signals()) logLine("the end signals cannot be handled");
  set_end_handler(endInsideCall);
  std::ios::sync_with_stdio(false);
  logLine(std::string("brantel ") + kWorkerVersion + " starting, pid=" + std::to_string(::getpid()));

  WorkerState& state = workerState();
  tk_boolean randomChoice = 0;
  const TkError e = TkHostConnect("", "", "", "", 0, 60, &randomChoice, &state.processHandle);
  if (e != TK_NO_ERROR) {
    logLine("TkHostConnect failed: " + std::to_string(e));
    const std::string message = "无法连接 Ostrane（TkError=" + std::to_string(e) +
                                "）。请确认 Ostrane 已启动" +
                                "，且 HOST_COMM_MSG_EXE 指向 Common Files\\amd64_win\\obj\\host_comm_msg.exe。";
    writeError(std::cout, "0", "E_HOST_CONNECT", message);
    return 2;
  }

  connect_id id{};
  if (TkHostConnectIdGet(id) == TK_NO_ERROR) state.sessionId.assign(id, ::strnlen(id, sizeof id));
  logLine("connected, session=" + logSafe(state.sessionId));

  return serveLines(std::cin, STDIN_FILENO, std::cout);
}
