#include "sim/session/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::string replace_dir(std::string arg, const std::string& dir) {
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
  std::vector<std::string> argv_text{exe};
  for (const std::string& arg : args) argv_text.push_back(replace_dir(arg, dir_));
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (pid_ < 0) return;

  // The first line: "port <n>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{from_child_, POLLIN, 0};
    if (poll(&entry, 1, 200) <= 0) continue;
    char c;
    if (::read(from_child_, &c, 1) != 1) break;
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
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  int status = -1;
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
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
    if (counter(name) == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return counter(name) == value;
}
