// The RPC socket layer around the ONC RPC library. This header holds the checked socket
// calls (bind, connect and accept held to the loopback restriction, loopback.h), this
// host's own address and the broken-pipe setting, and brings in the layer's pieces, each
// with its own header and contract:
// - reserved_ports.h: the reserved-port bind (the library's bindresvport);
// - portmap_front.h: the port map front that picks a real portmapper or the registry port
//   map (the library's pmap_set, pmap_unset and pmap_getport);
// - service_registration.h: the inbound (callback) service transport and its registration;
// - rpc_client.h: the TCP client to a peer's program and the calls an end signal ends.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "toolkit/transport/loopback.h"
#include "toolkit/transport/portmap_front.h"
#include "toolkit/transport/reserved_ports.h"
#include "toolkit/transport/rpc_client.h"
#include "toolkit/transport/service_registration.h"

// ---- loopback restriction and checked socket calls ---------------------------------
// True when the restriction is off or the address is a loopback one; a refused address
// is reported as a serious error.
bool loopbackOk(const sockaddr* sa);
// bind, connect and accept that refuse (-1, errno EACCES) an address loopbackOk refuses
// while the run mode is not 0; an accepted connection from such a peer is closed.
int checked_bind(int sock, const sockaddr* addr, socklen_t len);
int checked_connect(int sock, const sockaddr* addr, socklen_t len);
int checked_accept(int sock, sockaddr* addr, socklen_t* len);
// 127.0.0.1 and ::1 only.
bool is_loopback_address(const sockaddr* sa);
// A loopback address, or the address this host's name resolves to.
bool is_local_host_address(const sockaddr* sa);

// ---- local address -------------------------------------------------------------------
// This host's address with port 111. Prints the failed step with perror and answers
// false when the host name or its address cannot be found.
bool get_myaddress(sockaddr_storage* out, socklen_t* len);

// A peer closing a socket we write to must not end the process: SIGPIPE is ignored unless
// the process installed a handler of its own.
void ignore_broken_pipe_signal();
