// The connection ID text that names a host session address.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/session/peer_address.h"

namespace {

constexpr const char* kTag = "GetHostAddressByID";
constexpr size_t kFieldMax = 279;

// The value behind the first occurrence of key, up to the next ':' or the end. False
// when the key is missing or the value is longer than kFieldMax characters.
bool get_address_id_field(const char* text, const char* key, char (&value)[kFieldMax + 1]) {
  const char* at = std::strstr(text, key);
  if (at == nullptr) {
    comm_log_printf(kTag, "Wrong ascii id format");
    return false;
  }
  at += std::strlen(key);
  const size_t len = std::strcspn(at, ":");
  if (len > kFieldMax) {
    comm_log_printf(kTag, "Wrong ascii id format");
    return false;
  }
  std::memcpy(value, at, len);
  value[len] = '\0';
  return true;
}

bool read_number(const char* text, const char* key, int32_t* out) {
  char value[kFieldMax + 1];
  if (!get_address_id_field(text, key, value)) return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  // White space after the number (a line end behind the last field) is not part of it.
  if (end != value) {
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  }
  if (end == value || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) {
    comm_log_printf(kTag, "Wrong ascii id format");
    return false;
  }
  *out = static_cast<int32_t>(n);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool read_netaddr(const char* text, PeerChannelAddress* address) {
  char value[kFieldMax + 1];
  if (!get_address_id_field(text, "netaddr:", value)) return false;
  // The length must be the one the address mode speaks, so the bytes always fit the field.
  if (address->netaddr_length != mode_netaddr_length()) {
    comm_log_printf(kTag, "Wrong net address");
    return false;
  }
  const size_t n = static_cast<size_t>(mode_wire_netaddr_bytes());
  if (std::strlen(value) != 2 * n) {
    comm_log_printf(kTag, "Wrong net address");
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const int hi = hex_digit(value[2 * i]);
    const int lo = hex_digit(value[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      comm_log_printf(kTag, "Wrong net address");
      return false;
    }
    address->netaddr[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

int32_t GetHostAddressByID(const char* text, PeerChannelAddress** address, char** host) {
  if (text == nullptr || address == nullptr || host == nullptr) return 0;
  char host_value[kFieldMax + 1];
  if (!get_address_id_field(text, "host:", host_value)) return 0;
  const size_t host_len = std::strlen(host_value);
  auto* host_copy = static_cast<char*>(getmem(host_len + 1));
  if (host_copy == nullptr) {
    comm_log_printf(kTag, "Not enough memory");
    return 0;
  }
  std::memcpy(host_copy, host_value, host_len + 1);
  auto* parsed = static_cast<PeerChannelAddress*>(getmem(sizeof(PeerChannelAddress)));
  if (parsed == nullptr) {
    comm_log_printf(kTag, "Not enough memory");
    getmem_free(host_copy);
    return 0;
  }
  const bool ok = read_number(text, "address_version:", &parsed->address_version) &&
                  read_number(text, "address_type:", &parsed->address_type) &&
                  read_number(text, "rpcnum:", &parsed->rpcnum) &&
                  read_number(text, "rpcversion:", &parsed->rpcversion) &&
                  read_number(text, "netaddr_length:", &parsed->netaddr_length) && read_netaddr(text, parsed);
  if (!ok) {
    getmem_free(parsed);
    getmem_free(host_copy);
    return 0;
  }
  *address = parsed;
  *host = host_copy;
  return 1;
}
