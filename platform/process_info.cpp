#include "platform/process_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
