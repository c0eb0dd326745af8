#include "worker/request_loop.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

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
  std::string line = "{\"id\":";
  line += jsonQuote(id);
  line += ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":";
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

enum class LineStatus { kLine, kTooLong, kEnd, kReadError };

// Reads the bytes up to the next LF (not kept). One CR directly before the LF is dropped.
// At most kMaxRequestLineBytes are kept; the rest of a longer line is read and dropped,
// and tabDropped tells whether that rest held a TAB.
LineStatus readRequestLine(std::streambuf* in, std::string& line, bool& tabDropped) {
  line.clear();
  tabDropped = false;
  bool any = false;
  bool overflow = false;
  bool endedByLf = false;
  for (;;) {
    int c;
    try {
      c = in->sbumpc();
    } catch (const std::exception& e) {
      // Standard input that cannot be read (a directory, a non-blocking pipe with nothing
      // in it, an I/O error) ends the requests as end of input does.
      logLine(std::string("standard input cannot be read: ") + logSafe(e.what()));
      return LineStatus::kReadError;
    }
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') {
      endedByLf = true;
      break;
    }
    if (line.size() <= kMaxRequestLineBytes) {
      line.push_back(static_cast<char>(c));
    } else {
      overflow = true;
      if (c == '\t') tabDropped = true;
    }
  }
  if (!any) return LineStatus::kEnd;
  if (endedByLf && !line.empty() && line.back() == '\r') line.pop_back();
  if (overflow || line.size() > kMaxRequestLineBytes) return LineStatus::kTooLong;
  return LineStatus::kLine;
}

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

}  // namespace

int serveRequests(std::istream& in, std::ostream& out) {
  std::string line;
  bool tabDropped = false;
  for (;;) {
    const LineStatus status = in.rdbuf() != nullptr ? readRequestLine(in.rdbuf(), line, tabDropped) : LineStatus::kEnd;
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

int workerMain() {
  // A closed standard error (or output) must not end the worker through SIGPIPE: logging
  // never stops it, and a failed write is only a failed write. The transport does the
  // same once it serves calls back.
  ::signal(SIGPIPE, SIG_IGN);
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

  return serveRequests(std::cin, std::cout);
}
