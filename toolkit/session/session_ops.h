// The operations the session ids, session stack and peer database need from the layers
// built on top of them (transport packet, session messages, message-module client,
// communication-layer start). They are reached through this one table of function
// pointers so that each layer installs its real operation at start-up and tests install
// fakes. An operation left empty answers its failure value.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "toolkit/api/tk_types.h"
#include "toolkit/session/peer_types.h"

struct session_layer_ops {
  // Incarnation number that the peer's message module reports; 0 when it is not alive
  // or does not answer.
  int32_t (*check_alive)(peer_handle peer);
  // Liveness query (procedure 2) sent directly on a message-module client. True when the
  // call got a reply; *reply_type and *value then hold the reply's type and incarnation.
  bool (*mm_are_you_alive)(CLIENT* client, int32_t* reply_type, long* value);
  // Comm version of the message module at the address: 1 and *version set, else 0.
  int32_t (*request_peer_comm_version)(const PeerChannelAddress* address, int32_t* version);
  // Sends an abort for the session to the peer's message module; a com_ses_result.
  int32_t (*abort_comm_session)(peer_handle peer, const Session_Id* id, int32_t reason);
  // Remembers an aborted session and its reason (the abort cache).
  void (*add_to_abort_cache)(const Session_Id* id, int32_t reason);
  // A TCP client of the address's RPC program and version; nullptr on failure.
  CLIENT* (*client_create)(const PeerChannelAddress* address);
  // Releases a client made by client_create; empty means the library's clnt_destroy.
  void (*destroy_client)(CLIENT* client);
  // This process's callback service address and message-module address; true when both
  // are known.
  bool (*load_own_addresses)(PeerChannelAddress* callback_service, PeerChannelAddress* msg_module);
  // Starts the communication layer (the default comm-layer initialisation hook runs it).
  int32_t (*comm_layer_initialize)(int32_t mode);
};

// Installs the table (copied). Passing a default-constructed table empties every operation.
void set_session_layer_ops(const session_layer_ops& ops);
const session_layer_ops& get_session_layer_ops();

// Releases a client through the installed destroy operation; nullptr is ignored.
void session_destroy_client(CLIENT* client);
