/*
 * Turns channel addresses into ONC RPC clients and makes calls through them, either once on a
 * connection of their own or through a pool of idle ones. A pooled call looks up an idle
 * connection by the address's key, connects anew when none is usable, and puts the connection back
 * after a success. A client is either in the idle list or held by one call, so the mutex guards
 * just the list and is not held while polling, calling or closing. A failed connect is reported
 * through rpc_createerr.
 */
#include "sim/common/mm_client.h"

#include <poll.h>

#include <cerrno>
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
  if (is_loopback_forced()) {
    // Our listeners are bound to the loopback address alone then: that is the address
    // peers must be given (the host name may resolve elsewhere, or to a mapped address).
    if (ipv4_mode()) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
    }
  } else if (!tk_get_hostname(name, sizeof name) || !tk_gethostbyname(name, &address, &len)) {
    return false;
  }
  *out = ChannelAddress{};
  out->address_version = 0;
  out->address_type = 1;
  out->rpcnum = rpcnum;
  out->rpcversion = rpcversion;
  // The family filled in above, not the mode, decides how many bytes are copied. They are already
  // in network order and go into netaddr unchanged.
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
  // Zeroed, and no port is set below, so the port reaches rpc_stream_client as 0.
  sockaddr_storage target{};
  socklen_t len = 0;
  // In IPv4 mode the first 4 bytes are used whatever netaddr_length says. In IPv6 mode a length of
  // 4 still gives an IPv4 target, and any other length is read as 16 bytes.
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
  // The plain connect of a peer: an ephemeral port, one checked connect.
  rpc_stream_options options;
  options.reserved_port_by_deadline = false;
  return rpc_stream_client(reinterpret_cast<sockaddr*>(&target), len, static_cast<uint32_t>(address.rpcnum),
                           static_cast<uint32_t>(address.rpcversion), options);
}

clnt_stat call_module(CLIENT* client, uint32_t procedure, MmRequest* request, MmReply* reply, int timeout_seconds) {
  // Checked before the reply is cleared, so a bad argument leaves the caller's reply as it was.
  if (client == nullptr || request == nullptr || reply == nullptr) return RPC_FAILED;
  *reply = MmReply{};
  timeval timeout{timeout_seconds, 0};
  return clnt_call(client, procedure, reinterpret_cast<xdrproc_t>(xdr_mm_request), reinterpret_cast<char*>(request),
                   reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply), timeout);
}

clnt_stat send_message_to(const ChannelAddress& module, const SessionMessage& message, MmReply* reply,
                          int timeout_seconds) {
  CLIENT* client = client_for_address(module);
  // The fallback to RPC_FAILED keeps a missing client from being answered as RPC_SUCCESS, which a
  // caller would take for a filled reply.
  if (client == nullptr) return rpc_createerr.cf_stat != RPC_SUCCESS ? rpc_createerr.cf_stat : RPC_FAILED;
  MmRequest request;
  request.type = kTypeMessage;
  request.message = message;
  const clnt_stat status = call_module(client, kProcMessage, &request, reply, timeout_seconds);
  clnt_destroy(client);
  return status;
}

namespace {

// The pool's key of an address: what a new connection is made from.
std::string peer_key(const ChannelAddress& a) {
  // The three integers have a fixed width and the variable address bytes come last, so two
  // different addresses cannot run together into one key: 4 address bytes give 16 bytes in all, 16
  // give 28. address_version is left out because client_for_address does not use it.
  std::string key(reinterpret_cast<const char*>(&a.address_type), sizeof a.address_type);
  key.append(reinterpret_cast<const char*>(&a.rpcnum), sizeof a.rpcnum);
  key.append(reinterpret_cast<const char*>(&a.rpcversion), sizeof a.rpcversion);
  // Clamped so that a bad length cannot read past netaddr.
  const int n = a.netaddr_length < 0 ? 0 : (a.netaddr_length > kNetAddrBytes ? kNetAddrBytes : a.netaddr_length);
  key.append(reinterpret_cast<const char*>(a.netaddr), static_cast<size_t>(n));
  return key;
}

// An idle connection has nothing to read: anything there (the peer's end of the
// connection, or bytes nobody asked for) means it cannot carry another call.
bool idle_connection_usable(CLIENT* client) {
  int fd = -1;
  if (!clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&fd)) || fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    // A zero timeout makes this a look, not a wait. A result of 0 means no event; 1 covers data, a
    // hang-up or a socket error, and a failure other than EINTR also counts as unusable.
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

}  // namespace

