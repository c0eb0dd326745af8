/*
 * Puts one loopback rule in front of bind, connect and accept: while the run mode is not 0 and the
 * restriction is on, an address other than loopback fails with EACCES. The restriction comes from
 * an environment variable, read at first use and cached until a reread is asked for. A separate
 * test tells whether an address is this host's own, by loopback or by looking up the host name.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "platform/run_mode.h"
#include "toolkit/transport/socket_layer.h"

namespace {

// The setting as last read: -1 not read yet, else 0 or 1. Atomic, since the fallback
// bootstrap's threads may open sockets while the worker's thread does.
std::atomic<int> g_loopback_forced{-1};

}  // namespace

bool is_loopback_forced() {
  int forced = g_loopback_forced.load(std::memory_order_relaxed);
  if (forced < 0) {
    const char* value = std::getenv("BRANTEL_LOOPBACK_ONLY");
    // An unset variable turns the restriction on, as does "YES" in either case; a value such as
    // "NO" turns it off.
    forced = value == nullptr || strcasecmp(value, "YES") == 0 ? 1 : 0;
    g_loopback_forced.store(forced, std::memory_order_relaxed);
  }
  return forced == 1;
}

void reread_loopback_setting() { g_loopback_forced.store(-1, std::memory_order_relaxed); }

bool is_loopback_address(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    return in4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

bool loopbackOk(const sockaddr* sa) {
  // With the restriction off, every address passes, even a null one; with it on, null is refused.
  if (!is_loopback_forced() || is_loopback_address(sa)) return true;
  report_serious_error("loopbackOk", "'sa' should be loopback address");
  return false;
}

int checked_bind(int sock, const sockaddr* addr, socklen_t len) {
  // Run mode 0 skips the check entirely, so nothing is reported either.
  if (get_run_mode() != 0 && !loopbackOk(addr)) {
    errno = EACCES;
    return -1;
  }
  return bind(sock, addr, len);
}

int checked_connect(int sock, const sockaddr* addr, socklen_t len) {
  if (get_run_mode() != 0 && !loopbackOk(addr)) {
    errno = EACCES;
    return -1;
  }
  return connect(sock, addr, len);
}

int checked_accept(int sock, sockaddr* addr, socklen_t* len) {
  // The peer's address is needed for the check even when the caller does not want it.
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  int conn;
  do {
    conn = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  } while (conn < 0 && errno == EINTR);
  if (conn < 0) return -1;
  if (get_run_mode() != 0 && !loopbackOk(reinterpret_cast<sockaddr*>(&peer))) {
    // Closed before errno is set, since close may change errno.
    close(conn);
    errno = EACCES;
    return -1;
  }
  if (addr != nullptr && len != nullptr) {
    // Copies no more than the caller's buffer holds but reports the full size, as accept does: a
    // 16-byte buffer and a 28-byte IPv6 peer give 16 bytes and a length of 28.
    socklen_t copy = *len < peer_len ? *len : peer_len;
    std::memcpy(addr, &peer, copy);
    *len = peer_len;
  }
  return conn;
}

namespace {

// Numeric host text of an address; the empty text when it has none.
std::string numeric_host(const sockaddr* sa) {
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char text[NI_MAXHOST] = {};
  if (getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

}  // namespace

// Compares numeric texts with the one address the host name resolves to, so another address of
// this host gives false. A failed lookup also gives false.
bool is_local_host_address(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (is_loopback_address(sa)) return true;
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return false;
  char name[256];
  if (!tk_get_hostname(name, sizeof name)) return false;
  sockaddr_storage own{};
  socklen_t own_len = 0;
  if (!tk_gethostbyname(name, &own, &own_len)) return false;
  std::string a = numeric_host(sa);
  std::string b = numeric_host(reinterpret_cast<sockaddr*>(&own));
  if (a.empty() || b.empty()) return false;
  // A scope suffix on only one side is not part of the comparison.
  size_t pa = a.find('%');
  size_t pb = b.find('%');
  // "fe80::1%eth0" equals "fe80::1", but when both sides carry a suffix the suffixes must match
  // too.
  if ((pa == std::string::npos) != (pb == std::string::npos)) {
    if (pa != std::string::npos) a.resize(pa);
    if (pb != std::string::npos) b.resize(pb);
  }
  return a == b;
}
