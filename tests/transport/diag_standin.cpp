// Test-only stand-in for the runtime diagnostics until the real ones are in the tree:
// the same texts on the same streams, the comm debug log off.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kit_diag.h"

void report_serious_error(const char* label, const char* text) {
  std::fprintf(stderr, "%s: %s\n", label, text);
  std::fflush(stderr);
}

void report_fatal_error(const char* label, const char* text) {
  report_serious_error(label, text);
  std::abort();
}

bool comm_log_enabled() { return false; }
void comm_log_printf(const char*, const char*, ...) {}
void comm_log_error(const char*, const char*, ...) {}

int stdout_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  return n;
}

int stderr_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  return n;
}
