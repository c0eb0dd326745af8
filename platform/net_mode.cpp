#include "platform/net_mode.h"

#include <cstdlib>
#include <cstring>

namespace {

bool selects_ipv6(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

int32_t read_mode() {
  return (selects_ipv6("BTK_NET_IPV6_MODE") || selects_ipv6("OST_IPV6_MODE")) ? kIpv6Mode : kIpv4OnlyMode;
}

int32_t& mode_cell() {
  static int32_t mode = read_mode();
  return mode;
}

// Read at start-up, before main runs, as the runtime's static initialisers do.
[[maybe_unused]] const int32_t kModeAtStart = mode_cell();

}  // namespace

int32_t get_ipv6_mode() { return mode_cell(); }

void set_ipv6_mode(int32_t mode) { mode_cell() = mode; }
