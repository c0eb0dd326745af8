// The whole road timed against floors taken from the protocol, in one run, on a simulated
// host session. Every figure is printed beside its floor and its target; a figure that
// misses its target is reported, never failed: these are figures, not timed tests.
//
//  1. "ping" lock-step and pipelined through the worker against the minimal compiled
//     JSON-lines worker and the line-echo loop (bench_ping runs them; target 1.1x the
//     minimal worker).
//  2. A toolkit call: "model.current" and a "param.list" of kParameters parameters against
//     the hand-offs the protocol requires of them (constants below) times half a null ONC
//     RPC round trip between two processes, measured in the same run, interleaved with the
//     figure, in two placements: the road's processes and the null call's two ends each
//     pinned to CPUs of their own, and all of them unpinned (target 1.5x).
//  3. The CPU the worker spends per request against the CPU of its RPC ends at null-call
//     cost (target 1.5x), with the simulated host's and message module's CPU beside it.
//  4. Start-up to the first reply against its hand-offs plus two process starts (target
//     2x), and the file-system calls of the start-up (counted under strace when it is
//     installed).
//  5. The worker's memory after a 1 MiB request line of several kinds, above its resting
//     memory (target 8 MB).
//
// While timing, the simulated host writes no events and the message module keeps no log.
//
//   bench_e2e [PING_COUNT] [CALL_COUNT]
//     PING_COUNT  "ping" requests per run of bench_ping (20000)
//     CALL_COUNT  "model.current" requests per batch (50; "param.list" takes a tenth)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/spawn/child_process.h"
#include "tests/e2e/e2e_session.h"


namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the floors the protocol sets ----------------------------------------------------------
//
// A hand-off is a one-way message that its receiver has to take in before the request can
// go on; its floor is half a null round trip between two processes. An RPC is a call with
// its answer. The worker (W) talks to the host (H, whose message module lives in H's
// process on this road's simulated session) and to its own message module (M).
//
// One toolkit call of the worker's to the host (a trace of the worker shows, per call, the
// REQUEST, PEEK, GET and QUESTION going out and the ACK of the reply, nothing else):
//   1-2   W -> H  REQUEST to the host's module, and its answer                  RPC 1
//   3     H -> M  the host's ACCEPT; its answer goes back to H while W goes on   RPC 2
//   4     M -> W  the module releases its lock: W wakes (not an RPC)
//   5-6   W -> M  PEEK at the queued messages, and the answer                   RPC 3
//   7-8   W -> M  GET the accept, and the answer                                RPC 4
//   9-10  W -> H  QUESTION, and its ACK (the reply is to come as a transfer)    RPC 5
//   11    H -> W  REPLY_TRANSFER; W's ACK of it is not waited for               RPC 6
// The host reading the REQUEST from its own module happens inside its process. The sender
// of the accept is found in the peer table by its module address, without asking that
// module whether it is alive.
constexpr int kHandOffsPerCall = 11;
constexpr int kRpcsPerCall = 6;
// The worker is an end of RPCs 1 and 3-6; its wake-up on the lock is counted as one more.
constexpr int kWorkerEndsPerCall = 6;

// One visited parameter of "param.list": the host calls the visit action back, and the
// action makes one toolkit call nested in the open session (no session request: the host
// is already on the session stack). Registering the caller of the host's QUESTION finds it
// by its module address, which asks that module whether it is alive (the trace shows the
// query once per parameter).
//   1     H -> W  the host's QUESTION (the action)                               RPC 1
//   2-3   W -> H  liveness query: the caller is found by its module address       RPC 2
//   4     W -> H  ACK of the host's QUESTION (its reply is to come as a transfer)
//   5-6   W -> H  the nested QUESTION (TkParameterScaledvalueGet), and its ACK   RPC 3
//   7     H -> W  its REPLY_TRANSFER                                             RPC 4
//   8     W -> H  ACK of it (the host waits for it before it takes anything else)
//   9     W -> H  the action's REPLY_TRANSFER                                    RPC 5
//   10    H -> W  its ACK (the worker waits for it before the next parameter)
constexpr int kHandOffsPerVisit = 10;
constexpr int kRpcsPerVisit = 5;
constexpr int kWorkerEndsPerVisit = 5;

