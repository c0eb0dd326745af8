// The message-module program: "sim_msg_module <program> <version> <parent pid> <parent
// program> <parent version> [key=value ...]". Behaviour and switches: mm_core.cpp.
// Writes nothing on standard output (the launching worker's replies go there); start-up
// failures go to standard error.
//
// Exit codes: 0 after shutdown, the parent's death, SIGTERM/SIGINT or "exit=now"; 1 when
// it cannot serve; 2 for a malformed command line; 3 after "exit=abrupt" (nothing cleaned up).
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "sim/msg_module/mm_core.h"

namespace {

simmm::Module* g_module = nullptr;

extern "C" void on_stop_signal(int) {
  if (g_module != nullptr) g_module->request_stop();
}

}  // namespace

int main(int argc, char** argv) {
  simmm::Config config;
  simmm::apply_environment(&config);
  std::string error;
  if (!simmm::parse_command_line(argc, argv, &config, &error)) {
    std::fprintf(stderr, "sim_msg_module: %s\n", error.c_str());
    return 2;
  }
  simmm::Module module(config);
  if (!module.open(&error)) {
    std::fprintf(stderr, "sim_msg_module: %s\n", error.c_str());
    return 1;
  }
  g_module = &module;
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const simmm::ExitReason reason = module.run();
  g_module = nullptr;
  if (reason == simmm::ExitReason::abrupt) _exit(3);
  return reason == simmm::ExitReason::failed ? 1 : 0;
}
