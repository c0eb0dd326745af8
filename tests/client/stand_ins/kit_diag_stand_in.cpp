// Diagnostics of the toolkit runtime, reduced to what the client tests need.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kit_diag.h"

void report_serious_error(const char* label, const char* text) { std::fprintf(stderr, "%s: %s\n", label, text); }
void report_fatal_error(const char* label, const char* text) {
  std::fprintf(stderr, "%s: %s\n", label, text);
  std::abort();
}
bool comm_log_enabled() { return false; }
void comm_log_printf(const char*, const char*, ...) {}
void comm_log_error(const char*, const char*, ...) {}
