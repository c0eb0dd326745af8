// sim_host: a simulated host session for the worker's tests.
//
// It runs a callback service (packets of interfaces 0 and 4 from the worker, replies of
// interface 10 to its own calls), a message module of its own in the same process, a
// session manager that reads that module's queue, and a small model set (a part BRACKET
// and an assembly GEARBOX with parameters of every value kind) behind the toolkit calls.
//
// Control pipe: commands are JSON objects, one per line, on standard input; events are
// JSON objects, one per line, on standard output, each {"t":<seconds since start>,
// "event":<name>,...}. Anything else the process prints goes to standard error. End of
// input, SIGTERM, SIGINT or {"cmd":"quit"} end it (exit code 0, its RPC programs
// unregistered, its published record withdrawn); a start that fails writes one
// "start_failed" event and exits with code 2.
//
// The first event is "ready": pid, "callback" and "mm" ({program, version, address_type,
// netaddr as hex; mm also incarnation}) and "connection_id" (the module's address as a
// connection ID text). A worker registers the module's address as its host peer.
//
// Default answers: session requests are accepted keeping the requester's session id; a
// worker QUESTION gets an ACK at once and its reply later as a REPLY_TRANSFER (30 s);
// packets of a session the host never accepted get an RPC system error; the connect
// call (interface 4, function 3) makes the host call user_initialize (reversed procedure
// 2) back before its reply; the visit (690) calls the filter (97) and the action (98)
// back once per parameter while it serves the worker's nested calls.
//
// Commands ("cmd"; an "id" is echoed in the "ok"/"error" answer):
//   quit | state
//   settings     reply_transfer_timeout_s, mm_call_timeout_s, callback_wait_s,
//                call_timeout_s, session_poll_ms, user_initialize, version, build,
//                initialize_mrc
//   answer       function (omit: any), interface (4: a connect function), mode
//                (ack_then_reply | ack_with_reply | system_error | garbage | garbage_reply
//                | truncated: the acknowledgement cut in its header | truncated_reply: ACK,
//                then a reply cut in its result | no_answer | abort), ack_delay_ms, reply_delay_ms, wrong / wrong_ack
//                (sid | id | function | data_kind | comm_version | interface), status,
//                abort_reason, callback_mrc, callback_abort, during_function,
//                during_interface, during_mrc, count (0: for ever), default, names ("":
//                the ACK copies the worker's header, the reply names the host | host:
//                ACK, ACK_WITH_REPLY and reply name the host's callback service and
//                module | alias: as host, with 127.0.1.1 as their host part)
//   clear_plans
//   on_request   action (accept | accept_new_id | reject | ignore | abort | auto: reject
//                with the deadlock reason while a request of the host's own that outranks
//                it waits, else accept), reason, count, default
//   current      name ("" for none) | param: model, name, kind, value | clear_params:
//                model | reset_models
//   call         interface (10; 0 and 4 allowed), function, mrc (0..3), slot, status,
//                model, param, null_param, session ("last" | "new" | "a.b.c.d"), serial,
//                timeout_s, wrong (sid | comm_version | interface | garbage),
//                abort_after_ack, tag
//   request_session  serial, timeout_s, cancel_after_accept
//   send_message type (request | accept | reject | cancel | abort), sid ("last" | "request":
//                the worker's last session request, with its request id | "a.b.c.d"),
//                request_id, reason, mm ("gone": the message names a module address
//                where no module listens)
//   mm           switch ("alive=0", "incarnation=N", "exit=now", ...: the module's
//                switches) | mm_kill
//   publish      the host's record at the simulated name server (port: the command's,
//                else OSTNMSPORT, else 1239): the module's address as "_RPC_..." keys,
//                "_Version" (version, default "44.0"), "_Datecode" (datecode, default
//                "2025102"), "_Adr1" (the connection ID), "_ProcessName"
//                "Ostrane/Designer", "_PeerType" "1", and "_Display" (display) and
//                "_UserID" (user), upper-cased, only when given; "keys": {"K": "v"} adds
//                or replaces keys, {"K": null} leaves one out. Withdrawn again by
//                "withdraw" and when the host ends.
//
// Events: ready, ok, error, bye, state, packet (dir in | out | answer, interface,
// function, data_kind, kind, id, sid, mrc, comm_version, procedure, name), bad_packet,
// skip, stray_reply, busy, toolkit_call, connect, connect_request, answered,
// session_message, session_sent, session_ignored, host_call_result, host_request_result.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <iostream>
#include <string>

#include "sim/host/host.h"
#include "sim/host/host_control.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

// SIGTERM and SIGINT end the host as "quit" does: its registrations are removed.
void on_signal(int) {
  const char byte = 1;
  if (g_signal_pipe[1] >= 0) {
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
  }
}

// Standard input, line by line, waiting for a signal at the same time.
class LineReader {
 public:
  // 1 a line, 0 end of input or a signal, -1 a line longer than the command limit (dropped).
  int next(std::string* line) {
    line->clear();
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        const bool too_long = dropping_ || eol > simhost::kMaxCommandBytes;
        if (!too_long) line->assign(buffer_, 0, eol);
        buffer_.erase(0, eol + 1);
        dropping_ = false;
        return too_long ? -1 : 1;
      }
      if (buffer_.size() > simhost::kMaxCommandBytes) {
        // Keep nothing of an endless line; it is refused once its end arrives.
        buffer_.clear();
        dropping_ = true;
      }
      if (eof_) return 0;
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents != 0) return 0;
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A last line without its line end still counts.
        eof_ = true;
        if (!buffer_.empty() && !dropping_) buffer_.push_back('\n');
        else return 0;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  std::string buffer_;
  bool eof_ = false;
  bool dropping_ = false;
};

}  // namespace

int main() {
  // Keep the original standard output for the events alone.
  int events_fd = ::dup(STDOUT_FILENO);
  if (events_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  simhost::events_open(events_fd);
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  int code = 0;
  {
    simhost::Host host;
    std::string error;
    if (!host.start(&error)) {
      simhost::Event("start_failed").add("message", error).emit();
      simhost::events_close();
      return 2;
    }
    LineReader reader;
    std::string line;
    for (;;) {
      const int got = reader.next(&line);
      if (got == 0) break;
      if (got < 0) {
        simhost::Event("error").add("message", "command too long").emit();
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::string reason;
      auto command = simhost::parse_command(line, &reason);
      if (!command) {
        simhost::Event("error").add("message", "bad command: " + reason).emit();
        continue;
      }
      if (!host.command(*command)) break;
    }
    host.stop();
    if (!host.all_jobs_ended()) {
      // A call of the host still waits on the worker: end without unwinding under it.
      simhost::Event("bye").add("jobs_left", true).emit();
      simhost::events_close();
      std::fflush(nullptr);
      _exit(code);
    }
  }
  simhost::Event("bye").emit();
  simhost::events_close();
  return code;
}
