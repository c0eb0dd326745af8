#include "toolkit/transport/socket_layer.h"

#include "toolkit/transport/timed_connect.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <rpc/pmap_prot.h>
#include <string>
#include <algorithm>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "platform/net_mode.h"
#include "platform/run_mode.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/transport_state.h"

namespace {

// The RPC library builds its shared null authenticator on the first client it makes,
// without a lock: two threads making their first clients at once could each build one and
// lose the other. Building it while the program starts, before any thread runs, leaves
// nothing to race.
AUTH* const g_null_authenticator = authnone_create();

}  // namespace

namespace {

constexpr int kPortmapperPort = 111;
constexpr unsigned kPortmapperBufferSize = 400;
constexpr timeval kPortmapperTryTimeout{5, 0};
constexpr timeval kPortmapperTotalTimeout{60, 0};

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
  return buf[0] != '\0';
}

// The same conversion Windows would do: program and version numbers are 32-bit there.
int32_t as_int32(unsigned long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// One call of the portmapper (program 100000 version 2) over UDP at the address with
// port 111. The client error, when there is one, goes to err.
clnt_stat portmapper_call(const sockaddr* address, unsigned long procedure, xdrproc_t in_proc, void* in,
                          xdrproc_t out_proc, void* out, rpc_err* err, bool print_failure_as_set) {
  sockaddr_storage target{};
  std::memcpy(&target, address, address_length(address));
  set_port(reinterpret_cast<sockaddr*>(&target), kPortmapperPort);
  int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    if (err != nullptr) {
      err->re_status = RPC_SYSTEMERROR;
      err->re_errno = errno;
    }
    return RPC_SYSTEMERROR;
  }
  netbuf server{};
  server.buf = &target;
  server.len = server.maxlen = address_length(address);
  CLIENT* client = clnt_dg_create(fd, &server, PMAPPROG, PMAPVERS, kPortmapperBufferSize, kPortmapperBufferSize);
  if (client == nullptr) {
    close(fd);
    if (err != nullptr) {
      *err = rpc_createerr.cf_error;
      err->re_status = rpc_createerr.cf_stat;
    }
    return rpc_createerr.cf_stat;
  }
  timeval retry = kPortmapperTryTimeout;
  clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
  clnt_stat status = clnt_call(client, procedure, in_proc, static_cast<char*>(in), out_proc,
                               static_cast<char*>(out), kPortmapperTotalTimeout);
  if (status != RPC_SUCCESS) {
    if (err != nullptr) clnt_geterr(client, err);
    if (print_failure_as_set) clnt_perror(client, "Cannot register service with portmapper");
  }
  clnt_destroy(client);
  close(fd);
  return status;
}

}  // namespace

// ---- reserved ports -----------------------------------------------------------------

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
  if (g_transport.reserved.next == 0) g_transport.reserved.next = static_cast<int16_t>(getpid() % 424 + 600);
  const bool loopback = is_loopback_forced();
  const int tries = range_known_exhausted(family, loopback) ? 1 : kReservedPortTries;
  bool all_in_use = true;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (g_transport.reserved.next > 1023) g_transport.reserved.next = 600;
    ++g_transport.reserved.next;
    const uint16_t port = static_cast<uint16_t>(g_transport.reserved.next);
    int rc = -1;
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
  if (sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) set_port(sa, port);
  return 0;
}

extern "C" int bindresvport(int sd, struct sockaddr_in* sin) {
  return bindresvport_sa(sd, reinterpret_cast<sockaddr*>(sin));
}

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

// ---- real portmapper -----------------------------------------------------------------

bool real_pmap_set(unsigned long program, unsigned long version, int protocol, int port) {
  sockaddr_storage me{};
  socklen_t len = 0;
  if (!get_myaddress(&me, &len)) return false;
  if (g_transport.portmapper.overwrites &&
      real_pmap_getport(reinterpret_cast<sockaddr*>(&me), len, program, version, protocol) != 0) {
    return false;
  }
  pmap mapping{program, version, static_cast<unsigned long>(protocol), static_cast<unsigned long>(port)};
  bool_t accepted = FALSE;
  if (portmapper_call(reinterpret_cast<sockaddr*>(&me), PMAPPROC_SET, reinterpret_cast<xdrproc_t>(xdr_pmap),
                      &mapping, reinterpret_cast<xdrproc_t>(xdr_bool), &accepted, nullptr, true) != RPC_SUCCESS) {
    return false;
  }
  return accepted != FALSE;
}

