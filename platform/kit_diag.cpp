#include "platform/kit_diag.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/process_info.h"

namespace {

// Formats a printf-style text into a string (any length).
std::string vformat(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Writes all bytes with as few write calls as the descriptor allows (one for a line of
// ordinary length), so that a line is never interleaved with another writer's.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
}

// Whether the last diagnostic written to standard output ended its line; a reply line
// written after a diagnostic without line end starts on a line of its own.
bool g_stdout_at_line_start = true;

int print_to(FILE* stream, int fd, const char* format, va_list args) {
  std::string text = vformat(format, args);
  std::fflush(stream);  // whatever the C streams still hold goes out first
  write_all(fd, text.data(), text.size());
  if (fd == STDOUT_FILENO && !text.empty()) g_stdout_at_line_start = text.back() == '\n';
  return static_cast<int>(text.size());
}

// BRANTEL_COMM_LOG: unset, empty or "0" = off; "1" or "stderr" = standard error;
// anything else names a file the lines are appended to. Read at the first comm log call
// (and again after reset_comm_log_setting); the target, nullptr while the log is off.
struct CommLogSetting {
  std::mutex guard;
  std::atomic<bool> read{false};
  std::atomic<const std::string*> target{nullptr};
  // Every target read, kept: a caller may still use one read before a reset.
  std::deque<std::string> targets;
};

CommLogSetting& comm_log_state() {
  static auto* state = new CommLogSetting;  // never destroyed: logging may go on in exit handlers
  return *state;
}

const char* comm_log_setting() {
  CommLogSetting& state = comm_log_state();
  if (!state.read.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(state.guard);
    if (!state.read.load(std::memory_order_relaxed)) {
      const char* value = std::getenv("BRANTEL_COMM_LOG");
      const bool on = value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
      if (on) state.targets.emplace_back(value);
      state.target.store(on ? &state.targets.back() : nullptr, std::memory_order_relaxed);
      state.read.store(true, std::memory_order_release);
    }
  }
  const std::string* target = state.target.load(std::memory_order_relaxed);
  return target != nullptr ? target->c_str() : nullptr;
}

void comm_log_line(const char* kind, const char* caller, const char* format, va_list args) {
  const char* target = comm_log_setting();
  if (target == nullptr) return;
  std::string line = "[" + std::to_string(static_cast<long>(current_process_id())) + "] " + kind +
                     (caller != nullptr ? caller : "?") + ": " + vformat(format, args);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (std::strcmp(target, "1") == 0 || std::strcmp(target, "stderr") == 0) {
    std::fflush(stderr);
    write_all(STDERR_FILENO, line.data(), line.size());
    return;
  }
  int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the debug log never disturbs the call it describes
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void report_serious_error(const char* label, const char* text) {
  std::string line = std::string(label != nullptr ? label : "?") + ": " + (text != nullptr ? text : "") + "\n";
  std::fflush(stderr);
  write_all(STDERR_FILENO, line.data(), line.size());
}

void report_fatal_error(const char* label, const char* text) {
  report_serious_error(label, text);
  std::fflush(nullptr);
  std::abort();
}

bool comm_log_enabled() { return comm_log_setting() != nullptr; }

void reset_comm_log_setting() {
  CommLogSetting& state = comm_log_state();
  std::lock_guard<std::mutex> lock(state.guard);
  state.read.store(false, std::memory_order_release);
}

void comm_log_printf(const char* caller, const char* format, ...) {
  if (!comm_log_enabled()) return;
  va_list args;
  va_start(args, format);
  comm_log_line("", caller, format, args);
  va_end(args);
}

void comm_log_error(const char* caller, const char* format, ...) {
  if (!comm_log_enabled()) return;
  va_list args;
  va_start(args, format);
  comm_log_line("ERROR ", caller, format, args);
  va_end(args);
}

int stdout_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = print_to(stdout, STDOUT_FILENO, format, args);
  va_end(args);
  return n;
}

void stdout_finish_line() {
  // Called before every reply line: the common case, nothing buffered, costs no stream lock.
  if (__fpending(stdout) != 0) std::fflush(stdout);
  if (g_stdout_at_line_start) return;
  write_all(STDOUT_FILENO, "\n", 1);
  g_stdout_at_line_start = true;
}

int stderr_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = print_to(stderr, STDERR_FILENO, format, args);
  va_end(args);
  return n;
}
