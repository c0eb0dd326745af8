#include "platform/end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kMaxReapers = 8;

volatile sig_atomic_t g_end_signal = 0;
volatile sig_atomic_t g_child_ended = 0;
int g_wake_read = -1;
int g_wake_write = -1;
bool g_installed = false;
child_reaper_fn g_reapers[kMaxReapers] = {};
int g_reaper_count = 0;

void wake() {
  if (g_wake_write < 0) return;
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes the reader: a lost byte loses nothing.
  (void)!::write(g_wake_write, &byte, 1);
  errno = saved;
}

void on_end_signal(int signal_number) {
  if (g_end_signal == 0) g_end_signal = signal_number;
  wake();
}

void on_child_signal(int) {
  g_child_ended = 1;
  wake();
}

bool handle(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted: the calls this process makes go on when a signal lands in them.
  action.sa_flags = SA_RESTART | flags;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

bool ignored_on_entry(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

bool install_end_signals() {
  if (g_installed) return true;
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_wake_read = ends[0];
  g_wake_write = ends[1];
  bool ok = handle(SIGCHLD, on_child_signal, SA_NOCLDSTOP);
  for (int signal_number : kEndSignals) {
    if (signal_number != SIGTERM && ignored_on_entry(signal_number)) continue;
    ok = handle(signal_number, on_end_signal, 0) && ok;
  }
  g_installed = ok;
  return ok;
}

int end_signal_received() { return g_end_signal; }

int end_signal_wake_fd() { return g_wake_read; }

void drain_end_signal_wake() {
  if (g_wake_read < 0) return;
  char bytes[64];
  while (::read(g_wake_read, bytes, sizeof bytes) > 0) {
  }
}

void end_signals_default() {
  for (int signal_number : kEndSignals) {
    if (signal_number != SIGTERM && ignored_on_entry(signal_number)) continue;
    std::signal(signal_number, SIG_DFL);
  }
}

const char* end_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: break;
  }
  static char text[24];
  std::snprintf(text, sizeof text, "signal %d", signal_number);
  return text;
}

void add_child_reaper(child_reaper_fn reaper) {
  if (reaper == nullptr) return;
  for (int i = 0; i < g_reaper_count; ++i)
    if (g_reapers[i] == reaper) return;
  if (g_reaper_count < kMaxReapers) g_reapers[g_reaper_count++] = reaper;
}

void reap_ended_children() {
  for (int i = 0; i < g_reaper_count; ++i) g_reapers[i]();
}

void serve_child_signal() {
  if (g_child_ended == 0) return;
  g_child_ended = 0;
  reap_ended_children();
}
