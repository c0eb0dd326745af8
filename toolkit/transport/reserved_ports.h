// Reserved ports: binds a socket to a port of 601..1024, as the ONC RPC library's
// clients and services expect of a privileged peer, walking the range from a cursor that
// starts at a port picked from the process id. The library reaches bindresvport and
// bindresvport_sa by name: both are defined here with the library's own signatures.
#pragma once

#include <netdb.h>

#include <cstdint>

constexpr int kReservedPortFirst = 601;
constexpr int kReservedPortLast = 1024;
constexpr int kReservedPortTries = 424;
// Binds the socket to a port of 601..1024 and returns it; 65535 when none could be bound.
// The hints' family, when given, picks the address family; else the address mode does.
// While the loopback restriction is on, the port is bound on the loopback address.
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
