#include "worker/log_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void makeFolder(const std::string& path) {
  // Failures (above all a folder that exists already) are ignored; opening the file
  // tells whether the folders are usable.
  ::mkdir(path.c_str(), 0755);
}

// Creates every missing folder of an absolute or relative path, like "mkdir -p";
// the base folder of a fresh account (for example ~/.local/state) may not exist yet.
void makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    makeFolder(path.substr(0, slash));
  }
  makeFolder(path);
}

std::tm localTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

// The logs folder last made (or found) by this process: a log line costs no mkdir while
// it stays the same. A line whose file cannot be opened has the folders made again.
std::mutex madeGuard;
std::string madeLogsFolder;

void makeLogFolders(const std::string& base, bool again) {
  const std::string logs = base + "/QUELLMAR/logs";
  {
    std::lock_guard<std::mutex> lock(madeGuard);
    if (!again && madeLogsFolder == logs) return;
  }
  if (!base.empty()) makeFolders(base);
  makeFolder(base + "/QUELLMAR");
  makeFolder(logs);
  std::lock_guard<std::mutex> lock(madeGuard);
  madeLogsFolder = logs;
}

std::string logFileIn(const std::string& base, std::time_t when) {
  const std::tm tm = localTime(when);
  char name[64];
  std::snprintf(name, sizeof name, "worker-%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return base + "/QUELLMAR/logs/" + name;
}

}  // namespace

std::string logBaseFolder() {
  if (const char* pd = std::getenv("PROGRAMDATA")) return pd;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state";
}

std::string logFilePathAt(std::time_t when) {
  const std::string base = logBaseFolder();
  makeLogFolders(base, false);
  return logFileIn(base, when);
}

std::string logFilePath() { return logFilePathAt(std::time(nullptr)); }

void logLineAt(std::string_view text, std::time_t when) {
  const std::string base = logBaseFolder();
  makeLogFolders(base, false);
  const std::string path = logFileIn(base, when);
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    makeLogFolders(base, true);  // removed since they were made
    f = std::fopen(path.c_str(), "a");
  }
  if (f != nullptr) {
    const std::tm tm = localTime(when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // One write per line, so workers sharing the day's file never interleave within a line.
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  std::string echo(text);
  echo += '\n';
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  std::fflush(stderr);
}

void logLine(std::string_view text) { logLineAt(text, std::time(nullptr)); }
