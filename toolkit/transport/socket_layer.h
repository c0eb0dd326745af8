// The RPC socket layer around the ONC RPC library: checked bind, connect and accept
// with the loopback restriction, the reserved-port bind, the port map front that picks
// a real portmapper or the registry port map, the inbound (callback) service
// registration and the TCP client to a peer's program.
//
// The library reaches this layer by name: pmap_set, pmap_unset, pmap_getport and
// bindresvport are defined here with the library's own signatures, so its service
// registration and its clients resolve to ours.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include "platform/end_signals.h"
#include "toolkit/transport/loopback.h"

// ---- loopback restriction and checked socket calls ---------------------------------
bool loopbackOk(const sockaddr* sa);
int checked_bind(int sock, const sockaddr* addr, socklen_t len);
int checked_connect(int sock, const sockaddr* addr, socklen_t len);
int checked_accept(int sock, sockaddr* addr, socklen_t* len);
// 127.0.0.1 and ::1 only.
bool is_loopback_address(const sockaddr* sa);
bool is_local_host_address(const sockaddr* sa);

// ---- reserved ports -----------------------------------------------------------------
constexpr int kReservedPortFirst = 601;
constexpr int kReservedPortLast = 1024;
constexpr int kReservedPortTries = 424;
// Binds the socket to a port of 601..1024 and returns it; 65535 when none could be bound.
// The hints' family, when given, picks the address family; else the address mode does.
uint16_t bindresvport(int sock, const addrinfo* hints);
// After a search found every port of the range in use (address in use at each of the 424
// tries), the calls of the next kReservedRangeExhaustedHoldMs for the same family and
// address try one port each (the next in turn) instead of the whole range again; a port
// that binds ends the hold.
constexpr int kReservedRangeExhaustedHoldMs = 1000;
// Sets the hold (negative: the default) and forgets a range found exhausted.
void set_reserved_range_exhausted_hold_ms(int milliseconds);
// The port the next search starts after (0 before the first search).
int16_t next_reserved_port();
void set_next_reserved_port(int16_t port);

// ---- local address -------------------------------------------------------------------
// This host's address with port 111. Prints the failed step with perror and answers
// false when the host name or its address cannot be found.
bool get_myaddress(sockaddr_storage* out, socklen_t* len);

// ---- port map front ------------------------------------------------------------------
constexpr unsigned long kProbeProgram = 391788;
// pmap_getport for any address family; the library-facing pmap_getport is IPv4 only.
uint16_t pmap_getport_address(const sockaddr* address, socklen_t len, unsigned long program,
                              unsigned long version, unsigned int protocol);
bool real_pmap_set(unsigned long program, unsigned long version, int protocol, int port);
bool real_pmap_unset(unsigned long program, unsigned long version);
uint16_t real_pmap_getport(const sockaddr* address, socklen_t len, unsigned long program,
                           unsigned long version, unsigned int protocol);

bool pm_is_portmapper_port_busy();
bool pm_is_portmapper_a_portmapper();
// Decided on the first call and kept for the process.
bool use_real_portmapper();
// True once the probe saw a portmapper accept a second registration of one program.
bool portmapper_overwrites();

// ---- callback service registration ---------------------------------------------------
using rpc_dispatch_fn = void (*)(svc_req*, SVCXPRT*);
// Largest record a connection of a service transport takes (16 MiB); its connections are
// read without blocking.
constexpr u_int kServiceRecordMax = 16u << 20;
SVCXPRT* create_tcp_service_transport();
// Changes each time a listening service socket is made or ended here, so a descriptor
// number known as one kind of socket may since have come back as the other.
uint32_t service_listener_generation();
bool register_rpc_service(SVCXPRT* transport, unsigned long program, unsigned long version,
                          rpc_dispatch_fn dispatch, int protocol);
void unregister_rpc_service(unsigned long program, unsigned long version);
constexpr unsigned long kTransientProgramFirst = 0x40000000;
constexpr unsigned long kTransientProgramLast = 0x5FFFFFFF;
// At most this many program numbers are tried per call.
constexpr unsigned long kTransientProgramCandidates = 1024;
// The first program number whose versions 1..n all register; 0 when none does.
unsigned long register_transient_program(SVCXPRT* transport, int versions, rpc_dispatch_fn dispatch,
                                         int protocol);

// ---- RPC client ----------------------------------------------------------------------
// How rpc_stream_client connects.
struct rpc_stream_options {
  // true: from a reserved port when one can be bound (else from an ephemeral one), the
  // connect ending by the connect deadline (timed_connect.h); false: from an ephemeral
  // port with one checked connect (the simulated peers).
  bool reserved_port_by_deadline = true;
  // While the loopback restriction is on, an address of this host other than loopback is
  // dialled on the loopback address, where the restricted listeners are.
  bool local_host_on_loopback = true;
  // A program the port map does not know, with no error left by the lookup, leaves
  // RPC_PROGNOTREGISTERED as the creation error.
  bool mark_unregistered = true;
  // A connect that timed out leaves RPC_TIMEDOUT as the creation error (else
  // RPC_SYSTEMERROR, as every failed connect does).
  bool timeout_status = false;
};
// Where rpc_stream_client failed.
enum class rpc_stream_failure { none, port, connect, client };
// A TCP RPC client of the program and version at the address (its port from the port
// map), or nullptr with the creation error (rpc_createerr) set and *failure, when given,
// telling the step; after a failed connect errno is the connect's. The client closes its
// socket when destroyed.
CLIENT* rpc_stream_client(const sockaddr* address, socklen_t len, unsigned long program, unsigned long version,
                          const rpc_stream_options& options, rpc_stream_failure* failure = nullptr);
// A TCP client to the program on the named host (port from the port map), or nullptr.
// It connects from a reserved port (bindresvport), or from an ephemeral one when no
// reserved port can be had. While the loopback restriction is on, an address of this
// host is dialled on the loopback address, where the restricted listeners are.
CLIENT* rpc_client_create(const char* host, unsigned long program, unsigned long version);
void destroy_rpc_client(CLIENT* client);

// ---- calls that an end signal ends ---------------------------------------------------
// clnt_call with the client's socket registered with the end signals (end_signals.h) for
// the length of the call: an end signal shuts the socket down, so a call that waits for
// its peer fails at once instead of waiting out its time-out. A call that would start
// once the end has reached the level is not made and answers RPC_INTR. A call refused,
// or one that failed after the end reached the level, is noted as cut by the end.
// The calls of the work stop at the first end signal (end_level::begun); the default
// level is that of a wait that starts now (the clean-up's calls stop at the second).
// No client: RPC_FAILED.
clnt_stat rpc_call_unless_ended(CLIENT* client, rpcproc_t procedure, xdrproc_t in_proc, void* in, xdrproc_t out_proc,
                                void* out, timeval timeout, end_level level = next_end_level());
// True when the client's connection can carry no further call: its socket was shut down
// both ways (as an end signal does) or has failed (reset). A connection the peer only
// closed, and a client whose socket cannot be asked, count as usable: the next call tells.
bool rpc_client_broken(CLIENT* client);

// A peer closing a socket we write to must not end the process.
void ignore_broken_pipe_signal();
