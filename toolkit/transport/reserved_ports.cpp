/*
 * Binds a socket to a privileged port by walking 601 to 1024 from a shared cursor, so successive
 * searches carry on where the last one stopped. The C entry points read the family from the socket
 * and hand over to the search that takes hints, which returns 65535 on failure. A full walk that
 * met only ports in use is remembered for a while, and matching searches during that time try a
 * single port.
 */
#include "toolkit/transport/reserved_ports.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "toolkit/transport/loopback.h"
#include "toolkit/transport/socket_address.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/transport_state.h"

using namespace transport_address;

int16_t next_reserved_port() { return g_transport.reserved.next; }
void set_next_reserved_port(int16_t port) { g_transport.reserved.next = port; }

namespace {

bool range_known_exhausted(int family, bool loopback) {
  const exhausted_reserved_range& exhausted = g_transport.reserved.exhausted;
  return exhausted.set && exhausted.family == family && exhausted.loopback == loopback &&
         std::chrono::steady_clock::now() < exhausted.until;
}

}  // namespace

void set_reserved_range_exhausted_hold_ms(int milliseconds) {
  // A hold of 0 is kept as given: the recorded time has then passed by the next look, so each
  // search walks the full range.
  g_transport.reserved.exhausted_hold_ms = milliseconds < 0 ? kReservedRangeExhaustedHoldMs : milliseconds;
  g_transport.reserved.exhausted.set = false;
}

uint16_t bindresvport(int sock, const addrinfo* hints) {
  addrinfo wanted{};
  if (hints != nullptr) {
    wanted.ai_flags = hints->ai_flags;
    wanted.ai_family = hints->ai_family;
    wanted.ai_socktype = hints->ai_socktype;
    wanted.ai_protocol = hints->ai_protocol;
  }
  wanted.ai_flags |= AI_PASSIVE;
  const int family = (wanted.ai_family == AF_INET || wanted.ai_family == AF_INET6) ? wanted.ai_family : mode_family();
  wanted.ai_family = family;
  // The remainder gives 600 to 1023 and the loop steps before it binds: process id 1000 gives 752,
  // so 753 is tried first.
  if (g_transport.reserved.next == 0) g_transport.reserved.next = static_cast<int16_t>(getpid() % 424 + 600);
  const bool loopback = is_loopback_forced();
  const int tries = range_known_exhausted(family, loopback) ? 1 : kReservedPortTries;
  bool all_in_use = true;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (g_transport.reserved.next > 1023) g_transport.reserved.next = 600;
    ++g_transport.reserved.next;
    const uint16_t port = static_cast<uint16_t>(g_transport.reserved.next);
    int rc = -1;
    // Cleared because a failed getaddrinfo may leave errno alone, and an EADDRINUSE left from the
    // previous try would then count as a port in use.
    errno = 0;
    if (loopback) {
      sockaddr_storage address{};
      socklen_t len = loopback_address(family, port, &address);
      rc = checked_bind(sock, reinterpret_cast<sockaddr*>(&address), len);
    } else {
      addrinfo* list = nullptr;
      std::string service = std::to_string(port);
      if (getaddrinfo(nullptr, service.c_str(), &wanted, &list) == 0 && list != nullptr) {
        rc = checked_bind(sock, list->ai_addr, list->ai_addrlen);
      }
      if (list != nullptr) freeaddrinfo(list);
    }
    if (rc == 0) {
      g_transport.reserved.exhausted.set = false;
      return port;
    }
    all_in_use = all_in_use && errno == EADDRINUSE;
  }
  // A single try during the hold proves nothing about the other ports, so it does not extend the
  // hold.
  if (tries == kReservedPortTries && all_in_use) {
    g_transport.reserved.exhausted = {true, family, loopback,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(g_transport.reserved.exhausted_hold_ms)};
  }
  return 65535;
}

// The library's forms. The socket's own family decides the address; a caller's address
// receives the port that was bound.
extern "C" int bindresvport_sa(int sd, struct sockaddr* sa) {
  int family = 0;
  socklen_t len = sizeof family;
  if (getsockopt(sd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) return -1;
  addrinfo hints{};
  hints.ai_family = family;
  uint16_t port = bindresvport(sd, &hints);
  if (port == 65535) {
    errno = EADDRINUSE;
    return -1;
  }
  // An address of another family is left untouched, since set_port would write it as IPv4.
  if (sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) set_port(sa, port);
  return 0;
}

extern "C" int bindresvport(int sd, struct sockaddr_in* sin) {
  return bindresvport_sa(sd, reinterpret_cast<sockaddr*>(sin));
}
