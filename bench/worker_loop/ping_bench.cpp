// Times "ping" requests through a line-protocol program, lock-step (write one request,
// read its reply) and pipelined (all requests written while replies are read), and prints
// the figures of each program given side by side with their ratio to the first one, which
// is the floor of the others (target: 1.1x).
//
//   bench_ping [--cpus=DRIVER,PROGRAM] [--rounds=N] COUNT LABEL=PROGRAM [LABEL=PROGRAM ...]
//
// Each program runs with this process's environment and no arguments. With --cpus this
// process (both its threads) runs on CPU DRIVER and each program on CPU PROGRAM. Each
// figure is the best of N rounds (5), the programs taking turns within each round: on a
// busy machine more rounds give steadier figures.
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/spawn/child_process.h"


namespace {

using Clock = std::chrono::steady_clock;

// The request loop's target: within 1.1x the smallest program that does the same line work.
constexpr double kTarget = 1.1;

int g_program_cpu = -1;

void pin(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(pid, sizeof set, &set);
}

using Child = sim_spawn::Child;

// The program with pipes on its standard input and output, standard error on /dev/null.
Child start(const std::string& program) {
  sim_spawn::Options options;
  options.argv = {program};
  options.in = sim_spawn::Stream::pipe();
  options.out = sim_spawn::Stream::pipe();
  options.err = sim_spawn::Stream::null();
  Child c = sim_spawn::start(options);
  if (c.started()) pin(c.pid(), g_program_cpu);
  return c;
}

void stop(Child& c) {
  c.close_in();
  c.close_out();
  c.wait(-1);
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `lines` reply lines (lines holding {"id":) have arrived; false on end of
// output or after 60 seconds without progress.
bool readReplies(int fd, long lines, std::string& carry) {
  long seen = 0;
  char buf[1 << 16];
  while (seen < lines) {
    size_t start = 0;
    for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (carry.compare(start, 6, "{\"id\":") == 0) ++seen;
    }
    carry.erase(0, start);
    if (seen >= lines) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    carry.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string request(long i) { return std::to_string(i) + "\tping\n"; }

// Seconds for count lock-step pings, or a negative value on failure.
double lockStep(const std::string& program, long count) {
  Child c = start(program);
  if (!c.started()) return -1;
  std::string carry;
  // One warm-up round trip: start-up and connection are not part of the figure.
  if (!writeAll(c.in(), request(0)) || !readReplies(c.out(), 1, carry)) return stop(c), -1;
  const auto t0 = Clock::now();
  for (long i = 1; i <= count; ++i) {
    if (!writeAll(c.in(), request(i)) || !readReplies(c.out(), 1, carry)) return stop(c), -1;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop(c);
  return s;
}

double pipelined(const std::string& program, long count) {
  Child c = start(program);
  if (!c.started()) return -1;
  std::string carry;
  if (!writeAll(c.in(), request(0)) || !readReplies(c.out(), 1, carry)) return stop(c), -1;
  std::string all;
  for (long i = 1; i <= count; ++i) all += request(i);
  const auto t0 = Clock::now();
  bool wrote = false;
  std::thread writer([&] { wrote = writeAll(c.in(), all); });
  const bool read = readReplies(c.out(), count, carry);
  writer.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stop(c);
  return wrote && read ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int driver_cpu = -1;
  int rounds = 5;
  for (; first < argc && std::string(argv[first]).rfind("--", 0) == 0; ++first) {
    const std::string option = argv[first];
    if (option.rfind("--cpus=", 0) == 0) {
      if (std::sscanf(option.c_str() + 7, "%d,%d", &driver_cpu, &g_program_cpu) != 2 || driver_cpu < 0 ||
          g_program_cpu < 0) {
        std::fprintf(stderr, "%s: --cpus=DRIVER,PROGRAM takes two CPU numbers\n", argv[0]);
        return 2;
      }
    } else if (option.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(option.c_str() + 9);
      if (rounds <= 0) {
        std::fprintf(stderr, "%s: --rounds=N takes a positive number\n", argv[0]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], option.c_str());
      return 2;
    }
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: %s [--cpus=DRIVER,PROGRAM] [--rounds=N] COUNT LABEL=PROGRAM [LABEL=PROGRAM ...]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  pin(0, driver_cpu);
  const long count = std::strtol(argv[first], nullptr, 10);
  if (count <= 0) return 2;
  std::printf("%-24s %14s %10s %14s %10s\n", "program", "lock-step us", "ratio", "pipelined us", "ratio");
  struct Program {
    std::string label, path;
    double lock = -1, pipe = -1;  // best seconds of each mode
  };
  std::vector<Program> programs;
  for (int i = first + 1; i < argc; ++i) {
    std::string arg = argv[i];
    const size_t eq = arg.find('=');
    programs.push_back({eq == std::string::npos ? arg : arg.substr(0, eq),
                        eq == std::string::npos ? arg : arg.substr(eq + 1)});
  }
  // Rounds with the programs taking turns within each, and the best run of each mode: the
  // least disturbed one, taken while the machine was in the same state for all.
  for (int round = 0; round < rounds; ++round) {
    for (Program& p : programs) {
      const double l = lockStep(p.path, count), q = pipelined(p.path, count);
      if (l > 0 && (p.lock < 0 || l < p.lock)) p.lock = l;
      if (q > 0 && (p.pipe < 0 || q < p.pipe)) p.pipe = q;
    }
  }
  double baseLock = 0, basePipe = 0;
  for (size_t i = 0; i < programs.size(); ++i) {
    const Program& p = programs[i];
    if (p.lock < 0 || p.pipe < 0) {
      std::printf("%-24s failed\n", p.label.c_str());
      continue;
    }
    const double lockUs = p.lock * 1e6 / count, pipeUs = p.pipe * 1e6 / count;
    if (i == 0) baseLock = lockUs, basePipe = pipeUs;
    const double lockRatio = baseLock > 0 ? lockUs / baseLock : 0, pipeRatio = basePipe > 0 ? pipeUs / basePipe : 0;
    std::printf("%-24s %14.2f %9.2fx %14.2f %9.2fx", p.label.c_str(), lockUs, lockRatio, pipeUs, pipeRatio);
    // Every program after the first has the first as its floor.
    if (i > 0)
      std::printf("   target <= %.1fx: lock-step %s, pipelined %s", kTarget, lockRatio <= kTarget ? "PASS" : "MISS",
                  pipeRatio <= kTarget ? "PASS" : "MISS");
    std::printf("\n");
  }
  return 0;
}