bool real_pmap_unset(unsigned long program, unsigned long version) {
  sockaddr_storage me{};
  socklen_t len = 0;
  if (!get_myaddress(&me, &len)) return false;
  pmap mapping{program, version, 0, 0};
  bool_t done = FALSE;
  if (portmapper_call(reinterpret_cast<sockaddr*>(&me), PMAPPROC_UNSET, reinterpret_cast<xdrproc_t>(xdr_pmap),
                      &mapping, reinterpret_cast<xdrproc_t>(xdr_bool), &done, nullptr, false) != RPC_SUCCESS) {
    return false;
  }
  return done != FALSE;
}

uint16_t real_pmap_getport(const sockaddr* address, socklen_t len, unsigned long program, unsigned long version,
                           unsigned int protocol) {
  if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return 0;
  pmap query{program, version, protocol, 0};
  unsigned long port = 0;
  rpc_err err{};
  if (portmapper_call(address, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap), &query,
                      reinterpret_cast<xdrproc_t>(xdr_u_long), &port, &err, false) != RPC_SUCCESS) {
    rpc_createerr.cf_stat = RPC_PMAPFAILURE;
    rpc_createerr.cf_error = err;
    return 0;
  }
  if (port == 0 || port > 65535) {
    rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    return 0;
  }
  return static_cast<uint16_t>(port);
}

// ---- portmapper detection ------------------------------------------------------------

bool pm_is_portmapper_port_busy() {
  int fd = -1;
  int rc = -1;
  if (is_loopback_forced()) {
    sockaddr_storage address{};
    socklen_t len = loopback_address(mode_family(), kPortmapperPort, &address);
    fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      stderr_printf("pm_is_portmapper_port_busy: socket() failed, error = %d\n", errno);
      return false;
    }
    rc = checked_bind(fd, reinterpret_cast<sockaddr*>(&address), len);
  } else {
    char name[256];
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = mode_family();
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    const char* node = tk_get_hostname(name, sizeof name) ? name : nullptr;
    if (getaddrinfo(node, "111", &hints, &list) != 0 || list == nullptr) {
      stderr_printf("pm_is_portmapper_port_busy: socket() failed, error = %d\n", errno);
      return false;
    }
    fd = socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      stderr_printf("pm_is_portmapper_port_busy: socket() failed, error = %d\n", errno);
      freeaddrinfo(list);
      return false;
    }
    rc = checked_bind(fd, list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
  }
  bool busy = false;
  if (rc != 0) {
    busy = true;
    if (errno != EADDRINUSE) stderr_printf("pm_is_portmapper_port_busy: bind failed, error = %d\n", errno);
  }
  close(fd);
  return busy;
}

bool pm_is_portmapper_a_portmapper() {
  if (!pm_is_portmapper_port_busy()) return false;
  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (is_loopback_forced()) {
    target_len = loopback_address(mode_family(), 0, &target);
  } else {
    char name[256];
    if (!short_host_name(name, sizeof name) || !tk_gethostbyname(name, &target, &target_len)) {
      stderr_printf("pm_is_portmapper_a_portmapper: could not create socket\n");
      return false;
    }
  }
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    stderr_printf("pm_is_portmapper_a_portmapper: could not create socket\n");
    return false;
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = target.ss_family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const uint16_t our_port = bindresvport(fd, &hints);
  if (our_port == 65535) {
    stderr_printf("pm_is_portmapper_a_portmapper: bind() failed\n");
    close(fd);
    return false;
  }
  bool result = true;
  bool registered = false;
  if (!real_pmap_set(kProbeProgram, 1, IPPROTO_TCP, our_port)) {
    stderr_printf("pmap_set failed, error = %d\n", errno);
    result = false;
  } else {
    registered = true;
    if (real_pmap_set(kProbeProgram, 1, IPPROTO_TCP, our_port + 1)) g_transport.portmapper.overwrites = true;
    const uint16_t port = real_pmap_getport(reinterpret_cast<sockaddr*>(&target), target_len, kProbeProgram, 1, IPPROTO_TCP);
    if (port == 0) {
      stderr_printf("pmap_getport returned 0, error = %d\n", errno);
      result = false;
    } else if (port != our_port) {
      stderr_printf("pm_is_portmapper_a_portmapper: pmap_getport returned %d, our_port = %d\n", port, our_port);
      result = false;
    }
  }
  if (registered) {
    if (!real_pmap_unset(kProbeProgram, 1)) {
      stderr_printf("pm_is_portmapper_a_portmapper: pmap_unset failed, error = %d\n", errno);
      result = false;
    } else {
      const uint16_t left = real_pmap_getport(reinterpret_cast<sockaddr*>(&target), target_len, kProbeProgram, 1, IPPROTO_TCP);
      if (left != 0) {
        stderr_printf("last pmap_getport returned %d\n", left);
        result = false;
      }
    }
  }
  close(fd);
  return result;
}

