// The session stack: the sessions this process is inside, innermost on top, with its
// diagnostic dump, and the abort of the current session.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

constexpr int32_t kSessionStackCapacity = 100;

struct session_stack_entry {
  int32_t state;          // never set; printed as a session state name
  int32_t prod;           // interface number of the session's call
  peer_handle peer;       // the peer of that call
  int32_t cb_state;       // callback state
  Session_Id session_id;  // the current session id when the entry was made
  int32_t request_id;     // id of the call's packet
  int32_t request_func;   // function number of a call being served
  int32_t abort_reason;   // why the session was aborted, 0 while it was not
};

bool session_stack_empty();
int32_t session_stack_depth();
// False when the stack already holds 100 entries.
bool push_session_stack(const session_stack_entry* entry);
// False when empty; else removes the top entry and copies it to out when out is not null.
bool pop_session_stack(session_stack_entry* out);
// Copies the top entry without removing it; false when empty.
bool top_session_stack_entry(session_stack_entry* out);
// Sets the top entry's abort reason; nothing when the stack is empty.
void set_session_abort_reason(int32_t reason);
// Some entry's peer equals the peer in both fields.
bool peer_on_session_stack(peer_handle peer);
// The top entry's peer equals the peer; false when the stack is empty.
bool top_of_stack_peer_is(peer_handle peer);

// One dump line for entry index (see print_session_stack).
const char* comm_spell_stack_entry(int32_t index);
// The whole stack, top first; the text stays valid until the next dump.
const char* print_session_stack();

// Names used in the dump and the engine's log lines.
const char* session_state_name(int32_t state);    // padded to 18 characters
const char* callback_state_name(int32_t state);   // padded to 29 characters

// Aborts the current session towards the peer: remembers the abort, sets the abort flag
// and, when the peer has a message module, sends the abort to it. Logged and ignored
// when there is no current session.
void abort_this_session(peer_handle peer, int32_t reason);
