// Where the client layer and the layers below it are joined. The client core calls the
// session layer's functions directly; the lower layers read what only this layer knows
// from two tables of data that live in this layer's record (client_state.h) and that this
// layer fills:
// - the payload-coder table of the session layer (toolkit/session/payload_coders.h): the
//   comm app interface rows (request and reply coders, service generators) and the
//   may-call-back marks;
// - the binding table of the XDR layer (toolkit/xdr/xdr_binding.h): the argument and
//   result dispatchers and record sizes of each set-up RPC table entry.
// install_lower_layer_tables() hands both tables over; the one wiring point
// (install_layers in connect/host_connect.h) runs it before anything talks to a peer.
#pragma once

// Hands the session layer its payload-coder table and the XDR layer its binding table
// (the addresses of this layer's record, which stays their owner). Calling it again
// changes nothing.
void install_lower_layer_tables();

// Forgets the process-wide connection state of the client, session, transport and XDR
// layers: the client layer's record (reset_client_state), the session stack and current
// session id, the peer database, the engine's, pump's and packet's state, the
// session-message layer's counters and caches, the message-module client's state, the
// transport's channel addresses, and the XDR layer's word-size mode, trace words and
// frnpgm bindings (reset_xdr_state), which the next connection's start and initialise call
// set again. Tests and the session benchmark use it; a running worker never does (the
// host's terminate call stops the communication layer and ends the process instead). The
// installed tables stay installed: they are the record's own, emptied by the reset. The
// XDR layer's handle-key store stays: its keys are the process's.
void reset_connection_state();
