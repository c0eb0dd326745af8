/*
 * Answers port map calls from one of two places, a portmapper reached over UDP or the registry
 * port map. The first call that needs the choice probes port 111 by trying to bind it, then by
 * registering, looking up and removing a test program; the verdict stays in g_transport, so later
 * sets, unsets and local lookups go to the same place. The probe uses the real_ functions
 * directly, because going through the front would start the probe again before its verdict is
 * stored.
 */
#include "toolkit/transport/portmap_front.h"

#include <netdb.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/reserved_ports.h"
#include "toolkit/transport/socket_address.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/transport_state.h"

using namespace transport_address;

namespace {

constexpr unsigned kPortmapperBufferSize = 400;
constexpr timeval kPortmapperTryTimeout{5, 0};
constexpr timeval kPortmapperTotalTimeout{60, 0};

// One call of the portmapper (program 100000 version 2) over UDP at the address with
// port 111. The client error, when there is one, goes to err.
clnt_stat portmapper_call(const sockaddr* address, unsigned long procedure, xdrproc_t in_proc, void* in,
                          xdrproc_t out_proc, void* out, rpc_err* err, bool print_failure_as_set) {
  // The port is overwritten below, so the work is done on a copy and the caller's address keeps
  // its own port.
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
  // A request without a reply is sent again on the 5 second retry setting, while the 60 seconds
  // passed to clnt_call bound the whole call.
  clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
  clnt_stat status = clnt_call(client, procedure, in_proc, static_cast<char*>(in), out_proc,
                               static_cast<char*>(out), kPortmapperTotalTimeout);
  if (status != RPC_SUCCESS) {
    // The error belongs to the client handle, so it must be read and printed before clnt_destroy.
    if (err != nullptr) clnt_geterr(client, err);
    if (print_failure_as_set) clnt_perror(client, "Cannot register service with portmapper");
  }
  clnt_destroy(client);
  // The client was given an open descriptor and does not close it when destroyed.
  close(fd);
  return status;
}

}  // namespace

// ---- real portmapper -----------------------------------------------------------------

bool real_pmap_set(unsigned long program, unsigned long version, int protocol, int port) {
  sockaddr_storage me{};
  socklen_t len = 0;
  if (!get_myaddress(&me, &len)) return false;
  // A portmapper that overwrites would replace another program's mapping without complaint, so an
  // existing one is looked up first and counts as a refusal. During the probe the flag is still
  // false when its two registrations are made, so both reach the portmapper.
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
  // Two things must hold: the call got through, and the portmapper answered true. A refusal
  // arrives as a successful call carrying false.
  return accepted != FALSE;
}

bool real_pmap_unset(unsigned long program, unsigned long version) {
  sockaddr_storage me{};
  socklen_t len = 0;
  if (!get_myaddress(&me, &len)) return false;
  // The portmapper ignores protocol and port on an unset, so one call removes the version's
  // mappings for every protocol.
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
  // The reply is a full unsigned number, so the range is checked before narrowing: 70000 would
  // otherwise turn into port 4464. Zero is the portmapper's answer for a program it does not know.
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
    // Without a host name the node is null, and AI_PASSIVE then yields the wildcard address.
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
    // Any failed bind counts as busy, not only EADDRINUSE. A process without the right to bind
    // port 111 gets EACCES and still goes on to the second probe, which finds out whether a
    // portmapper answers.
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
    // Port 0 will do here, since portmapper_call puts in 111 itself.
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
  // The socket never listens; it stays bound until the end of the probe so that the registered
  // port is really held by this process. 65535 is the failure answer, so our_port + 1 below cannot
  // pass 65535.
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
    // A second registration under the same program, version and protocol but another port shows
    // whether the portmapper accepts a duplicate. A refusal is the ordinary case and does not fail
    // the probe.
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
  // Clean-up runs even when the lookup went wrong, so that a failed probe does not leave the test
  // program registered.
  if (registered) {
    if (!real_pmap_unset(kProbeProgram, 1)) {
      stderr_printf("pm_is_portmapper_a_portmapper: pmap_unset failed, error = %d\n", errno);
      result = false;
    } else {
      // The removal must show in a lookup as well: a listener that says yes to the unset but still
      // returns a port is not taken for a portmapper.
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
    // When the port can be bound, nothing is there to ask and the slower registration probe is
    // skipped.
    g_transport.portmapper.real = pm_is_portmapper_port_busy() && pm_is_portmapper_a_portmapper();
    g_transport.portmapper.decided = true;
  }
  return g_transport.portmapper.real;
}

bool portmapper_overwrites() { return g_transport.portmapper.overwrites; }

// ---- port map front (the library reaches these by name) ------------------------------

extern "C" bool_t pmap_set(u_long program, u_long version, int protocol, int port) {
  // On the registry path program and version are narrowed to 32 bit signed numbers, which is how
  // that map names its values.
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
  // The address is tested first, so a lookup on another host does not start the local probe. That
  // host's portmapper is asked whatever this host uses.
  if (!is_local_host_address(address) || use_real_portmapper()) {
    port = real_pmap_getport(address, len, program, version, protocol);
    comm_log_printf("real_pmap_getport", "port = %d, prognum = %d, ver = %d", port, as_int32(program), as_int32(version));
  } else {
    port = nt_reg_pmap_get(as_int32(program), as_int32(version), static_cast<int>(protocol));
    // The registry lookup returns just a port, so the reason a client reads from rpc_createerr is
    // set here; real_pmap_getport sets its own when a call fails or finds no port.
    if (port == 0) rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    comm_log_printf("nt_reg_pmap_get", "port = %d, prognum = %d, ver = %d", port, as_int32(program), as_int32(version));
  }
  return port;
}

extern "C" u_short pmap_getport(struct sockaddr_in* address, u_long program, u_long version, u_int protocol) {
  // A null address gives 0 before the local host test sees it.
  if (address == nullptr) return 0;
  return pmap_getport_address(reinterpret_cast<sockaddr*>(address), sizeof *address, program, version, protocol);
}
