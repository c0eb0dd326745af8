/*
 * Reads the local host name and resolves names to socket addresses through getaddrinfo. A lookup
 * goes to a process-wide map first and asks the resolver only on a miss; failures are not stored,
 * so an unknown name is asked again on the next call.
 */
#include "platform/host_lookup.h"

#include <cstring>
#include <map>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "platform/net_mode.h"

namespace {

struct CachedAddress {
  sockaddr_storage address;
  socklen_t length;
};

std::map<std::pair<std::string, int>, CachedAddress>& cache() {
  static std::map<std::pair<std::string, int>, CachedAddress> entries;
  return entries;
}

}  // namespace

bool tk_get_hostname(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return false;
  // The last byte stays out of gethostname's reach, so the name is terminated even when it is cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    buf[0] = '\0';
    return false;
  }
  size_t len = std::strlen(name);
  if (len + 1 > size) {
    buf[0] = '\0';
    return false;
  }
  std::memcpy(buf, name, len + 1);
  return true;
}

bool tk_gethostbyname(const char* name, sockaddr_storage* out, socklen_t* out_len) {
  if (name == nullptr || name[0] == '\0' || out == nullptr || out_len == nullptr) return false;
  const int family = ipv4_mode() ? AF_INET : AF_INET6;
  // The family is part of the key, so a changed address mode never gets an answer of the other
  // family.
  auto key = std::make_pair(std::string(name), family);
  auto found = cache().find(key);
  if (found == cache().end()) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Without this flag a host with only IPv4 addresses would fail an IPv6 lookup.
    if (family == AF_INET6) hints.ai_flags = AI_V4MAPPED;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return false;
    CachedAddress entry{};
    std::memcpy(&entry.address, list->ai_addr, list->ai_addrlen);
    entry.length = list->ai_addrlen;
    freeaddrinfo(list);
    found = cache().emplace(key, entry).first;
  }
  *out = found->second.address;
  *out_len = found->second.length;
  return true;
}

void tk_host_cache_clear() { cache().clear(); }
