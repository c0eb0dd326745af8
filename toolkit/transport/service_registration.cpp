#include "toolkit/transport/service_registration.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "toolkit/transport/library_patches.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/portmap_front.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/reserved_ports.h"
#include "toolkit/transport/socket_address.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/transport_state.h"

using namespace transport_address;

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
  // Its accepted connections are held to the loopback restriction.
  patch_listener_accept(transport);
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
