/*
 * Helpers that start programs for the message-module tests and put a time limit on each wait. A
 * test takes a number from fresh_program(), passes it to spawn(), polls with wait_until() for a
 * sign of readiness, and ends with wait_exit(), which kills a program that outstays its limit.
 */
#include "module_process.h"

#include <unistd.h>

#include <thread>

#include "sim/spawn/child_process.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

int32_t fresh_program() {
  static int counter = 0;
  // With pid 1234 the numbers run from 0x48004D20 to 0x48004D2F; the 17th call repeats the first.
  return 0x48000000 + static_cast<int32_t>((getpid() % 100000) * 16 + (counter++ % 16));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, so a condition met during the final sleep still counts.
  return done();
}

sim_spawn::Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  sim_spawn::Options options;
  options.argv = argv;
  std::vector<std::string> env;
  for (std::string& entry : sim_spawn::current_environment()) {
    if (entry.rfind("BRANTEL_SIM_MM_", 0) == 0 || entry.rfind("BTK_NET_IPV6_MODE=", 0) == 0 ||
        entry.rfind("OST_IPV6_MODE=", 0) == 0) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  // Added after the filter, so a BRANTEL_SIM_MM_ entry given here does reach the program.
  for (const std::string& e : extra_env) env.push_back(e);
  options.environment = std::move(env);
  return sim_spawn::start(options);
}

// Waits for the process to end; -1 when it did not within the time (it is then killed).
int wait_exit(sim_spawn::Child& child, std::chrono::seconds limit) {
  const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (child.wait(static_cast<int>(limit_ms.count()))) return sim_spawn::exit_code(child.status());
  child.kill_and_reap();
  return -1;
}
