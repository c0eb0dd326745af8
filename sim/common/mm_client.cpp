#include "sim/common/mm_client.h"

#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/host_lookup.h"
#include "platform/net_mode.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/socket_layer.h"

namespace simwire {

bool local_channel_address(int32_t rpcnum, int32_t rpcversion, ChannelAddress* out) {
  if (out == nullptr) return false;
  char name[256];
  sockaddr_storage address{};
  socklen_t len = 0;
  if (!tk_get_hostname(name, sizeof name) || !tk_gethostbyname(name, &address, &len)) return false;
  *out = ChannelAddress{};
  out->address_version = 0;
  out->address_type = 1;
  out->rpcnum = rpcnum;
  out->rpcversion = rpcversion;
  if (address.ss_family == AF_INET6) {
    std::memcpy(out->netaddr, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, 16);
    out->netaddr_length = 16;
  } else {
    std::memcpy(out->netaddr, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, 4);
    out->netaddr_length = 4;
  }
  return true;
}

CLIENT* client_for_address(const ChannelAddress& address) {
  if (address.address_type != 1) {
    rpc_createerr.cf_stat = RPC_UNKNOWNADDR;
    return nullptr;
  }
  ignore_broken_pipe_signal();
  sockaddr_storage target{};
  socklen_t len = 0;
  if (ipv4_mode() || address.netaddr_length == 4) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&target);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, address.netaddr, 4);
    len = sizeof *in4;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address.netaddr, 16);
    len = sizeof *in6;
  }
  auto* sa = reinterpret_cast<sockaddr*>(&target);
  if (is_loopback_forced() && !is_loopback_address(sa) && is_local_host_address(sa)) {
    if (target.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&target)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&target)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
  }
  const uint16_t port = pmap_getport_address(sa, len, static_cast<uint32_t>(address.rpcnum),
                                             static_cast<uint32_t>(address.rpcversion), IPPROTO_TCP);
  if (port == 0) {
    if (rpc_createerr.cf_stat == RPC_SUCCESS) rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    return nullptr;
  }
  if (target.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&target)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&target)->sin_port = htons(port);
  }
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0 || checked_connect(fd, sa, len) != 0) {
    rpc_createerr.cf_stat = RPC_SYSTEMERROR;
    rpc_createerr.cf_error.re_errno = errno;
    if (fd >= 0) close(fd);
    return nullptr;
  }
  netbuf server{};
  server.buf = &target;
  server.len = server.maxlen = len;
  CLIENT* client = clnt_vc_create(fd, &server, static_cast<uint32_t>(address.rpcnum),
                                  static_cast<uint32_t>(address.rpcversion), 0, 0);
  if (client == nullptr) {
    close(fd);
    return nullptr;
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  return client;
}

clnt_stat call_module(CLIENT* client, uint32_t procedure, MmRequest* request, MmReply* reply, int timeout_seconds) {
  if (client == nullptr || request == nullptr || reply == nullptr) return RPC_FAILED;
  *reply = MmReply{};
  timeval timeout{timeout_seconds, 0};
  return clnt_call(client, procedure, reinterpret_cast<xdrproc_t>(xdr_mm_request), reinterpret_cast<char*>(request),
                   reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply), timeout);
}

clnt_stat send_message_to(const ChannelAddress& module, const SessionMessage& message, MmReply* reply,
                          int timeout_seconds) {
  CLIENT* client = client_for_address(module);
  if (client == nullptr) return rpc_createerr.cf_stat != RPC_SUCCESS ? rpc_createerr.cf_stat : RPC_FAILED;
  MmRequest request;
  request.type = kTypeMessage;
  request.message = message;
  const clnt_stat status = call_module(client, kProcMessage, &request, reply, timeout_seconds);
  clnt_destroy(client);
  return status;
}

}  // namespace simwire
