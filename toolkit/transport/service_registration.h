// The inbound (callback) service: the listening TCP service transport, whose accepted
// connections are held to the loopback restriction, and the registration of its programs
// with the port map front (portmap_front.h) and the library's service table.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

using rpc_dispatch_fn = void (*)(svc_req*, SVCXPRT*);
// Largest record a connection of a service transport takes (16 MiB); its connections are
// read without blocking.
constexpr u_int kServiceRecordMax = 16u << 20;
// A listening TCP service transport on a reserved port (else an ephemeral one, on the
// loopback address while the restriction is on), its port set; nullptr when the socket
// cannot be made, bound or listened on. The library owns it (svc_destroy ends it).
SVCXPRT* create_tcp_service_transport();
// Changes each time a listening service socket is made or ended here, so a descriptor
// number known as one kind of socket may since have come back as the other.
uint32_t service_listener_generation();
// Registers the program and version with the port map (protocol 0: not at all) and then
// in the library's table; true when both took it. A refused number leaves no service.
bool register_rpc_service(SVCXPRT* transport, unsigned long program, unsigned long version,
                          rpc_dispatch_fn dispatch, int protocol);
// Removes the program and version from the library's table (the port map keeps it).
void unregister_rpc_service(unsigned long program, unsigned long version);
constexpr unsigned long kTransientProgramFirst = 0x40000000;
constexpr unsigned long kTransientProgramLast = 0x5FFFFFFF;
// At most this many program numbers are tried per call.
constexpr unsigned long kTransientProgramCandidates = 1024;
// The first program number whose versions 1..n all register; 0 when none does, or when a
// failure would fail the same way for every number.
unsigned long register_transient_program(SVCXPRT* transport, int versions, rpc_dispatch_fn dispatch,
                                         int protocol);
