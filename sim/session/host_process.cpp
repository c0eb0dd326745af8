/*
 * Runs a child host with its registry variable pointed at a given folder and talks to it over
 * pipes, one line of text per message. Sent lines go straight to the child's input; its output
 * collects in buffer_, from which next_event cuts one line at a time, and wait_for filters what
 * next_event returns. The child's error output goes to a file inside the registry folder, so that
 * folder must outlive the process object and any reading of the log.
 */
#include "sim/session/host_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

PrivateRegistry::PrivateRegistry() {
  // mkdtemp overwrites the X's in place, so this must be a writable array. On failure path_ stays
  // empty, which the destructor takes as nothing to remove.
  char pattern[] = "/tmp/sim-host-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made != nullptr) {
    path_ = made;
    ::chmod(made, 0700);
  }
}

PrivateRegistry::~PrivateRegistry() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> PrivateRegistry::portmap_values() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const char* key : {"volatile_portmap", "pmap_mutex_list"}) {
    const auto root = std::filesystem::path(path_) / "Software" / "OST" / key;
    if (!std::filesystem::exists(root, ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
      if (entry.is_regular_file()) out.push_back(std::string(key) + "/" + entry.path().filename().string());
  }
  return out;
}

HostProcess::HostProcess(const std::string& registry_dir, const std::vector<std::string>& extra_env) {
  stderr_path_ = registry_dir + "/host-stderr.log";
  std::vector<std::string> env;
  // The prefix is 21 characters with its equals sign. Dropping the inherited entry leaves the one
  // added below as the only one, unless extra_env brings another.
  for (std::string& e : sim_spawn::current_environment())
    if (e.compare(0, 21, "BRANTEL_REGISTRY_DIR=") != 0) env.push_back(std::move(e));
  env.push_back("BRANTEL_REGISTRY_DIR=" + registry_dir);
  for (const auto& setting : extra_env) env.push_back(setting);
  sim_spawn::Options options;
  options.argv = {SIM_HOST_EXE};
  options.environment = std::move(env);
  options.in = sim_spawn::Stream::pipe();
  options.out = sim_spawn::Stream::pipe();
  options.err = sim_spawn::Stream::file(stderr_path_);
  // Ctrl-C reaches the host as this process takes it: the simulated-session program
  // ignores it, since it is meant for the worker alone.
  options.inherited_signals = {SIGINT};
  child_ = sim_spawn::start(options);
}

HostProcess::~HostProcess() {
  close_input();
  // wait_exit also gives -1 for a child ended by a signal, so started() is asked again to kill
  // only one not yet reaped.
  if (started() && wait_exit(5000) == -1 && started()) child_.kill_and_reap();
  child_.close_out();
}

bool HostProcess::send(const std::string& line) { return send_raw(line + "\n"); }

bool HostProcess::send_raw(const std::string& bytes) {
  const int in = child_.in();
  if (in < 0) return false;
  const char* p = bytes.data();
  size_t n = bytes.size();
  // A pipe may take only part of the bytes, so the rest is offered again.
  while (n > 0) {
    ssize_t put = ::write(in, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void HostProcess::close_input() { child_.close_in(); }

nlohmann::json HostProcess::next_event(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines come before the deadline check: if one read brings two events, the second is
    // returned even with a timeout of 0.
    size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) event = {{"event", "unparsable"}, {"line", line}};
      seen_.push_back(event);
      return event;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int out = child_.out();
    if (left.count() <= 0 || out < 0) return nullptr;
    pollfd p{out, POLLIN, 0};
    // A timeout or an interrupted poll both loop back, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(out, chunk, sizeof chunk);
    if (got <= 0) return nullptr;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

nlohmann::json HostProcess::wait_for(const std::string& name, int timeout_ms,
                                     const std::function<bool(const nlohmann::json&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // One deadline covers all events: after 300 ms of 1000, next_event gets at most 700.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    nlohmann::json event = next_event(static_cast<int>(left.count()));
    if (event.is_null()) return nullptr;
    // Events passed over here are not returned again; they remain only in seen_.
    if (event.value("event", "") == name && (!match || match(event))) return event;
  }
}

std::string HostProcess::stderr_text() const {
  std::string text;
  // Reading stops at 1 MiB; a file that cannot be opened gives empty text.
  if (FILE* f = std::fopen(stderr_path_.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < (1u << 20)) text.append(chunk, got);
    std::fclose(f);
  }
  return text;
}

int HostProcess::wait_exit(int timeout_ms) {
  // Once the child is reaped this gives -1, so keep the first result.
  if (!started() || !child_.wait(timeout_ms)) return -1;
  const int status = child_.status();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
