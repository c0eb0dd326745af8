// Our steps put into the ONC RPC library's service transports. The library gives no hook
// for them: each patched transport gets a copy of the library's own operation table with
// one or two steps replaced, and a replaced step ends in the library's own. The tables are
// set-up, not state: a listener's table is copied from the listener being patched, a
// connection's from the first connection guarded, and both are kept for the process.
#pragma once

#include <rpc/rpc.h>

// A listening TCP transport of create_tcp_service_transport: every connection its accept
// step makes is marked close-on-exec and, while the run mode is not 0, one from a peer
// the loopback restriction refuses (loopbackOk) is ended at once, whatever it already
// sent. Its destroy step moves the listeners' generation on (service_listener_generation).
void patch_listener_accept(SVCXPRT* listener);

// Run by the destroy step of a guarded connection before the library destroys it.
using connection_destroy_hook = void (*)(SVCXPRT* connection);
// A connection transport whose destroy step first runs the hook (the library destroys a
// connection whose peer went away, also while its call waits for an answer); the guard
// then goes and the library's own destroy step runs. A connection already guarded keeps
// its guard; the last hook given is the one that runs.
void guard_connection_destroy(SVCXPRT* connection, connection_destroy_hook before_destroy);
// Takes the guard off: the connection's destroy step is the library's own again.
void unguard_connection_destroy(SVCXPRT* connection);
