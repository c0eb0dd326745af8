// Where the client layer and the session layer below it are joined. The client core calls
// the session layer's functions directly; the session layer reaches up into this layer
// through its one upcall hook (session_upcalls, declared in toolkit/session/engine.h):
// the payload coders and service functions of the comm app interface table, the
// may-call-back flag of the RPC table and the RPC client time-out. install_session_layer()
// installs that hook and the session layer's edges that the transport provides (client
// creation, this process's own addresses); the one wiring point (install_layers in
// connect/host_connect.h) runs it before anything talks to a peer.
#pragma once

// Installs the upcalls and the edges. Calling it again changes nothing.
void install_session_layer();

// Forgets the process-wide connection state of every layer below the worker: the client
// layer's record (reset_client_state), the session stack and current session id, the
// peer database, the engine's, pump's and packet's state, the session-message layer's
// counters and caches, the message-module client's state and the transport's channel
// addresses. Terminate and tests use it.
void reset_connection_state();