ClientPool::~ClientPool() { clear(); }

void ClientPool::clear() {
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock and closed after it, so other threads do not wait for the closes.
    // Clients in use by a call are not in the list and are not touched; their calls may still put
    // them back afterwards.
    idle.swap(idle_);
  }
  for (Idle& entry : idle) clnt_destroy(entry.client);
}

CLIENT* ClientPool::take_idle(const std::string& key) {
  // Each round removes one matching entry, so the loop ends with a usable client or with none
  // left. Once removed, the client belongs to this thread and can be polled or destroyed without
  // the lock.
  for (;;) {
    CLIENT* client = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The most recently used connection first: it is the likeliest to be alive.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        client = it->client;
        // A reverse iterator's base() is one past its element, hence the std::next: with 3
        // entries, rbegin() stands for index 2 while its base() is index 3. The erase invalidates
        // the iterator, so the loop must break here.
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (client == nullptr) return nullptr;
    if (idle_connection_usable(client)) return client;
    clnt_destroy(client);
  }
}

void ClientPool::keep(const std::string& key, CLIENT* client) {
  CLIENT* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t same = 0;
    for (const Idle& entry : idle_) same += entry.key == key;
    // Takes over the client in every case. With two already idle for this key the new one is
    // dropped; otherwise, at 32 in all, the front entry makes room, whichever peer it belongs to.
    if (same >= kMaxIdlePerPeer) {
      dropped = client;
    } else {
      if (idle_.size() >= kMaxIdle) {
        dropped = idle_.front().client;
        idle_.erase(idle_.begin());
      }
      idle_.push_back(Idle{key, client});
    }
  }
  if (dropped != nullptr) clnt_destroy(dropped);
}

clnt_stat ClientPool::call(const ChannelAddress& to, uint32_t procedure, xdrproc_t in_routine, void* in,
                           xdrproc_t out_routine, void* out, timeval timeout, bool* no_client) {
  if (no_client != nullptr) *no_client = false;
  const std::string key = peer_key(to);
  CLIENT* client = take_idle(key);
  // Remembered for the retry below, which makes sense just for a connection that was idle before
  // this call.
  const bool kept = client != nullptr;
  if (client == nullptr) client = client_for_address(to);
  if (client == nullptr) {
    if (no_client != nullptr) *no_client = true;
    return rpc_createerr.cf_stat != RPC_SUCCESS ? rpc_createerr.cf_stat : RPC_FAILED;
  }
  clnt_stat status = clnt_call(client, procedure, in_routine, static_cast<char*>(in), out_routine,
                               static_cast<char*>(out), timeout);
  if (status == RPC_SUCCESS) {
    keep(key, client);
    return status;
  }
  clnt_destroy(client);
  // A time-out is not retried, nor is any failure on a fresh connection. The second attempt gets
  // the full timeout again, so a call can last nearly twice as long as asked.
  if (!kept || (status != RPC_CANTSEND && status != RPC_CANTRECV)) return status;
  // The kept connection broke under the call (the peer closed it just then): once more
  // on a new one. When none can be made, the first failure stands.
  client = client_for_address(to);
  // *no_client stays false here, since a connection did exist and a call was tried on it.
  if (client == nullptr) return status;
  status = clnt_call(client, procedure, in_routine, static_cast<char*>(in), out_routine, static_cast<char*>(out),
                     timeout);
  if (status == RPC_SUCCESS) {
    keep(key, client);
  } else {
    clnt_destroy(client);
  }
  return status;
}

clnt_stat ClientPool::send_message(const ChannelAddress& module, const SessionMessage& message, MmReply* reply,
                                   int timeout_seconds, bool* no_client) {
  if (reply == nullptr) return RPC_FAILED;
  *reply = MmReply{};
  // The request lives on this stack frame, which is enough because call() returns after the last
  // attempt that encodes it.
  MmRequest request;
  request.type = kTypeMessage;
  request.message = message;
  return call(module, kProcMessage, reinterpret_cast<xdrproc_t>(xdr_mm_request), &request,
              reinterpret_cast<xdrproc_t>(xdr_mm_reply), reply, timeval{timeout_seconds, 0}, no_client);
}

}  // namespace simwire
