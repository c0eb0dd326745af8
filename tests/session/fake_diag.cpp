/*
 * Keeps comm log lines in memory for tests to search, and sends the other diagnostics to the
 * standard streams. Both log functions pass through capture(), which stores "caller: text" in the
 * list that log_contains() reads. A fatal report ends the process.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kit_diag.h"
#include "tests/session/fakes.h"

namespace {
void capture(const char* caller, const char* format, va_list args) {
  // Longer messages are cut to 2047 characters, so a search cannot find text beyond that.
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  captured_log().push_back(std::string(caller) + ": " + text);
}
}  // namespace

std::vector<std::string>& captured_log() {
  static std::vector<std::string> lines;
  return lines;
}

bool log_contains(const std::string& text) {
  for (const std::string& line : captured_log()) {
    // A match must lie within one entry, and the caller prefix counts as part of it.
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void report_serious_error(const char* label, const char* text) { std::fprintf(stderr, "%s: %s\n", label, text); }

void report_fatal_error(const char* label, const char* text) {
  std::fprintf(stderr, "%s: %s\n", label, text);
  std::abort();
}

// Answers true so that code which asks before logging still produces its lines.
bool comm_log_enabled() { return true; }

void comm_log_printf(const char* caller, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(caller, format, args);
  va_end(args);
}

void comm_log_error(const char* caller, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(caller, format, args);
  va_end(args);
}

int stdout_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vprintf(format, args);
  va_end(args);
  return n;
}

int stderr_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  return n;
}
