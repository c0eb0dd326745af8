/*
 * Builds the host's name-server record and exchanges it for a one-byte status over a loopback TCP
 * connection. host_name_record turns the address into text entries of a sorted map;
 * name_server_request flattens that map into one buffer, sends it and waits for the answer.
 * Nothing is kept between calls: each request opens and closes its own socket.
 */
#include "sim/host/host_publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/net_mode.h"

namespace simhost {

namespace {

std::string upper(std::string text) {
  // toupper is undefined for negative values, so a char above 127 has to pass through unsigned
  // char first.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Four bytes in network order: 5 goes out as 00 00 00 05.
void put_int(std::string* out, int32_t v) {
  uint32_t wire = htonl(static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(&wire), 4);
}

// A string of the name-server stream: int32 length, the bytes, no terminator, no padding.
void put_text(std::string* out, const std::string& text) {
  put_int(out, static_cast<int32_t>(text.size()));
  out->append(text);
}

}  // namespace

NameRecord host_name_record(const simwire::ChannelAddress& mm, const std::string& connection_id,
                            const std::string& version, const std::string& datecode, const std::string& display,
                            const std::string& user) {
  static const char* digits = "0123456789ABCDEF";
  // IPv4 mode takes eight bytes whatever the length field says; otherwise the field is held within
  // the array. "_RPC_inetaddrlen" below carries the field unchanged.
  const int n = ipv4_mode() ? 8 : std::clamp(mm.netaddr_length, 0, simwire::kNetAddrBytes);
  std::string hex;
  for (int i = 0; i < n; ++i) {
    hex.push_back(digits[mm.netaddr[i] >> 4]);
    hex.push_back(digits[mm.netaddr[i] & 15]);
  }
  NameRecord r;
  r["_RPC_Peer_address_version"] = std::to_string(mm.address_version);
  r["_RPC_Peer_channel_address_type"] = std::to_string(mm.address_type);
  r["_RPC_number"] = std::to_string(mm.rpcnum);
  r["_RPC_version"] = std::to_string(mm.rpcversion);
  r["_RPC_inetaddrlen"] = std::to_string(mm.netaddr_length);
  r["_RPC_inetaddr"] = hex;
  r["_Version"] = version;
  r["_Datecode"] = datecode;
  r["_Adr1"] = connection_id;
  r["_ProcessName"] = "Ostrane/Designer";
  r["_PeerType"] = "1";
  // Display and user only when asked for: a record without them matches any search.
  if (!display.empty()) r["_Display"] = upper(display);
  if (!user.empty()) r["_UserID"] = upper(user);
  return r;
}

int name_server_request(uint16_t port, bool publish, int32_t process_id, const NameRecord& record) {
  // The explicit length keeps the three zero bytes, at which a plain C string would end.
  std::string bytes("\x64\x00\x00\x00", 4);
  bytes.push_back(static_cast<char>(publish ? 0x70 : 0x71));
  put_int(&bytes, process_id);
  put_int(&bytes, static_cast<int32_t>(record.size()));
  for (const auto& [key, value] : record) {  // ascending key order
    // The length goes out twice, here and again inside put_text: the key "_Adr1" becomes 5, 5 and
    // its five bytes, 13 bytes in all. Values follow the same pattern.
    put_int(&bytes, static_cast<int32_t>(key.size()));
    put_text(&bytes, key);
    put_int(&bytes, static_cast<int32_t>(value.size()));
    put_text(&bytes, value);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  // A send that takes only part of the request counts as a failure; the rest is not sent again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    pollfd p{fd, POLLIN, 0};
    uint8_t answer = 0;
    // Waits up to ten seconds for the answer. A timeout or a closed connection leaves -1, which no
    // answer byte (0 to 255) can equal.
    if (::poll(&p, 1, 10000) == 1 && ::recv(fd, &answer, 1, 0) == 1) status = answer;
  }
  ::close(fd);
  return status;
}

}  // namespace simhost
