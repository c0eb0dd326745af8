/*
 * Hands the lower layers pointers into the client layer's record, and resets each layer through
 * its own function.
 */
#include "toolkit/client/session_wiring.h"

#include "toolkit/client/client_state.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/xdr/xdr_binding.h"
#include "toolkit/xdr/xdr_state.h"

void install_lower_layer_tables() {
  // Must stay a reference: the addresses passed below outlive this function.
  client_state& s = client_globals();
  set_payload_coders(&s.coders);
  xdr_set_bindings(&s.bindings);
}

void reset_connection_state() {
  // One reset per layer, top down.
  reset_client_state();
  reset_session_state();
  reset_transport_state();
  reset_xdr_state();
}
