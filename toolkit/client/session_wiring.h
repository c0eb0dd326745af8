// The one place where the client core and the session layer are joined. The connection
// road calls install_session_layer() before anything else talks to a peer: from then on
// the client core's operations are the real session engine, service pump, peer
// database, message-module client and channel addresses, and the session layer's calls
// up into this layer (payload coders, service functions, the may-call-back flag, and the RPC
// client time-out) reach the RPC table and the client core.
#pragma once

#include "toolkit/client/session_seam.h"

// Installs both directions. Calling it again changes nothing.
void install_session_layer();

// Forgets the process-wide connection state of every layer below the worker: the client
// layer's record (reset_client_state), the session stack and current session id, the
// peer database, the engine's, pump's and packet's state, the session-message layer's
// counters and caches, the message-module client's state and the transport's channel
// addresses. Terminate and tests use it.
void reset_connection_state();

// Fills the members of ops that the peer database, the session stack and the prod answer
// (the last caller, peer reads and writes, prod, whether a peer's calls are served) and
// leaves the others as they are. install_session_layer uses it; tests that keep a fake
// engine behind the core use it alone.
void fill_session_client_ops(client_session_ops* ops);
