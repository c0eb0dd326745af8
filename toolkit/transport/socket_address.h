// Address helpers shared by the socket layer's pieces inside the transport layer: an
// address's length and port, the address mode's family, the loopback address, the short
// host name and the 32-bit form of program numbers.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace transport_address {

// The portmapper's port.
constexpr int kPortmapperPort = 111;

// The length of the address: that of an IPv6 address for AF_INET6, else of an IPv4 one.
socklen_t address_length(const sockaddr* sa);
// Writes the port (host order) into an IPv4 or IPv6 address.
void set_port(sockaddr* sa, uint16_t port);
// AF_INET in IPv4 mode, else AF_INET6 (net_mode.h).
int mode_family();
// Fills out with the loopback address of the family and the port; answers its length.
socklen_t loopback_address(int family, uint16_t port, sockaddr_storage* out);
// The local host name up to its first '.'; false when there is none.
bool short_host_name(char* buf, size_t size);
// Program and version numbers as the 32-bit values the registry port map and the logs use.
int32_t as_int32(unsigned long value);

}  // namespace transport_address
