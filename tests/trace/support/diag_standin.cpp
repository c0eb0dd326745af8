// Weak stand-ins for the platform's diagnostics, so that the trace and key tests link
// while the platform library does not define them. A real definition in the linked
// libraries takes precedence. They write what the real ones promise: "label: text"
// lines to standard error and whole, flushed lines to standard output.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kit_diag.h"

__attribute__((weak)) void report_serious_error(const char* label, const char* text) {
  std::fprintf(stderr, "%s: %s\n", label, text);
  std::fflush(stderr);
}

__attribute__((weak)) void report_fatal_error(const char* label, const char* text) {
  report_serious_error(label, text);
  std::abort();
}

__attribute__((weak)) bool comm_log_enabled() { return false; }
__attribute__((weak)) void comm_log_printf(const char*, const char*, ...) {}
__attribute__((weak)) void comm_log_error(const char*, const char*, ...) {}

__attribute__((weak)) int stdout_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
  return n;
}

__attribute__((weak)) int stderr_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  return n;
}