// The request line and its reply line: two hand-offs through pipes, one end of the worker.
constexpr int kHandOffsPerLine = 2;
constexpr int kWorkerEndsPerLine = 1;

// Toolkit calls per request.
// "model.current": TkSessionMdlList for parts and for assemblies, TkMdlCurrentGet, and, with
// a current model, TkMdlTypeGet, TkMdlMdlnameGet and TkMdlDirectoryPathGet (the release
// number is answered locally).
constexpr int kModelCurrentCalls = 6;
// "param.list": TkMdlCurrentGet, TkMdlToModelitem, TkParameterVisit and TkMdlMdlnameGet,
// and one visit (above) per parameter inside TkParameterVisit.
constexpr int kParamListCalls = 4;
constexpr int kParameters = 100;

// Start-up to the first reply, besides the two process starts (the worker and its message
// module):
//   the name server: a ping and a query, each a request and its answer             4
//   the message module: its version check and its session initialisation, 2 RPCs   4
//   the connect call: one toolkit call                                            11
//   inside it the host's user_initialize call back: its QUESTION, the liveness
//   query (2), the ACK, the REPLY_TRANSFER and its ACK                              6
//   the hand-shake's 10 nested calls (the version and development data, the
//   encoding, the word size, the prod port, the language, the resource path, the
//   text path, the run mode and the display version): QUESTION, ACK,
//   REPLY_TRANSFER and its ACK each                                               40
//   the connect call's run ends by asking the host's module for the host's comm
//   version, which the call had to assume: one RPC                                  2
//   TkHostConnectIdGet, which the worker makes once connected: one toolkit call    11
//   the "ping" line and its reply                                                   2
// The name server's two exchanges count as RPCs below, though they are not ONC RPC.
constexpr int kStartupHandshakeCalls = 10;
constexpr int kStartupHandOffs =
    4 + 4 + kHandOffsPerCall + 6 + kStartupHandshakeCalls * 4 + 2 + kHandOffsPerCall + kHandOffsPerLine;
constexpr int kStartupRpcs = 2 + 2 + kRpcsPerCall + 3 + kStartupHandshakeCalls * 2 + 1 + kRpcsPerCall;

constexpr double kCallTarget = 1.5;
constexpr double kCpuTarget = 1.5;
constexpr double kPingTarget = 1.1;
constexpr double kStartupTarget = 2.0;
// "At most a few dozen" file-system calls at start-up: three dozen, the loader's not counted.
constexpr int kStartupFileCallsTarget = 36;
constexpr long kMemoryTargetKb = 8 * 1000 * 1000 / 1024;  // 8 MB

constexpr int kRounds = 5;
constexpr int kNullCallsPerBatch = 400;

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

// The least of the batches: the least disturbed one on a busy machine.
struct Best {
  double value = -1;
  void take(double v) {
    if (v >= 0 && (value < 0 || v < value)) value = v;
  }
};

// ---- processes: CPU time, placement, memory -----------------------------------------------

