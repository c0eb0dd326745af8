/*
 * Turns end signals and ended children into flags and readable pipes that ordinary code can wait
 * on. A handler sets its flag before it writes to the pipe, and the end signals then shut the
 * registered sockets as well. poll_unless_ended polls the level's pipe beside the caller's
 * descriptors and reads the flag on both sides of the wait. install_end_signals must come first,
 * since the pipes do not exist until then. Reapers run from ordinary code, not from a handler.
 */
#include "platform/end_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kMaxReapers = 8;
constexpr int kWakeSocketSlots = 8;
// A hurried clean-up that is still not over after this long is cut short.
constexpr unsigned kHurriedCleanUpSeconds = 1;

// Written by handlers, hence volatile sig_atomic_t. The first two hold the signal's number, 0
// meaning that none came, so they serve both as flag and as the signal to die by.
volatile sig_atomic_t g_end_signal = 0;
volatile sig_atomic_t g_hurry_signal = 0;
volatile sig_atomic_t g_child_ended = 0;
volatile sig_atomic_t g_handled[3] = {0, 0, 0};  // kEndSignals that have our handler

// Read and write ends of the three pipes.
struct wake_pipe {
  int read = -1;
  int write = -1;
};
wake_pipe g_begun_pipe;
wake_pipe g_hurried_pipe;
wake_pipe g_child_pipe;

// Each slot holds a registered descriptor or -1 when free. Handlers walk the array without a lock,
// which is why the slots are atomics.
std::atomic<int> g_wake_sockets[kWakeSocketSlots];
std::atomic<uint64_t> g_cuts{0};

bool g_installed = false;
child_reaper_fn g_reapers[kMaxReapers] = {};
int g_reaper_count = 0;

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the socket slots");

void wake(const wake_pipe& pipe) {
  if (pipe.write < 0) return;
  const char byte = 1;
  // A full pipe is readable already: a lost byte loses nothing.
  (void)!::write(pipe.write, &byte, 1);
}

