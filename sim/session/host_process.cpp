#include "sim/session/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

PrivateRegistry::PrivateRegistry() {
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
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  stderr_path_ = registry_dir + "/host-stderr.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "BRANTEL_REGISTRY_DIR=", 21) != 0) env_text.emplace_back(*e);
  env_text.push_back("BRANTEL_REGISTRY_DIR=" + registry_dir);
  for (const auto& setting : extra_env) env_text.push_back(setting);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string exe = SIM_HOST_EXE;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

HostProcess::~HostProcess() {
  close_input();
  if (pid_ > 0 && wait_exit(5000) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
}

bool HostProcess::send(const std::string& line) { return send_raw(line + "\n"); }

bool HostProcess::send_raw(const std::string& bytes) {
  if (in_ < 0) return false;
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t put = ::write(in_, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void HostProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

nlohmann::json HostProcess::next_event(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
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
    if (left.count() <= 0 || out_ < 0) return nullptr;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return nullptr;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

nlohmann::json HostProcess::wait_for(const std::string& name, int timeout_ms,
                                     const std::function<bool(const nlohmann::json&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    nlohmann::json event = next_event(static_cast<int>(left.count()));
    if (event.is_null()) return nullptr;
    if (event.value("event", "") == name && (!match || match(event))) return event;
  }
}

std::string HostProcess::stderr_text() const {
  std::string text;
  if (FILE* f = std::fopen(stderr_path_.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < (1u << 20)) text.append(chunk, got);
    std::fclose(f);
  }
  return text;
}

int HostProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(10000);
  }
}
