/*
 * Owns the session layer's single shared record and returns it to a fresh state by running each
 * piece's own reset in turn.
 */
#include "toolkit/session/session_state.h"

#include "toolkit/session/session_ids.h"

session_layer_state g_session;

void reset_session_state() {
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  reset_all_peers();
  clear_current_caller_handle();
  reset_session_engine_globals();
  g_session.listening = listening_socket_cache{};
  session_messages_reset();
  mm_client_reset();
  forget_own_addresses();
}
