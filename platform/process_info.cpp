#include "platform/process_info.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// 0 until asked; a forked child forgets its parent's.
std::atomic<int32_t> g_process_id{0};

void forget_process_id_in_child() { g_process_id.store(0, std::memory_order_relaxed); }

}  // namespace

int32_t current_process_id() {
  int32_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_process_id_in_child); });
  pid = static_cast<int32_t>(getpid());
  g_process_id.store(pid, std::memory_order_relaxed);
  return pid;
}

int64_t process_creation_time() {
  FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return -1;
  char line[1024];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The command name in parentheses may hold blanks and parentheses; the fields after
  // the last ')' are fixed. Field 22 (start time) is the 20th after it.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return -1;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return -1;
  }
  char* end = nullptr;
  long long ticks = std::strtoll(p, &end, 10);
  if (end == p) return -1;
  return ticks;
}
