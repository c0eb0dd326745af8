// The one-integer wake-up sent to a prod-mode peer through its prod port.
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/kit_diag.h"
#include "platform/net_mode.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/timed_connect.h"

namespace {

// Wakes a peer over a short-lived TCP connection that carries a single XDR integer. The first call
// for a peer only records that it was seen; later calls resolve a target from the stored request
// address and port, connect, send and close. The state between calls lives in the peer database,
// not here. A target that cannot be resolved, connected to or written to costs the peer its
// record.
constexpr const char* kTag = "prod_peer";

// The host name that the address bytes resolve to (numeric text when there is no name).
bool reverse_lookup(const PeerChannelAddress& address, char (&host)[NI_MAXHOST]) {
  // The port stays zero because only the host part is looked up. The address bytes are copied
  // unchanged, so they must already be in network order. A length other than 4 or 16 fails.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.netaddr_length == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, address.netaddr, 4);
    length = sizeof(sockaddr_in);
  } else if (address.netaddr_length == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.netaddr, 16);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  return getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, 0) == 0;
}

// The prod target: the loopback address when sockets are restricted to it, else the
// host of the peer's request address; the family follows the address mode.
addrinfo* resolve_target(const PeerChannelAddress& address, int32_t port) {
  // After this check the port has at most five digits, so it fits the 16-byte buffer.
  if (port <= 0 || port > 65535) return nullptr;
  char service[16];
  std::snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (is_loopback_forced()) {
    hints.ai_family = ipv4_mode() ? AF_INET : AF_INET6;
    // A null host without AI_PASSIVE makes getaddrinfo answer the loopback address. The caller
    // frees the returned list with freeaddrinfo.
    if (getaddrinfo(nullptr, service, &hints, &found) != 0) return nullptr;
    return found;
  }
  char host[NI_MAXHOST] = {};
  if (!reverse_lookup(address, host)) return nullptr;
  hints.ai_family = ipv4_mode() ? AF_INET : AF_UNSPEC;
  if (getaddrinfo(host, service, &hints, &found) != 0) return nullptr;
  return found;
}

bool send_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that could
    // end the process. A short send advances the pointer and loops for the rest.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// One XDR int: 4 bytes in network order.
bool send_xdr_int(int fd, int value) {
  char buffer[4];
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
  const bool encoded = xdr_int(&xdrs, &value);
  xdr_destroy(&xdrs);
  return encoded && send_all(fd, buffer, sizeof buffer);
}

}  // namespace

int32_t prod_peer(peer_handle peer) {
  peer_compat_info info{};
  if (!get_peer_compat_info(peer, &info)) {
    comm_log_printf(kTag, "get_peer_compat_info failed");
    return kProdNoCompatInfo;
  }
  if (info.prod_flag == 0) {
    info.prod_flag = 1;
    // The whole struct is written back, so the port read above is kept. With flag 0 this call
    // stores 1 and opens no socket; the next one connects.
    set_peer_compat_info(peer, &info);
    return kProdDone;
  }
  PeerChannelAddress address{};
  get_peer_out_request_address(peer, &address);
  addrinfo* target = resolve_target(address, info.prod_port);
  if (target == nullptr) {
    comm_log_printf(kTag, "connect failed, error = %d", EHOSTUNREACH);
    invalidate_peer(peer);
    return kProdSendFailed;
  }
  const int fd = socket(target->ai_family, target->ai_socktype | SOCK_CLOEXEC, target->ai_protocol);
  if (fd < 0) {
    comm_log_printf(kTag, "Failed to open socket, error = %d", errno);
    // Failing to get a socket is a local problem, so the peer keeps its record here.
    freeaddrinfo(target);
    return kProdSendFailed;
  }
  // Ends by the call's deadline even when the peer never accepts.
  const int rc = connect_by_deadline(fd, target->ai_addr, target->ai_addrlen);
  freeaddrinfo(target);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    close(fd);
    comm_log_printf(kTag, "connect failed, error = %d", error);
    invalidate_peer(peer);
    return kProdSendFailed;
  }
  int32_t result = kProdDone;
  if (!send_xdr_int(fd, 0)) {
    comm_log_printf(kTag, "Failed to send integer");
    invalidate_peer(peer);
    result = kProdSendFailed;
  }
  if (close(fd) != 0) comm_log_printf(kTag, "closesocket() failed");
  return result;
}