// shutdown only wakes the blocked call; the descriptor stays open and its owner still closes it.
void shut_wake_sockets() {
  for (auto& slot : g_wake_sockets) {
    const int fd = slot.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

// Ends the process by the signal's default action. Async-signal-safe.
[[noreturn]] void die_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  // While a signal's own handler runs, that signal is blocked, so without this the raise would
  // stay pending and the process would not end by it.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action of an end signal ends
}

void on_hurry_alarm(int) { die_by(g_hurry_signal != 0 ? g_hurry_signal : SIGTERM); }

// Each arrival moves one step on. With SIGTERM and then SIGINT, the first begins the end, the
// second hurries it and sets the alarm, and the process is later killed by SIGINT; one more end
// signal kills it at once. errno is restored because the interrupted code may be about to read it.
void on_end_signal(int signal_number) {
  const int saved = errno;
  if (g_end_signal == 0) {
    g_end_signal = signal_number;
    wake(g_begun_pipe);
  } else if (g_hurry_signal == 0) {
    g_hurry_signal = signal_number;
    wake(g_hurried_pipe);
    struct sigaction action {};
    action.sa_handler = on_hurry_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(kHurriedCleanUpSeconds);
  } else {
    die_by(signal_number);
  }
  // Shut at both levels, since the clean-up may have registered sockets of its own after the first
  // signal.
  shut_wake_sockets();
  errno = saved;
}

void on_child_signal(int) {
  const int saved = errno;
  g_child_ended = 1;
  wake(g_child_pipe);
  errno = saved;
}

bool handle(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarted: the calls this process makes go on when a signal lands in them; the waits
  // that must end watch the wake pipes, and blocking calls have their sockets shut.
  action.sa_flags = SA_RESTART | flags;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

bool ignored_on_entry(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Non-blocking ends keep a handler from hanging on a full pipe and let the draining loops stop
// when the pipe is empty. Close-on-exec keeps the pipes out of programs started later.
bool make_pipe(wake_pipe& pipe) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  pipe.read = ends[0];
  pipe.write = ends[1];
  return true;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The RPC library blocks every signal while a call waits for its answer, so on a single
// thread an end signal (and the hurried clean-up's alarm) would wait for the call to end.
// A thread of its own keeps these signals unblocked and does nothing else: the kernel
// hands it a signal that the busy thread blocks, and the handler (flags, wake pipes,
// shutting the registered sockets) runs there.
void* signal_thread_main(void*) {
  sigset_t taken;
  sigemptyset(&taken);
  for (const int signal_number : kEndSignals) sigaddset(&taken, signal_number);
  sigaddset(&taken, SIGALRM);
  // All other signals stay blocked here, so SIGCHLD, for one, is handled on some other thread.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  // pause returns after each handled signal, so it is called again for the life of the process.
  for (;;) ::pause();
  return nullptr;
}

bool start_signal_thread() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, signal_thread_main, nullptr) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

// A zeroed slot would look taken and name descriptor 0, so the slots are set to -1 at start-up.
struct slots_init {
  slots_init() {
    for (auto& slot : g_wake_sockets) slot.store(-1);
  }
} g_slots_init;

}  // namespace

// The pipes are made before the handlers that write to them. After a partial failure it may be
// called again: pipes already made are kept.
bool install_end_signals() {
  if (g_installed) return true;
  if ((g_begun_pipe.read < 0 && !make_pipe(g_begun_pipe)) || (g_hurried_pipe.read < 0 && !make_pipe(g_hurried_pipe)) ||
      (g_child_pipe.read < 0 && !make_pipe(g_child_pipe))) {
    return false;
  }
  bool ok = handle(SIGCHLD, on_child_signal, SA_NOCLDSTOP);
  for (int i = 0; i < 3; ++i) {
    const int signal_number = kEndSignals[i];
    // SIGTERM is taken even when it was ignored on entry. A skipped signal does not count as a
    // failure.
    if (signal_number != SIGTERM && ignored_on_entry(signal_number)) continue;
    const bool done = handle(signal_number, on_end_signal, 0);
    g_handled[i] = done ? 1 : 0;
    ok = done && ok;
  }
  // Static, so that a repeated call after a failure does not start a second thread.
  static bool thread_started = false;
  if (ok && !thread_started) thread_started = start_signal_thread();
  ok = ok && thread_started;
  g_installed = ok;
  return ok;
}

int end_signal_received() { return g_end_signal; }

bool end_hurried() { return g_hurry_signal != 0; }

bool end_reached(end_level level) { return level == end_level::begun ? g_end_signal != 0 : g_hurry_signal != 0; }

end_level next_end_level() { return g_end_signal == 0 ? end_level::begun : end_level::hurried; }

int end_wake_fd(end_level level) { return level == end_level::begun ? g_begun_pipe.read : g_hurried_pipe.read; }

int child_signal_wake_fd() { return g_child_pipe.read; }

// A timeout of 500 ms interrupted after 200 goes on with 300, because the wait is worked out again
// from a fixed deadline. revents is written back only for a normal answer, not for kPollEnded or
// an error.
int poll_unless_ended(pollfd* fds, int count, int timeout_ms, end_level level) {
  if (count < 0 || count > kMaxPolledDescriptors || (count > 0 && fds == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  pollfd all[kMaxPolledDescriptors + 1];
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    // A signal landing between this check and poll is not lost: its byte is already in the pipe,
    // so poll returns at once.
    if (end_reached(level)) return kPollEnded;
    for (int i = 0; i < count; ++i) {
      all[i] = fds[i];
      all[i].revents = 0;
    }
    // Before the pipes are made this descriptor is -1, which poll passes over, leaving only the
    // caller's descriptors and the timeout.
    all[count] = {end_wake_fd(level), POLLIN, 0};
    int wait_ms = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ms();
      wait_ms = left <= 0 ? 0 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
    }
    const int n = ::poll(all, static_cast<nfds_t>(count + 1), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The end wins over descriptors that became ready in the same wait.
    if (end_reached(level)) return kPollEnded;
    int ready = 0;
    for (int i = 0; i < count; ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents != 0) ++ready;
    }
    // ready leaves out the wake pipe, so the caller counts only its own descriptors; n of 0 is the
    // timeout.
    if (ready > 0 || n == 0) return ready;
    if (wait_ms == 0) return 0;
  }
}

bool pause_unless_ended(int64_t milliseconds, end_level level) {
  if (end_reached(level)) return false;
  if (milliseconds <= 0) return true;
  // poll takes an int, so a longer pause is cut to 2147483647 ms, about 24.8 days.
  const int64_t capped = milliseconds > 0x7fffffff ? 0x7fffffff : milliseconds;
  return poll_unless_ended(nullptr, 0, static_cast<int>(capped), level) == 0;
}

// Takes the first free slot. With a negative fd or all slots taken, slot_ stays -1 and nothing is
// registered. The object must be destroyed before fd is closed, or a signal could shut down
// another socket that got the same number.
end_wake_socket::end_wake_socket(int fd) : slot_(-1) {
  if (fd < 0) return;
  for (int i = 0; i < kWakeSocketSlots; ++i) {
    int expected = -1;
    // The exchange succeeds only on -1, so two threads cannot take one slot.
    if (g_wake_sockets[i].compare_exchange_strong(expected, fd)) {
      slot_ = i;
      break;
    }
  }
}

end_wake_socket::~end_wake_socket() {
  if (slot_ >= 0) g_wake_sockets[slot_].store(-1);
}

void note_cut_by_end() { g_cuts.fetch_add(1); }

uint64_t cuts_by_end() { return g_cuts.load(); }

const char* end_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: break;
  }
  // One buffer serves all other numbers, so the text lasts until the next such call.
  static char text[24];
  std::snprintf(text, sizeof text, "signal %d", signal_number);
  return text;
}

void finish_end() {
  if (g_hurry_signal != 0) die_by(g_hurry_signal);
}

// A reaper already in the list is not added again, and one beyond kMaxReapers is not kept.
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
  // Cleared before the pipe is drained and the reapers run, so a child that ends meanwhile sets it
  // again and the next call serves it.
  g_child_ended = 0;
  if (g_child_pipe.read >= 0) {
    char bytes[64];
    while (::read(g_child_pipe.read, bytes, sizeof bytes) > 0) {
    }
  }
  reap_ended_children();
}

void reset_end_state_for_tests() {
  g_end_signal = 0;
  g_hurry_signal = 0;
  char bytes[64];
  for (const wake_pipe* pipe : {&g_begun_pipe, &g_hurried_pipe}) {
    if (pipe->read < 0) continue;
    while (::read(pipe->read, bytes, sizeof bytes) > 0) {
    }
  }
  g_cuts.store(0);
}
