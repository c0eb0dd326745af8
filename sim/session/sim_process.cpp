/*
 * Runs a helper program in a fresh temporary folder and talks to it through two pipes. The
 * constructor makes the folder, starts the program and reads its first output line for the port,
 * so port_ stays 0 when one of these steps fails. Later calls read files from that folder, and the
 * folder is removed only after stop() has ended the program that writes there.
 */
#include "sim/session/sim_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string replace_dir(std::string arg, const std::string& dir) {
  // The search resumes behind the inserted text, so a folder name that itself held "{dir}" could
  // not loop forever.
  for (size_t at = arg.find("{dir}"); at != std::string::npos; at = arg.find("{dir}", at + dir.size())) {
    arg.replace(at, 5, dir);
  }
  return arg;
}

}  // namespace

SimProcess::SimProcess(const std::string& exe, const std::vector<std::string>& args) {
  char pattern[] = "/tmp/brantel-sim-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  sim_spawn::Options options;
  options.argv = {exe};
  for (const std::string& arg : args) options.argv.push_back(replace_dir(arg, dir_));
  options.in = sim_spawn::Stream::pipe();
  options.out = sim_spawn::Stream::pipe();
  // Ctrl-C reaches the peer as this process takes it: the simulated-session program
  // ignores it, since it is meant for the worker alone.
  options.inherited_signals = {SIGINT};
  child_ = sim_spawn::start(options);
  if (!child_.started()) return;
  const int from_child = child_.out();

  // The first line: "port <n>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // One byte per read takes nothing past the newline, and the 200 ms poll lets the deadline be
  // checked while the peer is silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{from_child, POLLIN, 0};
    if (poll(&entry, 1, 200) <= 0) continue;
    char c;
    if (::read(from_child, &c, 1) != 1) break;
    line.push_back(c);
  }
  if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

SimProcess::~SimProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

int SimProcess::stop() {
  // End of input tells the peer to finish. Its output stays open until it has ended, so late
  // writes do not hit a broken pipe.
  child_.close_in();
  int status = -1;
  if (child_.started() && !child_.reaped()) {
    if (!child_.wait(20000)) child_.kill_and_reap();
    status = child_.status();
  }
  child_.close_out();
  return status;
}

std::string SimProcess::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long SimProcess::counter(const std::string& name) const {
  std::istringstream in(read("counters"));
  std::string key;
  long value;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return -1;
}

bool SimProcess::wait_counter(const std::string& name, long value) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Equality is tested, so the caller should wait for a value at which the counter comes to
    // rest.
    if (counter(name) == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return counter(name) == value;
}
