// RPC clients: the one TCP client maker (rpc_stream_client) with its port lookup through
// the port map front and its connect from a reserved port by the connect deadline; the
// client to a named host; and the call wrapper that an end signal ends. A client made here
// is the caller's: destroy_rpc_client releases it and closes its socket.
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include "platform/end_signals.h"

// How rpc_stream_client connects.
struct rpc_stream_options {
  // true: from a reserved port when one can be bound (else from an ephemeral one), the
  // connect ending by the connect deadline (timed_connect.h); false: from an ephemeral
  // port with one checked connect (the simulated peers).
  bool reserved_port_by_deadline = true;
  // While the loopback restriction is on, an address of this host other than loopback is
  // dialled on the loopback address, where the restricted listeners are.
  bool local_host_on_loopback = true;
  // A program the port map does not know, with no error left by the lookup, leaves
  // RPC_PROGNOTREGISTERED as the creation error.
  bool mark_unregistered = true;
  // A connect that timed out leaves RPC_TIMEDOUT as the creation error (else
  // RPC_SYSTEMERROR, as every failed connect does).
  bool timeout_status = false;
};
// Where rpc_stream_client failed.
enum class rpc_stream_failure { none, port, connect, client };
// A TCP RPC client of the program and version at the address (its port from the port
// map), or nullptr with the creation error (rpc_createerr) set and *failure, when given,
// telling the step; after a failed connect errno is the connect's. The client closes its
// socket when destroyed.
CLIENT* rpc_stream_client(const sockaddr* address, socklen_t len, unsigned long program, unsigned long version,
                          const rpc_stream_options& options, rpc_stream_failure* failure = nullptr);
// A TCP client to the program on the named host (port from the port map), or nullptr.
// It connects from a reserved port (bindresvport), or from an ephemeral one when no
// reserved port can be had. While the loopback restriction is on, an address of this
// host is dialled on the loopback address, where the restricted listeners are.
CLIENT* rpc_client_create(const char* host, unsigned long program, unsigned long version);
void destroy_rpc_client(CLIENT* client);

// ---- calls that an end signal ends ---------------------------------------------------
// clnt_call with the client's socket registered with the end signals (end_signals.h) for
// the length of the call: an end signal shuts the socket down, so a call that waits for
// its peer fails at once instead of waiting out its time-out. A call that would start
// once the end has reached the level is not made and answers RPC_INTR. A call refused,
// or one that failed after the end reached the level, is noted as cut by the end.
// The calls of the work stop at the first end signal (end_level::begun); the default
// level is that of a wait that starts now (the clean-up's calls stop at the second).
// No client: RPC_FAILED.
clnt_stat rpc_call_unless_ended(CLIENT* client, rpcproc_t procedure, xdrproc_t in_proc, void* in, xdrproc_t out_proc,
                                void* out, timeval timeout, end_level level = next_end_level());
// True when the client's connection can carry no further call: its socket was shut down
// both ways (as an end signal does) or has failed (reset). A connection the peer only
// closed, and a client whose socket cannot be asked, count as usable: the next call tells.
bool rpc_client_broken(CLIENT* client);
