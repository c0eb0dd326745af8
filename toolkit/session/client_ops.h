// The session layer's side of the client core's operation table: the members that the
// peer database, the session stack and the prod answer (whether a peer's calls are
// served follows from its comm version: never for comm version 0).
#pragma once

#include "toolkit/client/session_seam.h"

// Fills those members of ops and leaves the others (session engine, service pump,
// message-module client, communication-layer start, channel addresses) as they are.
void fill_session_client_ops(client_session_ops* ops);
