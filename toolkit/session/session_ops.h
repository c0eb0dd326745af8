// The edges of the session layer to the network and to processes: client creation and
// release (every call, to peers and to message modules, goes through the clients made
// here), the client to the local message module, the
// wait for input on the inbound descriptors, the portmapper probe, the network and process
// edges of the communication-layer start (the inbound channel's opening, the message
// module's launch) and the test of the lock shared with the own module. Tests install
// fakes at these edges; production installs none. An operation left empty uses the real
// one or, where there is none, answers its failure value.
#pragma once

#include <poll.h>
#include <rpc/rpc.h>

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

struct NamedMutex;

struct session_layer_ops {
  // A TCP client of the address's RPC program and version; nullptr on failure. Empty
  // means the packet's client_create.
  CLIENT* (*client_create)(const PeerChannelAddress* address);
  // Releases a client made by client_create; empty means the library's clnt_destroy.
  void (*destroy_client)(CLIENT* client);
  // The client to this process's own message module (owned by the transport state, never
  // released by the caller); nullptr when there is none. Empty means the transport's one
  // client, made on first use.
  CLIENT* (*local_module_client)();
  // Waits up to the milliseconds for input on the descriptors, as poll(2) does (revents
  // filled, the number of ready descriptors or -1 with errno). Empty means poll(2).
  int (*poll_inputs)(pollfd* fds, nfds_t count, int milliseconds);
  // Whether a real portmapper answers on this host. Empty means the transport's probe.
  bool (*portmapper_answers)();
  // Opens the inbound channel of the communication-layer start (the callback service's
  // transport and its registration); 1/0. Empty means open_in_channel
  // (comm_layer_start.h).
  int32_t (*open_in_channel)();
  // Launches this process's message module and initialises its session, for the
  // communication-layer start in message-module mode; 1/0. Empty means launch_msg_module
  // (comm_layer_start.h).
  int32_t (*launch_msg_module)(int32_t flag);
  // The test of the lock shared with this process's own message module, as ost_is_locked
  // answers it (1 held, 0 free) after waiting up to the milliseconds. Empty means the
  // named lock itself.
  int32_t (*module_lock_test)(NamedMutex* lock, int timeout_ms);
};

// Installs the table (copied). Passing a default-constructed table empties every operation.
void set_session_layer_ops(const session_layer_ops& ops);
const session_layer_ops& get_session_layer_ops();

// Releases a client through the installed destroy operation; nullptr is ignored.
void session_destroy_client(CLIENT* client);
