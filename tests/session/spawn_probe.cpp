// A program for the process-start tests: writes what it inherited into the file named by
// its first argument, then ends as its second argument says.
//   spawn_probe <file> [exit:<n> | sleep | ignore-term]
// File lines: "fd <n>" for each open descriptor, "stdin <target>", "stdout <target>",
// "stderr <target>", "sigpipe default|ignored|handled", "blocked <count>".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string target(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char buffer[512] = {};
  const ssize_t n = readlink(path, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "closed";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string report;
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) report += "fd " + std::to_string(fd) + "\n";
    }
    closedir(dir);
  }
  report += "stdin " + target(0) + "\nstdout " + target(1) + "\nstderr " + target(2) + "\n";
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  report += std::string("sigpipe ") +
            (action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "handled") + "\n";
  sigset_t blocked;
  sigemptyset(&blocked);
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int count = 0;
  for (int s = 1; s < NSIG; ++s) count += sigismember(&blocked, s) == 1 ? 1 : 0;
  report += "blocked " + std::to_string(count) + "\n";

  const std::string temp = std::string(argv[1]) + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "w");
  if (file == nullptr) return 65;
  std::fputs(report.c_str(), file);
  std::fclose(file);
  std::rename(temp.c_str(), argv[1]);

  const std::string mode = argc > 2 ? argv[2] : "exit:0";
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
  for (int i = 0; i < 600; ++i) sleep(1);
  return 0;
}
