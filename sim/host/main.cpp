// sim_host: the simulated host session. Reads JSON-line commands on standard input and
// writes time-stamped JSON-line events on standard output; everything else the process
// or the libraries it uses would print there goes to standard error instead.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "sim/host/host.h"
#include "sim/host/host_control.h"

int main() {
  // Keep the original standard output for the events alone.
  int events_fd = ::dup(STDOUT_FILENO);
  if (events_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  simhost::events_open(events_fd);
  ::signal(SIGPIPE, SIG_IGN);

  int code = 0;
  bool clean = true;
  {
    simhost::Host host;
    std::string error;
    if (!host.start(&error)) {
      simhost::Event("start_failed").add("message", error).emit();
      simhost::events_close();
      return 2;
    }
    std::string line;
    while (true) {
      line.clear();
      // Bounded line read: a line longer than the command limit is refused whole.
      bool too_long = false;
      int ch;
      bool got_any = false;
      while ((ch = std::getchar()) != EOF) {
        got_any = true;
        if (ch == '\n') break;
        if (line.size() < simhost::kMaxCommandBytes) line.push_back(static_cast<char>(ch));
        else too_long = true;
      }
      if (!got_any && ch == EOF) break;
      if (too_long) {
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
    clean = host.all_jobs_ended();
    if (!clean) {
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
