// The one place where the client core and the session layer are joined. The connection
// road calls install_session_layer() before anything else talks to a peer: from then on
// the client core's operations are the real session engine, service pump, peer
// database, message-module client and channel addresses, and the session layer's calls
// up into this layer (payload coders, service functions, the may-call-back flag, the RPC
// client time-out and the wait hook) reach the RPC table and the client core.
#pragma once

// Installs both directions. Calling it again changes nothing.
void install_session_layer();

// Forgets the process-wide connection state of every layer below the worker: the client
// core's last status and default peers, the session stack and current session id, the
// peer database, the engine's, pump's and packet's state, the session-message layer's
// counters and caches, the message-module client's state and the transport's channel
// addresses. Terminate and tests use it.
void reset_connection_state();
