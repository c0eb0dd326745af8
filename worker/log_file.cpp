#include "worker/log_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::string logBaseFolder() {
  if (const char* pd = std::getenv("PROGRAMDATA")) return pd;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state";
}

std::string logFilePathAt(std::time_t when) {
  const std::string base = logBaseFolder();
  if (!base.empty()) makeFolders(base);
  makeFolder(base + "/QUELLMAR");
  makeFolder(base + "/QUELLMAR/logs");
  const std::tm tm = localTime(when);
  char name[64];
  std::snprintf(name, sizeof name, "worker-%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return base + "/QUELLMAR/logs/" + name;
}

std::string logFilePath() { return logFilePathAt(std::time(nullptr)); }

void logLineAt(std::string_view text, std::time_t when) {
  const std::string path = logFilePathAt(when);
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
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
