// The port map front: every registration and lookup of a program's port goes through
// here, to the host's real portmapper when one answers on port 111 (probed once per
// process), else to the registry port map (reg_portmap.h). Lookups of another host's
// programs always ask that host's portmapper.
//
// The library reaches pmap_set, pmap_unset and pmap_getport by name: they are defined
// here with the library's own signatures, so its service registration and its clients
// resolve to ours. Results: the bool functions answer true when the port map took the
// change; the port lookups answer the port, 0 when the program is not registered or the
// port map cannot be asked (rpc_createerr then tells why).
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>

// The program the probe registers to tell a portmapper from another listener on port 111.
constexpr unsigned long kProbeProgram = 391788;
// pmap_getport for any address family; the library-facing pmap_getport is IPv4 only.
uint16_t pmap_getport_address(const sockaddr* address, socklen_t len, unsigned long program,
                              unsigned long version, unsigned int protocol);
// The real portmapper's calls (program 100000 version 2 over UDP to port 111 of this host,
// or of the address for a lookup).
bool real_pmap_set(unsigned long program, unsigned long version, int protocol, int port);
bool real_pmap_unset(unsigned long program, unsigned long version);
uint16_t real_pmap_getport(const sockaddr* address, socklen_t len, unsigned long program,
                           unsigned long version, unsigned int protocol);

// Port 111 (UDP) cannot be bound here: something listens on it.
bool pm_is_portmapper_port_busy();
// What listens on port 111 takes, answers and removes a registration of kProbeProgram.
bool pm_is_portmapper_a_portmapper();
// Decided on the first call and kept for the process.
bool use_real_portmapper();
// True once the probe saw a portmapper accept a second registration of one program.
bool portmapper_overwrites();
