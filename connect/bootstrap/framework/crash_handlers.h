// The process's crash handling: a fatal signal (segmentation fault, bus error, illegal
// instruction, arithmetic fault) ends the process with exit code 3; the abort signal goes
// to the runtime's crash operation; a C++ exception that nothing caught goes to the
// runtime's abort operation. Every one of these ends the process with exit code 3 and
// never returns: the handlers run on an alternate signal stack, use only
// async-signal-safe calls (write, _exit), and a second crash while one is being reported
// ends the process at once, so an abort inside the handling cannot recurse.
#pragma once

// Exit code of every crash path.
constexpr int kCrashExitCode = 3;

// Installs the handlers (once per process; later calls do nothing) and the alternate
// signal stack of the calling thread. E.g. the application start-up calls it first.
void install_crash_handlers();

// The runtime's crash operation: writes "<text>\n" to standard error, ends the process
// with exit code 3. Async-signal-safe.
[[noreturn]] void rtl_crash(const char* text);
// The runtime's abort operation: writes "<text> (<function>, <source>:<line>)\n" to
// standard error and ends the process like the crash operation. Async-signal-safe.
[[noreturn]] void rtl_abort(const char* text, const char* function, const char* source, int line);