bool use_real_portmapper() {
  if (!g_transport.portmapper.decided) {
    g_transport.portmapper.real = pm_is_portmapper_port_busy() && pm_is_portmapper_a_portmapper();
    g_transport.portmapper.decided = true;
  }
  return g_transport.portmapper.real;
}

bool portmapper_overwrites() { return g_transport.portmapper.overwrites; }

// ---- port map front (the library reaches these by name) ------------------------------

extern "C" bool_t pmap_set(u_long program, u_long version, int protocol, int port) {
  if (use_real_portmapper()) return real_pmap_set(program, version, protocol, port) ? TRUE : FALSE;
  return nt_reg_pmap_set(as_int32(program), as_int32(version), protocol, port) ? TRUE : FALSE;
}

extern "C" bool_t pmap_unset(u_long program, u_long version) {
  if (use_real_portmapper()) return real_pmap_unset(program, version) ? TRUE : FALSE;
  return nt_reg_pmap_unset(as_int32(program), as_int32(version)) ? TRUE : FALSE;
}

uint16_t pmap_getport_address(const sockaddr* address, socklen_t len, unsigned long program, unsigned long version,
                              unsigned int protocol) {
  uint16_t port;
  if (!is_local_host_address(address) || use_real_portmapper()) {
    port = real_pmap_getport(address, len, program, version, protocol);
    comm_log_printf("real_pmap_getport", "port = %d, prognum = %d, ver = %d", port, as_int32(program), as_int32(version));
  } else {
    port = nt_reg_pmap_get(as_int32(program), as_int32(version), static_cast<int>(protocol));
    if (port == 0) rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    comm_log_printf("nt_reg_pmap_get", "port = %d, prognum = %d, ver = %d", port, as_int32(program), as_int32(version));
  }
  return port;
}

extern "C" u_short pmap_getport(struct sockaddr_in* address, u_long program, u_long version, u_int protocol) {
  if (address == nullptr) return 0;
  return pmap_getport_address(reinterpret_cast<sockaddr*>(address), sizeof *address, program, version, protocol);
}

// ---- callback service registration ---------------------------------------------------

void ignore_broken_pipe_signal() {
  struct sigaction current{};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

namespace {

using service_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
service_ops g_checked_rendezvous_ops;
const service_ops* g_library_rendezvous_ops = nullptr;

// Wraps the library's accept step, whose connections are read without blocking (see
// create_tcp_service_transport), so that every connection it makes is held to
// checked_accept's rule: one from a peer the run mode refuses is shut down at once (the
// library then sees its end and closes it).
bool_t checked_rendezvous_request(SVCXPRT* listener, rpc_msg* msg) {
  std::vector<int> before;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) before.push_back(svc_pollfd[i].fd);
  }
  const bool_t result = g_library_rendezvous_ops->xp_recv(listener, msg);
  const int saved_errno = errno;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    const int fd = svc_pollfd[i].fd;
    if (fd < 0 || fd == listener->xp_fd || std::find(before.begin(), before.end(), fd) != before.end()) continue;
    // The library's accept leaves the connection to started programs; ours never are.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (get_run_mode() == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        loopbackOk(reinterpret_cast<sockaddr*>(&peer))) {
      continue;
    }
    // The connection goes at once, whatever it already sent: its descriptor is taken
    // over by a socket at its end, which the library reads once and closes.
    int ended[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) == 0) {
      close(ended[1]);
      if (dup3(ended[0], fd, O_CLOEXEC) < 0) shutdown(fd, SHUT_RDWR);
      close(ended[0]);
      svc_getreq_common(fd);
    } else {
      shutdown(fd, SHUT_RDWR);
    }
  }
  errno = saved_errno;
  return result;
}

