// Calls from a simulated peer to a message module (or any ONC RPC program) named by a
// channel address: the port comes from the port map front (a real portmapper or the
// registry map), the connection from the socket layer's checked connect.
#pragma once

#include <rpc/rpc.h>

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

}  // namespace simwire
