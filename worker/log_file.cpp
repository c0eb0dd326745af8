#include "worker/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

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

void makeLogFolders(const std::string& base) {
  if (!base.empty()) makeFolders(base);
  makeFolder(base + "/QUELLMAR");
  makeFolder(base + "/QUELLMAR/logs");
}

std::string logFileIn(const std::string& base, std::time_t when) {
  const std::tm tm = localTime(when);
  char name[64];
  std::snprintf(name, sizeof name, "worker-%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return base + "/QUELLMAR/logs/" + name;
}

// The day's file stays open for the process: a line costs no opening while its path (base
// folder and day) stays the same and the file is still linked. A file deleted under the
// running worker (its link count drops to 0), or whose folders were removed, is created
// again at its path, folders included, as a fresh opening per line would.
std::mutex openGuard;
std::string openPath;
int openFd = -1;

// The path whose unusable log file was last noted on standard error ("" for no base
// folder), so each is noted once, not for every line.
std::optional<std::string> notedPath;

void noteOnce(const std::string& path, const std::string& note) {
  if (notedPath == path) return;
  notedPath = path;
  std::fputs(note.c_str(), stderr);
}

// Opening never waits: O_NONBLOCK keeps a FIFO without a reader (or a device) at the path
// from holding the worker in open(), and O_NOFOLLOW keeps a link planted in a shared log
// folder from sending the lines elsewhere. Only a regular file is kept (O_NONBLOCK does
// nothing to it): 1 opened, 0 missing (ENOENT), -1 unusable, with notOrdinary set when
// something other than a regular file is at the path.
int openLogFile(const std::string& path, int* fd, bool* notOrdinary) {
  *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  struct stat st{};
  if (*fd < 0) {
    if (errno == ENOENT) return 0;
    *notOrdinary = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return -1;
  }
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *notOrdinary = true;
    ::close(*fd);
    *fd = -1;
    return -1;
  }
  return 1;
}

// The descriptor of the file at path, opened when needed; -1 when it cannot be opened.
// The folders are made only when the file's folder is missing. Called under openGuard.
int logFileDescriptor(const std::string& base, const std::string& path) {
  if (openFd >= 0) {
    struct stat st{};
    if (openPath == path && ::fstat(openFd, &st) == 0 && st.st_nlink > 0) return openFd;
    ::close(openFd);
    openFd = -1;
    openPath.clear();
  }
  int fd = -1;
  bool notOrdinary = false;
  if (openLogFile(path, &fd, &notOrdinary) == 0) {
    makeLogFolders(base);
    openLogFile(path, &fd, &notOrdinary);
  }
  if (notOrdinary) noteOnce(path, "log file " + path + " is not a regular file; logging to standard error only\n");
  if (fd >= 0) {
    openFd = fd;
    openPath = path;
  }
  return fd;
}

void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> logBaseFolder() {
  if (const char* pd = std::getenv("PROGRAMDATA")) return std::string(pd);
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') return std::string(xdg);
  // Without a home the folder would be made at the root of the file system.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/state";
  }
  return std::nullopt;
}

std::string logFilePathAt(std::time_t when) {
  const std::optional<std::string> base = logBaseFolder();
  if (!base) return {};
  makeLogFolders(*base);
  return logFileIn(*base, when);
}

std::string logFilePath() { return logFilePathAt(std::time(nullptr)); }

void logLineAt(std::string_view text, std::time_t when) {
  const std::optional<std::string> base = logBaseFolder();
  {
    std::lock_guard<std::mutex> lock(openGuard);
    const int fd = base ? logFileDescriptor(*base, logFileIn(*base, when)) : -1;
    if (!base) {
      noteOnce("", "no log folder: PROGRAMDATA, XDG_STATE_HOME and HOME name none; logging to standard error only\n");
    }
    if (fd >= 0) {
      const std::tm tm = localTime(when);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      // One write per line, so workers sharing the day's file never interleave within a line.
      std::string line = stamp;
      line += ' ';
      line += text;
      line += '\n';
      writeAll(fd, line);
    }
  }
  std::string echo(text);
  echo += '\n';
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  std::fflush(stderr);
}

void logLine(std::string_view text) { logLineAt(text, std::time(nullptr)); }
