// Calls from a simulated peer to a message module (or any ONC RPC program) named by a
// channel address: the port comes from the port map front (a real portmapper or the
// registry map), the connection from the socket layer's checked connect.
#pragma once

#include <rpc/rpc.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/common/mm_wire.h"

namespace simwire {

// This host's channel address for a program: version 0, type 1 (sockets), the local host
// name's address bytes (4 in IPv4 mode, 16 in IPv6 mode). False when the name does not resolve.
bool local_channel_address(int32_t rpcnum, int32_t rpcversion, ChannelAddress* out);

// A TCP client to the program of a type 1 address, or nullptr (rpc_createerr tells why).
// While sockets are held to the loopback address, an address of this host is reached there.
CLIENT* client_for_address(const ChannelAddress& address);

// One call of a message-module procedure that takes the request union and answers the
// reply union. The reply is cleared first.
clnt_stat call_module(CLIENT* client, uint32_t procedure, MmRequest* request, MmReply* reply, int timeout_seconds);

// Sends one session message (procedure 1) to the module at the address; answers the call
// status and, on success, the reply.
clnt_stat send_message_to(const ChannelAddress& module, const SessionMessage& message, MmReply* reply,
                          int timeout_seconds);

// Connections a simulated peer keeps open to the programs it calls, so that a call pays
// neither a port-map lookup nor a TCP connect (nor the callee's accept) each time. A
// connection is used by one call at a time: calls that overlap (a call made while another
// to the same peer waits for its answer) get connections of their own, and at most
// kMaxIdlePerPeer of them are kept once the calls ended.
//
// A kept connection that the peer closed meanwhile (it ended or restarted) is dropped
// before use and a new one made, so a call to a peer that is gone fails as it would on a
// new connection. A call that cannot be sent or answered on a kept connection that broke
// at that moment is made once more on a new connection; any other failure drops the
// connection and is answered as it is.
class ClientPool {
 public:
  static constexpr size_t kMaxIdlePerPeer = 2;
  static constexpr size_t kMaxIdle = 32;

  ClientPool() = default;
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // One call of the procedure of the program at the address. *no_client (if given) is
  // set when no connection could be made; rpc_createerr then tells why.
  clnt_stat call(const ChannelAddress& to, uint32_t procedure, xdrproc_t in_routine, void* in, xdrproc_t out_routine,
                 void* out, timeval timeout, bool* no_client = nullptr);
  // A session message (procedure 1) to the module at the address; the reply is cleared first.
  clnt_stat send_message(const ChannelAddress& module, const SessionMessage& message, MmReply* reply,
                         int timeout_seconds, bool* no_client = nullptr);
  // Closes every kept connection.
  void clear();

 private:
  struct Idle {
    std::string key;
    CLIENT* client;
  };
  CLIENT* take_idle(const std::string& key);
  void keep(const std::string& key, CLIENT* client);
  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace simwire
