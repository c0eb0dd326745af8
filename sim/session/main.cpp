// Starts a simulated host session (name server, host with its message module, a private
// registry folder) for people who want to use the worker without a real host.
//
//   brantel_sim_session --run PROGRAM   runs PROGRAM (the worker) on this terminal's
//                                       standard input and output with the settings that
//                                       find the session; stops everything when it ends
//                                       (also on Ctrl-C) and returns its exit code
//   brantel_sim_session                 prints the settings ("export NAME=value" lines)
//                                       and keeps the session until its standard input
//                                       ends, or Ctrl-C / SIGTERM
//
// Nothing is left behind: the simulated peers are ended and reaped, the worker's message
// module too (this process adopts it), and the registry folder is removed.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/session/sim_session.h"
#include "sim/spawn/child_process.h"

namespace {

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// Every process this one adopted (the worker's message module once the worker is gone;
// it ends when it sees its parent gone) is waited for, up to a deadline.
void reap_adopted(int timeout_ms) {
  const long long deadline = sim_session::now_ms() + timeout_ms;
  for (;;) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r > 0) continue;
    if (sim_session::now_ms() >= deadline) return;
    ::usleep(20000);
  }
}

int run(sim_session::SimSession& session, const char* program) {
  sim_spawn::Options options;
  options.argv = {program};
  // The worker's daily log goes where the user's settings say, not into the session.
  options.environment = session.worker_environment({}, false);
  // The worker takes Ctrl-C as usual (its end signals start at their default action); the
  // simulated peers were started ignoring it.
  int error = 0;
  sim_spawn::Child worker = sim_spawn::start(options, &error);
  if (!worker.started()) {
    std::fprintf(stderr, "cannot start %s: %s\n", program, std::strerror(error));
    return 127;
  }
  bool forwarded = false;
  while (!worker.wait(50)) {
    // SIGTERM or SIGHUP to this process ends the worker too (Ctrl-C reaches it directly).
    if (g_signal != 0 && g_signal != SIGINT && !forwarded) {
      worker.signal(SIGTERM);
      forwarded = true;
    }
  }
  const int status = worker.status();
  return status < 0 ? 1 : sim_spawn::exit_code(status);
}

int serve(sim_session::SimSession& session) {
  std::printf("# simulated host session ready (host pid %d); use these settings, e.g. with eval:\n",
              static_cast<int>(session.host_pid()));
  for (const char* name : {"BRANTEL_REGISTRY_DIR", "OSTNMSPORT", "HOST_COMM_MSG_EXE"}) {
    for (const std::string& e : session.worker_environment({}, false)) {
      if (e.compare(0, std::strlen(name) + 1, std::string(name) + "=") == 0) std::printf("export %s\n", e.c_str());
    }
  }
  std::printf("# end this program (Ctrl-C, or end its input) to stop the session\n");
  std::fflush(stdout);
  while (g_signal == 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool run_mode = argc == 3 && std::strcmp(argv[1], "--run") == 0;
  if (argc != 1 && !run_mode) {
    std::fprintf(stderr, "usage: %s [--run PROGRAM]\n", argv[0]);
    return 2;
  }
  // The simulated peers start with Ctrl-C ignored: it is meant for the worker, and this
  // program ends them in order afterwards.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  int code = 0;
  {
    sim_session::SimSession session;
    catch_signals();
    if (!session.ok()) {
      std::fprintf(stderr, "the simulated session did not start: %s\n", session.failure().c_str());
      return 1;
    }
    code = run_mode ? run(session, argv[1 + 1]) : serve(session);
    session.stop_host();
  }  // the name server ends, the registry folder is removed
  reap_adopted(20000);
  return code;
}
