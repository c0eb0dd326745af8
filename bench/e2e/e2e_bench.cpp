// The whole road timed against its floors, in one run, on a simulated host session:
//
//  1. "ping" lock-step and pipelined through the worker (connected to the session) against
//     the minimal line-echo loop (bench_ping runs both; target: within 1.1x).
//  2. One host call ("model.current") and one "param.list" of 100 parameters against the
//     ONC RPC round-trip floor: null-procedure calls over TCP on loopback, measured here,
//     times the number of RPCs the request made (counted from the simulated host's events
//     and the worker's message-module log; target: within 1.5x).
//  3. Start-up to the first reply against its floor: the RPCs it makes times the round
//     trip, plus two process starts (the worker and its message module, each timed as a
//     start of a program that loads the same libraries and ends at once; target: 2x).
//
// Each figure of 2 and 3 is the best of a few batches, and each batch is timed right after
// a batch of null calls, whose best gives its floor: both see the machine in the same state.
//
//   bench_e2e [PING_COUNT] [CALL_COUNT]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the ONC RPC floor --------------------------------------------------------------------

constexpr unsigned long kNullProgram = 0x3FFFFF01;

// The library's routine for "no data", in the shape its calls take.
xdrproc_t no_data() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

void null_dispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc == 0) {
    svc_sendreply(transport, no_data(), nullptr);
  } else {
    svcerr_noproc(transport);
  }
}

// Null-procedure calls over one TCP connection on loopback, served by a thread of this
// process; set up once, then timed in batches between the batches of the figure it is the
// floor of, so both see the machine in the same state.
class NullCallProbe {
 public:
  NullCallProbe() {
    SVCXPRT* server = svctcp_create(RPC_ANYSOCK, 0, 0);
    // Protocol 0: nothing goes to a portmapper; the client is pointed at the port directly.
    if (server == nullptr || !svc_register(server, kNullProgram, 1, null_dispatch, 0)) return;
    std::thread([] { svc_run(); }).detach();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->xp_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int socket = RPC_ANYSOCK;
    client_ = clnttcp_create(&address, kNullProgram, 1, &socket, 0, 0);
    for (int i = 0; client_ != nullptr && i < 200; ++i) one();
  }
  ~NullCallProbe() {
    if (client_ != nullptr) clnt_destroy(client_);
  }
  bool ok() const { return client_ != nullptr; }
  // Mean microseconds per call over `calls` calls (-1 on a failed call).
  double batch_us(int calls) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!one()) return -1;
    return seconds_since(t0) * 1e6 / calls;
  }

 private:
  bool one() {
    timeval timeout{10, 0};
    return clnt_call(client_, 0, no_data(), nullptr, no_data(), nullptr, timeout) == RPC_SUCCESS;
  }
  CLIENT* client_ = nullptr;
};

// The least of the batches: the least disturbed one on a busy machine.
struct Best {
  double value = -1;
  void take(double v) {
    if (v >= 0 && (value < 0 || v < value)) value = v;
  }
};

constexpr int kBatches = 5;
constexpr int kFloorCallsPerBatch = 400;

// Microseconds from spawning a program to reaping it; its output goes to /dev/null.
double process_start_us(const char* program, int runs) {
  double best = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &quiet, nullptr, argv, environ) != 0) {
      best = -1;
      break;
    }
    waitpid(pid, nullptr, 0);
    const double us = seconds_since(t0) * 1e6;
    if (best < 0 || us < best) best = us;
  }
  posix_spawn_file_actions_destroy(&quiet);
  return best;
}

// ---- counting the RPCs of a request --------------------------------------------------------

size_t line_count(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(" proc=") != std::string::npos;
  return n;
}

// RPCs seen in host events from index `from` on: the worker's questions and answers to the
// host, the host's calls to the worker, and the session messages to the host's module.
size_t host_rpcs(const e2e::SimSession& session, size_t from) {
  const std::vector<json> events = session.events();
  size_t n = 0;
  for (size_t i = from; i < events.size(); ++i) {
    const json& e = events[i];
    const std::string name = e.value("event", "");
    if (name == "session_message") ++n;
    if (name == "packet" && e.value("dir", "") == "in") ++n;
    if (name == "packet" && e.value("dir", "") == "out" && e.value("kind", "") != "ACK") ++n;
  }
  return n;
}

void print_figure(const char* what, double value, double floor, double target) {
  const double ratio = value / floor;
  std::printf("%-34s %12.1f us   floor %10.1f us   %6.2fx   target <= %.1fx   %s\n", what, value, floor, ratio, target,
              ratio <= target ? "met" : "MISSED");
}

// ---- ping through bench_ping ----------------------------------------------------------------

