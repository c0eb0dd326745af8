// Registers one program in the registry port map and keeps the registration (and its
// owner mutex) alive until its standard input closes, then exits.
//
// usage: sim_pmap_owner <program> <version>[,<version>...] <port>
// Writes "1\n" when every version's registration was accepted, "0\n" when one was refused.
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <unistd.h>

#include "toolkit/transport/reg_portmap.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sim_pmap_owner <program> <version> <port>\n");
    return 2;
  }
  const int32_t program = static_cast<int32_t>(std::strtol(argv[1], nullptr, 0));
  const int port = static_cast<int>(std::strtol(argv[3], nullptr, 0));
  bool ok = true;
  for (char* versions = argv[2]; ok && *versions != '\0';) {
    const int32_t version = static_cast<int32_t>(std::strtol(versions, &versions, 0));
    ok = nt_reg_pmap_set(program, version, IPPROTO_TCP, port);
    if (*versions == ',') ++versions;
  }
  std::printf("%d\n", ok ? 1 : 0);
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