// The library's own destroy step expects its own operations table.
void checked_rendezvous_destroy(SVCXPRT* listener) {
  listener->xp_ops = g_library_rendezvous_ops;
  SVC_DESTROY(listener);
  g_transport.listeners.generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SVCXPRT* create_tcp_service_transport() {
  ignore_broken_pipe_signal();
  const int family = mode_family();
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (bindresvport(fd, &hints) == 65535) {
    // No reserved port: an ephemeral one, on the loopback address while restricted.
    sockaddr_storage address{};
    socklen_t len = loopback_address(family, 0, &address);
    if (!is_loopback_forced()) {
      if (family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_any;
      } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_addr.s_addr = htonl(INADDR_ANY);
      }
    }
    if (checked_bind(fd, reinterpret_cast<sockaddr*>(&address), len) != 0) {
      close(fd);
      return nullptr;
    }
  }
  if (listen(fd, 2) != 0) {
    close(fd);
    return nullptr;
  }
  SVCXPRT* transport = svc_vc_create(fd, 0, 0);
  if (transport == nullptr) {
    close(fd);
    return nullptr;
  }
  // Its connections are read without blocking, a record at most kServiceRecordMax bytes:
  // a peer that stops half-way through a record never holds the thread that serves it
  // (the record is kept until the rest arrives, or the connection goes).
  u_int record_max = kServiceRecordMax;
  SVC_CONTROL(transport, SVCSET_CONNMAXREC, &record_max);
  // The library marks a listening transport's port as unknown; registration needs it.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    transport->xp_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  g_library_rendezvous_ops = transport->xp_ops;
  g_checked_rendezvous_ops = *transport->xp_ops;
  g_checked_rendezvous_ops.xp_recv = checked_rendezvous_request;
  g_checked_rendezvous_ops.xp_destroy = checked_rendezvous_destroy;
  transport->xp_ops = &g_checked_rendezvous_ops;
  g_transport.listeners.generation.fetch_add(1, std::memory_order_relaxed);
  return transport;
}

uint32_t service_listener_generation() { return g_transport.listeners.generation.load(std::memory_order_relaxed); }

bool register_rpc_service(SVCXPRT* transport, unsigned long program, unsigned long version, rpc_dispatch_fn dispatch,
                          int protocol) {
  if (transport == nullptr || dispatch == nullptr) return false;
  // The port map first, then the library's table without a second port-map call, so a
  // refused number leaves no service behind.
  if (protocol != 0 && !pmap_set(program, version, protocol, transport->xp_port)) return false;
  if (!svc_register(transport, program, version, dispatch, 0)) {
    if (protocol != 0) pmap_unset(program, version);
    return false;
  }
  return true;
}

void unregister_rpc_service(unsigned long program, unsigned long version) { svc_unregister(program, version); }

unsigned long register_transient_program(SVCXPRT* transport, int versions, rpc_dispatch_fn dispatch, int protocol) {
  if (transport == nullptr || versions <= 0) return 0;
  for (unsigned long tried = 0; tried < kTransientProgramCandidates; ++tried) {
    const unsigned long program = kTransientProgramFirst + tried;
    if (program > kTransientProgramLast) break;
    int failed_version = 0;
    for (int version = 1; version <= versions; ++version) {
      if (!register_rpc_service(transport, program, version, dispatch, protocol)) {
        failed_version = version;
        break;
      }
    }
    if (failed_version == 0) return program;
    for (int version = failed_version - 1; version >= 1; --version) unregister_rpc_service(program, version);
    // Only a number that someone else holds, or that something left in the registry
    // port map keeps from us, is worth skipping; any other failure would fail the same
    // way for every number.
    if (use_real_portmapper()) {
      sockaddr_storage local{};
      socklen_t len = loopback_address(mode_family(), 0, &local);
      const unsigned int lookup_protocol = protocol != 0 ? static_cast<unsigned int>(protocol) : static_cast<unsigned int>(IPPROTO_TCP);
      if (pmap_getport_address(reinterpret_cast<sockaddr*>(&local), len, program, failed_version, lookup_protocol) == 0) {
        return 0;
      }
    } else if (!nt_reg_pmap_taken(as_int32(program), failed_version)) {
      return 0;
    }
  }
  return 0;
}

// ---- RPC client ----------------------------------------------------------------------

namespace {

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
