#include "toolkit/transport/rpc_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/portmap_front.h"
#include "toolkit/transport/reserved_ports.h"
#include "toolkit/transport/socket_address.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"

using namespace transport_address;

namespace {

// The RPC library builds its shared null authenticator on the first client it makes,
// without a lock: two threads making their first clients at once could each build one and
// lose the other. Building it while the program starts, before any thread runs, leaves
// nothing to race.
AUTH* const g_null_authenticator = authnone_create();

// A TCP socket connected to the address from a reserved port (bindresvport), as the
// library's TCP client does; when no reserved port can be bound (not permitted, or all
// taken) or the bound one cannot reach the address, from an ephemeral port. -1 on failure.
int connect_from_reserved_port(const sockaddr* address, socklen_t len) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  addrinfo hints{};
  hints.ai_family = address->sa_family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (bindresvport(fd, &hints) != 65535) {
    if (connect_by_deadline(fd, address, len) == 0) return fd;
    const int error = errno;
    close(fd);
    // Errors of the bound source address; any other is the target's answer.
    if (error != EADDRNOTAVAIL && error != EADDRINUSE && error != EINVAL && error != ENETUNREACH) {
      errno = error;
      return -1;
    }
    fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
  }
  if (connect_by_deadline(fd, address, len) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

CLIENT* rpc_stream_client(const sockaddr* address, socklen_t len, unsigned long program, unsigned long version,
                          const rpc_stream_options& options, rpc_stream_failure* failure) {
  rpc_stream_failure failed = rpc_stream_failure::none;
  if (failure == nullptr) failure = &failed;
  *failure = rpc_stream_failure::none;
  ignore_broken_pipe_signal();
  sockaddr_storage target{};
  std::memcpy(&target, address, std::min(static_cast<size_t>(len), sizeof target));
  auto* sa = reinterpret_cast<sockaddr*>(&target);
  if (options.local_host_on_loopback && is_loopback_forced() && !is_loopback_address(sa) &&
      is_local_host_address(sa)) {
    len = loopback_address(target.ss_family, 0, &target);
  }
  const uint16_t port = pmap_getport_address(sa, len, program, version, IPPROTO_TCP);
  if (port == 0) {
    if (options.mark_unregistered && rpc_createerr.cf_stat == RPC_SUCCESS) {
      rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    }
    *failure = rpc_stream_failure::port;
    return nullptr;
  }
  set_port(sa, port);
  int fd = -1;
  if (options.reserved_port_by_deadline) {
    fd = connect_from_reserved_port(sa, len);
  } else {
    fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && checked_connect(fd, sa, len) != 0) {
      const int error = errno;
      close(fd);
      errno = error;
      fd = -1;
    }
  }
  if (fd < 0) {
    rpc_createerr.cf_stat = options.timeout_status && errno == ETIMEDOUT ? RPC_TIMEDOUT : RPC_SYSTEMERROR;
    rpc_createerr.cf_error.re_errno = errno;
    *failure = rpc_stream_failure::connect;
    return nullptr;
  }
  netbuf server{};
  server.buf = &target;
  server.len = server.maxlen = len;
  CLIENT* client = clnt_vc_create(fd, &server, program, version, 0, 0);
  if (client == nullptr) {
    close(fd);
    *failure = rpc_stream_failure::client;
    return nullptr;
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  return client;
}

CLIENT* rpc_client_create(const char* host, unsigned long program, unsigned long version) {
  if (host == nullptr) return nullptr;
  ignore_broken_pipe_signal();
  sockaddr_storage address{};
  socklen_t len = 0;
  if (!tk_gethostbyname(host, &address, &len)) {
    // A second try with the name in lower case, on a copy: the caller's text stays as it is.
    std::string lower(host);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!tk_gethostbyname(lower.c_str(), &address, &len)) {
      comm_log_error("rpc_client_create", "can't get host by name %s\n", lower.c_str());
      rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
      return nullptr;
    }
  }
  rpc_stream_options options;
  options.mark_unregistered = false;
  return rpc_stream_client(reinterpret_cast<sockaddr*>(&address), len, program, version, options);
}

void destroy_rpc_client(CLIENT* client) {
  if (client != nullptr) clnt_destroy(client);
}

clnt_stat rpc_call_unless_ended(CLIENT* client, rpcproc_t procedure, xdrproc_t in_proc, void* in, xdrproc_t out_proc,
                                void* out, timeval timeout, end_level level) {
  if (client == nullptr) return RPC_FAILED;
  int fd = -1;
  if (!clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&fd))) fd = -1;
  // Registered before the end flag is looked at: a signal after the look shuts the socket.
  const end_wake_socket wake(fd);
  if (end_reached(level)) {
    note_cut_by_end();
    return RPC_INTR;
  }
  const clnt_stat status = clnt_call(client, procedure, in_proc, static_cast<caddr_t>(in), out_proc,
                                     static_cast<caddr_t>(out), timeout);
  if (status != RPC_SUCCESS && end_reached(level)) note_cut_by_end();
  return status;
}

bool rpc_client_broken(CLIENT* client) {
  int fd = -1;
  if (client == nullptr || !clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&fd)) || fd < 0) return false;
  pollfd p{fd, 0, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
