// Points the comm debug log at a private file for the test process and reads it back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/session/fakes.h"

namespace {

struct LogFile {
  std::string path;
  LogFile() {
    char name[] = "/tmp/brantel-session-log-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
    setenv("BRANTEL_COMM_LOG", path.c_str(), 1);
  }
  ~LogFile() { unlink(path.c_str()); }
};

LogFile& log_file() {
  static LogFile file;
  return file;
}

// Set before any test runs, so that every line of the process is captured.
[[maybe_unused]] const LogFile& kAtStart = log_file();

}  // namespace

void clear_captured_log() { std::ofstream(log_file().path, std::ios::trunc).flush(); }

bool log_contains(const std::string& text) {
  std::ifstream in(log_file().path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}
