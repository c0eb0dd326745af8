// Diagnostics of the toolkit layers: error reporters, the comm debug log and the
// printers to the standard streams. Standard output is shared with the worker's reply
// lines, so every printer writes whole lines under one lock-free call and flushes.
#pragma once

#include <cstdarg>

// "label: text" to standard error.
void report_serious_error(const char* label, const char* text);
// Reports like report_serious_error and ends the process (an impossible internal state).
[[noreturn]] void report_fatal_error(const char* label, const char* text);

// The comm debug log: written only when comm logging is on (the setting BRANTEL_COMM_LOG,
// read at the first call). Callers whose log arguments cost work to make ask
// comm_log_enabled first.
bool comm_log_enabled();
// Reads the setting again at the next comm log call (for a program or test that changed it).
void reset_comm_log_setting();
// Information line: caller tag and a printf-style text.
void comm_log_printf(const char* caller, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Error line.
void comm_log_error(const char* caller, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Printers to standard output / standard error; each call's text is written and flushed at once.
int stdout_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes C stdio and, when the last diagnostic on standard output did not end its line,
// ends it, so that what is written next starts a line of its own.
void stdout_finish_line();
int stderr_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
