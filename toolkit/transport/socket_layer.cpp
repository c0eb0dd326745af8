/*
 * Builds and adjusts IPv4 and IPv6 socket addresses, finds this host's own address, and keeps an
 * unhandled SIGPIPE from ending the process. The address helpers treat any family but AF_INET6 as
 * IPv4, so a caller that may hold another one must check first. The host's address comes from its
 * short name, which is looked up and then given the portmapper's port.
 */
#include "toolkit/transport/socket_layer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/host_lookup.h"
#include "platform/net_mode.h"
#include "toolkit/transport/socket_address.h"

namespace transport_address {

socklen_t address_length(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_port(sockaddr* sa, uint16_t port) {
  if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  }
}

int mode_family() { return ipv4_mode() ? AF_INET : AF_INET6; }

// The loopback address of the family with the port.
socklen_t loopback_address(int family, uint16_t port, sockaddr_storage* out) {
  // Clears the whole storage, so the IPv6 scope and flow fields are zero whatever out held before.
  std::memset(out, 0, sizeof *out);
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    return sizeof *in6;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(out);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in4->sin_port = htons(port);
  return sizeof *in4;
}

// The local host name up to its first '.'.
bool short_host_name(char* buf, size_t size) {
  if (!tk_get_hostname(buf, size)) return false;
  char* dot = std::strchr(buf, '.');
  if (dot != nullptr) *dot = '\0';
  // A name that starts with a dot is cut to nothing and counts as none.
  return buf[0] != '\0';
}

// Keeps the low 32 bits: 0x40000000 stays 1073741824, and 0xFFFFFFFF becomes -1.
int32_t as_int32(unsigned long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace transport_address

using namespace transport_address;

// ---- local address -------------------------------------------------------------------

bool get_myaddress(sockaddr_storage* out, socklen_t* len) {
  char name[256];
  if (!short_host_name(name, sizeof name)) {
    std::perror("get_myaddress: tk_get_hostname");
    return false;
  }
  if (!tk_gethostbyname(name, out, len)) {
    std::perror("get_myaddress: btk_gethostbyname");
    return false;
  }
  set_port(reinterpret_cast<sockaddr*>(out), kPortmapperPort);
  return true;
}

// ---- broken pipes ----------------------------------------------------------------------

void ignore_broken_pipe_signal() {
  struct sigaction current{};
  // The null action only reads the current setting, so a handler already installed stays and a
  // repeated call changes nothing.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}
