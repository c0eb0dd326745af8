// The network address mode, chosen once at start-up: IPv4 only unless
// BTK_NET_IPV6_MODE or OST_IPV6_MODE selects IPv6.
#pragma once

#include <cstdint>

constexpr int32_t kIpv4OnlyMode = -1;
constexpr int32_t kIpv6Mode = 1;

// kIpv4OnlyMode, or another value for IPv6 mode.
int32_t get_ipv6_mode();
inline bool ipv4_mode() { return get_ipv6_mode() == kIpv4OnlyMode; }
// Tests and start-up code may set the mode explicitly.
void set_ipv6_mode(int32_t mode);
