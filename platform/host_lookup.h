// Host name and address lookup of the toolkit runtime. Answers are cached per name and
// address family for the life of the process.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// The local host name into buf (always terminated); false when it cannot be read or
// does not fit.
bool tk_get_hostname(char* buf, size_t size);

// The first address of the host name in the family of the address mode (IPv4 only, or
// IPv6 with IPv4-mapped answers), port 0. False when the name is empty or unknown.
bool tk_gethostbyname(const char* name, sockaddr_storage* out, socklen_t* out_len);

// Drops the cache (tests that change what names resolve to).
void tk_host_cache_clear();