void ping_figures(e2e::SimSession& session, long count) {
  for (const std::string& e : session.worker_environment()) putenv(strdup(e.c_str()));
  const std::string echo = std::string("echo-loop=") + BENCH_ECHO_LOOP_EXE;
  const std::string worker = std::string("brantel=") + e2e::worker_exe();
  const std::string count_text = std::to_string(count);
  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(BENCH_PING_EXE), const_cast<char*>(count_text.c_str()),
                  const_cast<char*>(echo.c_str()), const_cast<char*>(worker.c_str()), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, BENCH_PING_EXE, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; err == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::printf("%s", text.c_str());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("brantel", 0) != 0) continue;
    char label[64];
    double lock = 0, lock_ratio = 0, pipe_us = 0, pipe_ratio = 0;
    if (std::sscanf(line.c_str(), "%63s %lf %lfx %lf %lfx", label, &lock, &lock_ratio, &pipe_us, &pipe_ratio) == 5) {
      std::printf("ping lock-step  %.2fx the echo loop   target <= 1.1x   %s\n", lock_ratio,
                  lock_ratio <= 1.1 ? "met" : "MISSED");
      std::printf("ping pipelined  %.2fx the echo loop   target <= 1.1x   %s\n", pipe_ratio,
                  pipe_ratio <= 1.1 ? "met" : "MISSED");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long ping_count = argc > 1 ? std::atol(argv[1]) : 20000;
  const int call_count = argc > 2 ? std::atoi(argv[2]) : 50;
  if (ping_count <= 0 || call_count <= 0) return 2;

  NullCallProbe probe;
  if (!probe.ok()) {
    std::fprintf(stderr, "the null-call probe did not start\n");
    return 1;
  }
  Best overall_floor;
  for (int batch = 0; batch < kBatches; ++batch) overall_floor.take(probe.batch_us(kFloorCallsPerBatch));
  // A process start of the programs start-up runs: the message module started without
  // arguments loads the same libraries as the worker and ends at once with its usage line.
  const double spawn_us = process_start_us(E2E_MSG_MODULE_EXE, 20);
  const double true_us = process_start_us("/bin/true", 20);
  std::printf("ONC RPC null call on loopback (TCP): %.1f us; process start: %.1f us (/bin/true: %.1f us)\n",
              overall_floor.value, spawn_us, true_us);
  std::printf("each figure below is the best of %d batches, each batch timed right after a batch of %d null "
              "calls that gives its floor (also the best of %d)\n\n",
              kBatches, kFloorCallsPerBatch, kBatches);

  e2e::SimSession session;
  if (!session.ok()) {
    std::fprintf(stderr, "simulated session did not start: %s\n", session.failure().c_str());
    return 1;
  }
  // The simulated host reads its message-module queue every session_poll_ms; at its
  // smallest it adds the least of its own to each request.
  session.command({{"cmd", "settings"}, {"session_poll_ms", 1}});

  std::printf("== ping through the worker against the echo loop (%ld requests, best of 5 alternating runs) ==\n", ping_count);
  ping_figures(session, ping_count);

  std::printf("\n== host calls and start-up against the RPC floor ==\n");
  const std::string mm_log = session.registry() + "/worker-mm.log";
  const std::vector<std::string> worker_env = session.worker_environment({"BRANTEL_SIM_MM_LOG=" + mm_log});

  // Start-up: a worker started per batch, timed to its first reply.
  Best startup, startup_floor;
  size_t startup_rpcs = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    startup_floor.take(probe.batch_us(kFloorCallsPerBatch));
    std::remove(mm_log.c_str());
    const size_t start_events = session.event_count();
    const auto t0 = Clock::now();
    e2e::WorkerProcess starting(worker_env);
    const std::string first = starting.ask("0\tping", 120000);
    const double us = seconds_since(t0) * 1e6;
    if (first.empty()) {
      std::fprintf(stderr, "the worker did not answer: %s\n", starting.stderr_text().c_str());
      return 1;
    }
    startup.take(us);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    startup_rpcs = host_rpcs(session, start_events) + line_count(mm_log) + 2 /* name server */;
    starting.ask("q\tquit");
    starting.wait_exit(60000);
  }

  std::remove(mm_log.c_str());
  e2e::WorkerProcess worker(worker_env);
  if (worker.ask("0\tping", 120000).empty()) {
    std::fprintf(stderr, "the worker did not answer: %s\n", worker.stderr_text().c_str());
    return 1;
  }

  // One request, repeated: the best batch mean against the best floor batch, and the mean
  // RPC count.
  auto measure = [&](const std::string& request, const char* what, double target, int per_batch) {
    worker.ask("w\t" + request);  // warm
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t events = session.event_count();
    const size_t mm_lines = line_count(mm_log);
    Best best, floor;
    for (int batch = 0; batch < kBatches; ++batch) {
      floor.take(probe.batch_us(kFloorCallsPerBatch));
      const auto t = Clock::now();
      for (int i = 0; i < per_batch; ++i) {
        if (worker.ask(std::to_string(i) + "\t" + request).find("\"ok\":true") == std::string::npos) {
          std::printf("%s failed\n", what);
          return;
        }
      }
      best.take(seconds_since(t) * 1e6 / per_batch);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double rpcs = static_cast<double>(host_rpcs(session, events) + line_count(mm_log) - mm_lines) /
                        (kBatches * per_batch);
    std::printf("%s: %.1f RPCs per request, null call %.1f us\n", what, rpcs, floor.value);
    print_figure(what, best.value, rpcs * floor.value, target);
  };
  measure("model.current", "model.current (host calls)", 1.5, std::max(1, call_count / kBatches));

  session.command({{"cmd", "clear_params"}, {"model", "BRACKET"}});
  int added = 0;
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "P%03d", i);
    if (session.command({{"cmd", "param"}, {"model", "BRACKET"}, {"name", name}, {"kind", 50}, {"value", i * 0.5}}))
      ++added;
  }
  std::printf("parameters in the model: %d\n", added);
  measure("param.list", "param.list (visit)", 1.5, std::max(1, call_count / (10 * kBatches)));

  std::printf("start-up: %zu RPCs, null call %.1f us\n", startup_rpcs, startup_floor.value);
  print_figure("start-up to the first reply", startup.value, startup_rpcs * startup_floor.value + 2 * spawn_us, 2.0);

  worker.ask("q\tquit");
  worker.wait_exit(60000);
  return 0;
}
