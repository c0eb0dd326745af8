// The calls the session layer's pieces make to each other: session messages and the
// message-module client on one side, the transport packet, input pump and session engine
// on the other. Each piece keeps its own header for its public face; this header gathers
// what the pieces need from one another, so that no piece reaches into another's source.
#pragma once

#include <cstdint>

#include "toolkit/session/peer_types.h"

// ==== session messages and message-module client ====================================
// (owned by the session-message work; add declarations only inside this section)

// ==== transport packet, input pump and session engine ===============================
// (owned by the session-engine work; add declarations only inside this section)
