#include "connect/bootstrap/framework/crash_handlers.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace {

std::atomic<bool> g_installed{false};
// Set by the first crash report; a crash inside the report ends the process at once.
volatile sig_atomic_t g_crashing = 0;

// The alternate stack of the installing thread; it stays for the process's life.
alignas(16) char g_alt_stack[64 * 1024];

void write_text(const char* text) {
  if (text == nullptr) return;
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Decimal text of a small non-negative number into buf (at least 12 bytes).
const char* decimal(int value, char* buf) {
  char digits[12];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 11);
  int i = 0;
  while (n > 0) buf[i++] = digits[--n];
  buf[i] = '\0';
  return buf;
}

[[noreturn]] void end_now() { ::_exit(kCrashExitCode); }

void on_fatal_signal(int signal_number) {
  if (g_crashing) end_now();
  g_crashing = 1;
  char number[12];
  write_text("Fatal signal ");
  write_text(decimal(signal_number, number));
  write_text(": program terminated\n");
  end_now();
}

void on_abort_signal(int) { rtl_crash("Abort called: program requested explicit termination"); }

void on_uncaught_exception() {
  rtl_abort("Non-handled C++ exception in a secondary thread", "globalExceptionFilter", "liappbase", 128);
}

void handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER is not set: the signal stays blocked while its handler runs.
  action.sa_flags = SA_ONSTACK;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_crash_handlers() {
  if (g_installed.exchange(true)) return;
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) handle(signal_number, on_fatal_signal);
  handle(SIGABRT, on_abort_signal);
  std::set_terminate(on_uncaught_exception);
}

void rtl_crash(const char* text) {
  if (g_crashing) end_now();
  g_crashing = 1;
  write_text(text);
  write_text("\n");
  end_now();
}

void rtl_abort(const char* text, const char* function, const char* source, int line) {
  if (g_crashing) end_now();
  g_crashing = 1;
  char number[12];
  write_text(text);
  write_text(" (");
  write_text(function);
  write_text(", ");
  write_text(source);
  write_text(":");
  write_text(decimal(line, number));
  write_text(")\n");
  end_now();
}
