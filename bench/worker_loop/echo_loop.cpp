// The floor for the worker's request loop: reads request lines from standard input and
// answers each with a ping-sized reply line that carries its id, flushed after every
// reply as the worker flushes. No parsing beyond finding the first TAB.
#include <cstdio>
#include <cstring>

int main() {
  static char line[1 << 16];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char* tab = std::strchr(line, '\t');
    if (tab == nullptr) continue;
    *tab = '\0';
    std::printf("{\"id\":\"%s\",\"ok\":true,\"result\":{\"pong\":true,\"workerVersion\":\"0.1.1\"}}\n", line);
    std::fflush(stdout);
  }
  return 0;
}