// Seconds of CPU a process has used (user and system, all its threads): its CPU-time clock,
// or utime + stime of /proc/<pid>/stat where that clock cannot be had.
double cpu_seconds(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0)
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The kB value of a "Name:   123 kB" line of /proc/<pid>/status, -1 when absent.
long status_kb(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

cpu_set_t g_all_cpus;

cpu_set_t cpus_of(int cpu) {
  if (cpu < 0) return g_all_cpus;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return one;
}

// Every thread of `pid` onto `cpu` (-1: every CPU this benchmark may use); threads it starts
// later inherit it.
void place(pid_t pid, int cpu) {
  const cpu_set_t set = cpus_of(cpu);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

// The calling thread alone.
void place_self(int cpu) {
  const cpu_set_t set = cpus_of(cpu);
  sched_setaffinity(0, sizeof set, &set);
}

// Where the road's processes and the null call's two ends run.
struct Placement {
  const char* name;
  int worker, host, module, driver;  // CPU numbers, -1 for any
  // The null call's client runs where the worker runs, its server where the host runs:
  // placed like the road's two ends of most of its hand-offs.
};

// ---- the null round trip between two processes --------------------------------------------

constexpr unsigned long kNullProgram = 0x3FFFFF01;

xdrproc_t no_data() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

struct NullBatch {
  double us = -1;          // per round trip
  double client_cpu = 0;   // seconds, whole batch
  double server_cpu = 0;
};

// Null-procedure calls over one TCP connection on loopback to bench_null_server, a process
// of its own; this thread is the client.
class NullCallProbe {
 public:
  NullCallProbe() {
    sim_spawn::Options options;
    options.argv = {BENCH_NULL_SERVER_EXE};
    options.in = sim_spawn::Stream::pipe();
    options.out = sim_spawn::Stream::pipe();
    server_ = sim_spawn::start(options);
    std::string port_text;
    char c;
    while (server_.started() && read(server_.out(), &c, 1) == 1 && c != '\n') port_text += c;
    server_.close_out();
    const int port = std::atoi(port_text.c_str());
    if (port <= 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int socket = RPC_ANYSOCK;
    client_ = clnttcp_create(&address, kNullProgram, 1, &socket, 0, 0);
    for (int i = 0; client_ != nullptr && i < 200; ++i) one();
  }
  ~NullCallProbe() {
    if (client_ != nullptr) clnt_destroy(client_);
    server_.close_in();
    server_.wait(-1);
  }
  bool ok() const { return client_ != nullptr; }
  pid_t server_pid() const { return server_.pid(); }

  NullBatch batch(int calls) {
    NullBatch b;
    const double server0 = cpu_seconds(server_.pid()), client0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!one()) return b;
    b.us = seconds_since(t0) * 1e6 / calls;
    b.client_cpu = thread_cpu_seconds() - client0;
    b.server_cpu = cpu_seconds(server_.pid()) - server0;
    return b;
  }

 private:
  bool one() {
    timeval timeout{10, 0};
    return clnt_call(client_, 0, no_data(), nullptr, no_data(), nullptr, timeout) == RPC_SUCCESS;
  }
  sim_spawn::Child server_;
  CLIENT* client_ = nullptr;
};

// The floor side of one figure in one placement: the null batches timed beside it.
struct Floor {
  Best half_rt_us;
  double cpu = 0;  // both ends, seconds
  long calls = 0;
  void take(const NullBatch& b, int calls_in_batch) {
    if (b.us < 0) return;
    half_rt_us.take(b.us / 2);
    cpu += b.client_cpu + b.server_cpu;
    calls += calls_in_batch;
  }
  // CPU of one end of one null call, microseconds.
  double end_cpu_us() const { return calls > 0 ? cpu * 1e6 / (2.0 * calls) : -1; }
};

// ---- small process helpers ----------------------------------------------------------------

// Microseconds from spawning a program to reaping it (best of `runs`); output to /dev/null.
double process_start_us(const char* program, int runs) {
  double best = -1;
  sim_spawn::Options quiet;
  quiet.argv = {program};
  quiet.out = sim_spawn::Stream::null();
  quiet.err = sim_spawn::Stream::null();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    sim_spawn::Child child = sim_spawn::start(quiet);
    if (!child.started()) {
      best = -1;
      break;
    }
    child.wait(-1);
    const double us = seconds_since(t0) * 1e6;
    if (best < 0 || us < best) best = us;
  }
  return best;
}

// A program run with pipes on its standard input and output (standard error to /dev/null).
struct Child {
  sim_spawn::Child process;

  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    sim_spawn::Options options;
    options.argv = args;
    options.environment = env;
    options.in = sim_spawn::Stream::pipe();
    options.out = sim_spawn::Stream::pipe();
    options.err = sim_spawn::Stream::null();
    process = sim_spawn::start(options);
  }
  ~Child() {
    process.close_in();
    process.close_out();
    process.wait(-1);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void close_input() { process.close_in(); }
  bool write_text(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(process.in(), text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads up to and with the next line end; false at the end of its output or after a
  // minute without a byte.
  bool read_line(std::string* line) {
    line->clear();
    char c;
    for (pollfd p{process.out(), POLLIN, 0}; poll(&p, 1, 60000) == 1 && read(process.out(), &c, 1) == 1;) {
      if (c == '\n') return true;
      *line += c;
    }
    return false;
  }
  std::string read_to_end() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(process.out(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

// ---- 1. ping ------------------------------------------------------------------------------

// `cpus`: "" unpinned, else "DRIVER,PROGRAM".
void ping_figures(const std::vector<std::string>& worker_env, long count, const std::string& cpus) {
  std::vector<std::string> args = {BENCH_PING_EXE};
  if (!cpus.empty()) args.push_back("--cpus=" + cpus);
  for (const std::string& a : {std::to_string(count), std::string("minimal=") + BENCH_MIN_WORKER_EXE,
                               std::string("echo-loop=") + BENCH_ECHO_LOOP_EXE,
                               std::string("brantel=") + e2e::worker_exe()})
    args.push_back(a);
  Child bench(args, worker_env);
  bench.close_input();
  const std::string text = bench.read_to_end();
  std::printf("%s", text.c_str());
  std::map<std::string, std::pair<double, double>> us;  // label -> lock-step, pipelined
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    char label[64];
    double lock = 0, lock_ratio = 0, piped = 0, piped_ratio = 0;
    if (std::sscanf(line.c_str(), "%63s %lf %lfx %lf %lfx", label, &lock, &lock_ratio, &piped, &piped_ratio) == 5)
      us[label] = {lock, piped};
  }
  if (us.count("brantel") == 0 || us.count("minimal") == 0 || us.count("echo-loop") == 0) {
    std::printf("ping: no figures\n");
    return;
  }
  const auto [lock, piped] = us["brantel"];
  const auto [min_lock, min_piped] = us["minimal"];
  const auto [echo_lock, echo_piped] = us["echo-loop"];
  std::printf("%-30s %10s %14s %8s %10s %6s   %s\n", "figure", "us", "floor us", "ratio", "target", "", "beside");
  const auto row = [](const char* what, double v, double floor, double echo) {
    std::printf("%-30s %10.2f %14.2f %7.2fx %9.1fx %6s   %.2fx the echo loop\n", what, v, floor, v / floor, kPingTarget,
                verdict(v / floor <= kPingTarget), v / echo);
  };
  row("ping lock-step", lock, min_lock, echo_lock);
  row("ping pipelined", piped, min_piped, echo_piped);
}

// ---- 4. start-up --------------------------------------------------------------------------

// File-system calls (those that name a file) of one start-up up to the first reply, counted
// by strace: the worker's (its loader's opening of libraries shown apart) and its message
// module's.
void file_system_calls(const std::vector<std::string>& worker_env) {
  const char* strace = nullptr;
  for (const char* p : {"/usr/bin/strace", "/bin/strace"})
    if (access(p, X_OK) == 0) strace = p;
  if (strace == nullptr) {
    std::printf("file-system calls at start-up: not counted (strace is not installed)\n");
    return;
  }
  char pattern[] = "/tmp/brantel-bench-strace-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string trace = std::string(pattern) + "/trace";
  // Calls stamped before the first reply was read here belong to the start-up; the quit's
  // come after it.
  double replied_at = -1;
  {
    Child traced({strace, "-f", "-qq", "-ttt", "-e", "trace=%file", "-o", trace, e2e::worker_exe()}, worker_env);
    std::string line;
    if (traced.write_text("0\tping\n")) {
      while (traced.read_line(&line) && line.rfind("{\"id\":", 0) != 0) {
      }
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      if (line.rfind("{\"id\":", 0) == 0) replied_at = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
    }
    traced.write_text("q\tquit\n");
    traced.close_input();
    traced.read_to_end();
  }
  std::ifstream in(trace);
  std::map<std::string, bool> is_module;  // pid -> runs the message module
  long worker_calls = 0, loader_calls = 0, module_calls = 0;
  std::map<std::string, long> by_call;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string pid, stamp, call;
    if (!(fields >> pid >> stamp) || std::atof(stamp.c_str()) > replied_at) continue;
    std::getline(fields, call);
    // Resumed halves are counted at their start; fstat of a descriptor names no file, also
    // when strace split it (its flags then come with the resumed half).
    const size_t at = call.find("newfstatat(");
    const bool of_descriptor = at != std::string::npos && at + 11 < call.size() &&
                               std::isdigit(static_cast<unsigned char>(call[at + 11])) &&
                               call.find(", \"\"", at) != std::string::npos;
    if (call.find("resumed>") != std::string::npos || call.rfind(" ---", 0) == 0 || call.rfind(" +++", 0) == 0 ||
        call.find("AT_EMPTY_PATH") != std::string::npos || of_descriptor)
      continue;
    if (call.find("execve(") != std::string::npos && call.find(e2e::msg_module_exe()) != std::string::npos)
      is_module[pid] = true;
    if (is_module[pid]) {
      ++module_calls;
    } else if (call.find(".so") != std::string::npos || call.find("ld.so") != std::string::npos) {
      ++loader_calls;
    } else {
      ++worker_calls;
      // The call's name and the file it names, to show where they go.
      const size_t open = call.find('(');
      const size_t quote = call.find('"');
      const size_t end = quote == std::string::npos ? quote : call.find('"', quote + 1);
      std::string what = call.substr(1, open == std::string::npos ? std::string::npos : open - 1);
      if (end != std::string::npos) {
        std::string path = call.substr(quote + 1, end - quote - 1);
        const size_t slash = path.rfind('/');
        // Paths told apart by their folder only: files of one folder count together.
        what += " " + (slash == std::string::npos ? path : path.substr(0, slash + 1) + "*");
      }
      ++by_call[what];
    }
  }
  std::filesystem::remove_all(pattern);
  if (replied_at < 0) {
    std::printf("file-system calls at start-up: the worker under strace did not answer\n");
    return;
  }
  std::printf("file-system calls (strace's %%file class: calls that name a file) up to the first reply:\n");
  std::printf("worker %ld (and %ld library look-ups of its loader)   target <= %d   %s;   its message module %ld\n",
              worker_calls, loader_calls, kStartupFileCallsTarget, verdict(worker_calls <= kStartupFileCallsTarget),
              module_calls);
  std::vector<std::pair<long, std::string>> most;
  for (const auto& [what, n] : by_call) most.emplace_back(n, what);
  std::sort(most.rbegin(), most.rend());
  for (size_t i = 0; i < most.size() && i < 8; ++i) std::printf("  %6ld  %s\n", most[i].first, most[i].second.c_str());
}

// ---- 5. memory ----------------------------------------------------------------------------

void memory_figures(const std::vector<std::string>& worker_env) {
  const size_t mib = 1u << 20;
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"1 MiB of TABs", std::string(mib, '\t')},
      {"1 MiB of letters, no TAB", std::string(mib, 'a')},
      {"ping with a 1 MiB argument", "m\tping\t" + std::string(mib, 'x')},
      {"1 MiB id of quotes", std::string(mib, '"') + "\tping"},
  };
  std::printf("%-30s %10s %12s %12s %12s %10s\n", "line", "rest kB", "peak before", "peak after", "above kB",
              "target");
  for (const auto& [what, line] : lines) {
    e2e::WorkerProcess worker(worker_env);
    if (worker.ask("0\tping", 120000).empty()) {
      std::printf("%-30s the worker did not answer\n", what.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rest = status_kb(worker.pid(), "VmRSS"), before = status_kb(worker.pid(), "VmHWM");
    // A line without a TAB gets no reply: a "ping" after it tells that the line was taken.
    bool answered = worker.send(line) && worker.send("p\tping");
    for (std::optional<std::string> r; answered && (r = worker.reply(60000));)
      if (r->rfind("{\"id\":\"p\"", 0) == 0) break;
    const long after = status_kb(worker.pid(), "VmHWM");
    const long above = after - rest;
    std::printf("%-30s %10ld %12ld %12ld %12ld %7ld kB %s%s\n", what.c_str(), rest, before, after, above,
                kMemoryTargetKb, verdict(above <= kMemoryTargetKb), answered ? "" : "  (the worker stopped answering)");
    worker.ask("q\tquit");
    worker.wait_exit(60000);
  }
}

// ---- 2 and 3: the toolkit calls ------------------------------------------------------------

struct Request {
  const char* name;
  std::string line;
  int calls;       // toolkit calls of the worker's
  int visits;      // parameters visited inside them
  int per_batch;   // requests per timed batch
  int hand_offs() const { return kHandOffsPerLine + calls * kHandOffsPerCall + visits * kHandOffsPerVisit; }
  int rpcs() const { return calls * kRpcsPerCall + visits * kRpcsPerVisit; }
  int worker_ends() const { return kWorkerEndsPerLine + calls * kWorkerEndsPerCall + visits * kWorkerEndsPerVisit; }
};

struct Figure {
  Best us;  // per request
  double worker_cpu = 0, host_cpu = 0, module_cpu = 0;  // seconds over all batches
  long requests = 0;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long ping_count = argc > 1 ? std::atol(argv[1]) : 20000;
  const int call_count = argc > 2 ? std::atoi(argv[2]) : 50;
  if (ping_count <= 0 || call_count <= 0) return 2;
  sched_getaffinity(0, sizeof g_all_cpus, &g_all_cpus);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &g_all_cpus)) cpus.push_back(c);

  NullCallProbe probe;
  if (!probe.ok()) {
    std::fprintf(stderr, "the null-call server did not start\n");
    return 1;
  }
  // A process start of the programs start-up runs: the message module started without
  // arguments loads the same libraries as the worker and ends at once with its usage line.
  const double spawn_us = process_start_us(e2e::msg_module_exe(), 20);
  const double true_us = process_start_us("/bin/true", 20);
  std::printf("process start: %.1f us (/bin/true: %.1f us)\n", spawn_us, true_us);
  std::printf("floors: each figure's is its hand-offs x half a null ONC RPC round trip (TCP, loopback) between\n"
              "two processes, the best of the null batches of %d calls timed right before each of its batches;\n"
              "every figure is the best of %d batches (rounds interleaved across placements)\n\n",
              kNullCallsPerBatch, kRounds);

  e2e::SimSession session;
  if (!session.ok()) {
    std::fprintf(stderr, "simulated session did not start: %s\n", session.failure().c_str());
    return 1;
  }
  // The simulated host reads its module's queue again every session_poll_ms at its least,
  // and writes no events while timing; the message module keeps no log (no
  // BRANTEL_SIM_MM_LOG in the worker's environment).
  session.command({{"cmd", "settings"}, {"session_poll_ms", 1}, {"events", false}});
  std::vector<std::string> worker_env = session.worker_environment();
  std::erase_if(worker_env, [](const std::string& e) { return e.rfind("BRANTEL_SIM_MM_LOG=", 0) == 0; });

  std::printf("== 1. ping through the worker against the minimal worker (%ld requests, best of 5 alternating runs) ==\n",
              ping_count);
  std::printf("-- unpinned\n");
  ping_figures(worker_env, ping_count, "");
  if (cpus.size() >= 2) {
    const std::string pinned = std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
    std::printf("-- pinned: the driver on CPU %d, each program on CPU %d\n", cpus[cpus.size() - 2], cpus.back());
    ping_figures(worker_env, ping_count, pinned);
  }

  std::printf("\n== 2. toolkit calls against their hand-offs (unpinned and pinned) ==\n");
  e2e::WorkerProcess worker(worker_env);
  if (worker.ask("0\tping", 120000).empty()) {
    std::fprintf(stderr, "the worker did not answer: %s\n", worker.stderr_text().c_str());
    return 1;
  }
  const std::vector<pid_t> children = worker.children();
  const pid_t module_pid = children.empty() ? -1 : children.front();
  const pid_t host_pid = session.host_pid();

  session.command({{"cmd", "clear_params"}, {"model", "BRACKET"}});
  int added = 0;
  for (int i = 0; i < kParameters; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "P%03d", i);
    if (session.command({{"cmd", "param"}, {"model", "BRACKET"}, {"name", name}, {"kind", 50}, {"value", i * 0.5}}))
      ++added;
  }
  const std::vector<Request> requests = {
      {"model.current", "model.current", kModelCurrentCalls, 0, call_count},
      {"param.list", "param.list", kParamListCalls, added, std::max(1, call_count / 10)},
  };
  std::vector<Placement> placements = {{"unpinned", -1, -1, -1, -1}};
  if (cpus.size() >= 4) {
    const size_t n = cpus.size();
    placements.push_back({"pinned", cpus[n - 1], cpus[n - 2], cpus[n - 3], cpus[n - 4]});
  }
  // figures[placement][request], floors likewise.
  std::vector<std::vector<Figure>> figures(placements.size(), std::vector<Figure>(requests.size()));
  std::vector<std::vector<Floor>> floors(placements.size(), std::vector<Floor>(requests.size()));
  for (const Request& r : requests) worker.ask("w\t" + r.line);  // warm
  for (int round = 0; round < kRounds; ++round) {
    for (size_t p = 0; p < placements.size(); ++p) {
      const Placement& where = placements[p];
      place(worker.pid(), where.worker);
      if (module_pid > 0) place(module_pid, where.module);
      place(host_pid, where.host);
      place(probe.server_pid(), where.host);
      for (size_t q = 0; q < requests.size(); ++q) {
        const Request& r = requests[q];
        Figure& f = figures[p][q];
        place_self(where.worker);
        floors[p][q].take(probe.batch(kNullCallsPerBatch), kNullCallsPerBatch);
        place_self(where.driver);
        const double w0 = cpu_seconds(worker.pid()), h0 = cpu_seconds(host_pid);
        const double m0 = module_pid > 0 ? cpu_seconds(module_pid) : 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < r.per_batch && !f.failed; ++i)
          f.failed = worker.ask(std::to_string(i) + "\t" + r.line).find("\"ok\":true") == std::string::npos;
        f.us.take(seconds_since(t0) * 1e6 / r.per_batch);
        f.worker_cpu += cpu_seconds(worker.pid()) - w0;
        f.host_cpu += cpu_seconds(host_pid) - h0;
        if (module_pid > 0) f.module_cpu += cpu_seconds(module_pid) - m0;
        f.requests += r.per_batch;
      }
    }
  }
  place_self(-1);
  place(worker.pid(), -1);
  if (module_pid > 0) place(module_pid, -1);
  place(host_pid, -1);
  place(probe.server_pid(), -1);
  if (placements.size() > 1) {
    const Placement& pinned = placements[1];
    std::printf("pinned: worker on CPU %d, host on %d, message module on %d, this driver on %d; the null call's "
                "client on the worker's CPU, its server on the host's\n",
                pinned.worker, pinned.host, pinned.module, pinned.driver);
  } else {
    std::printf("fewer than 4 CPUs: no pinned placement\n");
  }
  std::printf("hand-offs per toolkit call %d (%d RPCs), per visited parameter %d (%d RPCs), per request line %d\n",
              kHandOffsPerCall, kRpcsPerCall, kHandOffsPerVisit, kRpcsPerVisit, kHandOffsPerLine);
  std::printf("%-34s %-9s %11s %5s %9s %12s %10s %8s %7s %5s\n", "request", "placement", "us/request", "RPCs",
              "hand-offs", "half RT us", "floor us", "ratio", "target", "");
  for (size_t q = 0; q < requests.size(); ++q) {
    const Request& r = requests[q];
    char label[64];
    if (r.visits > 0) {
      std::snprintf(label, sizeof label, "%s (%d calls, %d visits)", r.name, r.calls, r.visits);
    } else {
      std::snprintf(label, sizeof label, "%s (%d calls)", r.name, r.calls);
    }
    for (size_t p = 0; p < placements.size(); ++p) {
      const Figure& f = figures[p][q];
      const double half = floors[p][q].half_rt_us.value;
      const double floor = r.hand_offs() * half;
      if (f.failed || f.us.value < 0 || half < 0) {
        std::printf("%-34s %-9s failed\n", label, placements[p].name);
        continue;
      }
      const double ratio = f.us.value / floor;
      std::printf("%-34s %-9s %11.1f %5d %9d %12.2f %10.1f %7.2fx %6.1fx %5s\n", label, placements[p].name,
                  f.us.value, r.rpcs(), r.hand_offs(), half, floor, ratio, kCallTarget, verdict(ratio <= kCallTarget));
    }
  }

  std::printf("\n== 3. CPU per request: the worker against its RPC ends at null-call cost ==\n");
  std::printf("(all batches of the placement; the null call's CPU per end is half the CPU of its client and server)\n");
  std::printf("%-14s %-9s %9s %12s %11s %10s %8s %7s %5s %10s %10s\n", "request", "placement", "worker us",
              "worker ends", "end CPU us", "floor us", "ratio", "target", "", "host us", "module us");
  for (size_t q = 0; q < requests.size(); ++q) {
    const Request& r = requests[q];
    for (size_t p = 0; p < placements.size(); ++p) {
      const Figure& f = figures[p][q];
      if (f.failed || f.requests == 0) continue;
      const double n = static_cast<double>(f.requests);
      const double worker_us = f.worker_cpu * 1e6 / n;
      const double end_us = floors[p][q].end_cpu_us();
      const double floor = r.worker_ends() * end_us;
      const double ratio = worker_us / floor;
      std::printf("%-14s %-9s %9.1f %12d %11.2f %10.1f %7.2fx %6.1fx %5s %10.1f %10.1f\n", r.name, placements[p].name,
                  worker_us, r.worker_ends(), end_us, floor, ratio, kCpuTarget, verdict(ratio <= kCpuTarget),
                  f.host_cpu * 1e6 / n, module_pid > 0 ? f.module_cpu * 1e6 / n : -1.0);
    }
  }
  worker.ask("q\tquit");
  worker.wait_exit(60000);

  std::printf("\n== 4. start-up to the first reply (unpinned) ==\n");
  Best startup, startup_half;
  for (int round = 0; round < kRounds; ++round) {
    const NullBatch b = probe.batch(kNullCallsPerBatch);
    if (b.us >= 0) startup_half.take(b.us / 2);
    const auto t0 = Clock::now();
    e2e::WorkerProcess starting(worker_env);
    const std::string first = starting.ask("0\tping", 120000);
    const double us = seconds_since(t0) * 1e6;
    if (first.empty()) {
      std::printf("the worker did not answer: %s\n", starting.stderr_text().c_str());
      break;
    }
    startup.take(us);
    starting.ask("q\tquit");
    starting.wait_exit(60000);
  }
  if (startup.value >= 0 && startup_half.value >= 0) {
    const double floor = kStartupHandOffs * startup_half.value + 2 * spawn_us;
    const double ratio = startup.value / floor;
    std::printf("%d hand-offs (%d RPCs) x %.2f us + 2 process starts x %.1f us = floor %.1f us\n", kStartupHandOffs,
                kStartupRpcs, startup_half.value, spawn_us, floor);
    std::printf("start-up to the first reply %12.1f us   floor %10.1f us   %6.2fx   target <= %.1fx   %s\n",
                startup.value, floor, ratio, kStartupTarget, verdict(ratio <= kStartupTarget));
  }
  file_system_calls(worker_env);

  std::printf("\n== 5. memory after a 1 MiB request line, above the resting worker (VmHWM - VmRSS at rest) ==\n");
  memory_figures(worker_env);
  return 0;
}
