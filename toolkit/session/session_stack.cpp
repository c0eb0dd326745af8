/*
 * Keeps the stack of sessions in g_session.stack, a fixed array whose depth field is both the
 * entry count and the next free index. Push, pop and top copy whole entries, so callers never hold
 * pointers into the array. The peer queries and the abort reason setter work on the live entries
 * in place. Dump routines render entries into static buffers, and the abort routine acts on the
 * current session without popping anything.
 */
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"

#include <cstdio>
#include <cstring>

#include "platform/kit_diag.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"

namespace {


constexpr size_t kDumpLineLimit = 500;
// Room for the separator and 100 lines of at most kDumpLineLimit - 1 characters.
char g_dump[32 + kSessionStackCapacity * kDumpLineLimit];
// Shared by all calls to comm_spell_stack_entry: each call overwrites the text returned by the one
// before.
char g_line[kDumpLineLimit];

// Both fields must match; the same array_index with another auth_key is a different peer.
bool same_peer(const peer_handle& a, const peer_handle& b) {
  return a.array_index == b.array_index && a.auth_key == b.auth_key;
}


}  // namespace

bool session_stack_empty() { return g_session.stack.depth == 0; }

int32_t session_stack_depth() { return g_session.stack.depth; }

bool push_session_stack(const session_stack_entry* entry) {
  // A full stack refuses the entry and stays unchanged, so the caller must check the result.
  if (entry == nullptr || g_session.stack.depth >= kSessionStackCapacity) return false;
  g_session.stack.entries[g_session.stack.depth++] = *entry;
  return true;
}

bool pop_session_stack(session_stack_entry* out) {
  if (g_session.stack.depth == 0) return false;
  // Lowering depth first makes it the index of the removed entry: from depth 3 it becomes 2, and
  // entries[2] is copied out. A null out just discards the entry.
  --g_session.stack.depth;
  if (out != nullptr) *out = g_session.stack.entries[g_session.stack.depth];
  return true;
}

bool top_session_stack_entry(session_stack_entry* out) {
  // Unlike in pop_session_stack, a null out counts as failure here.
  if (g_session.stack.depth == 0 || out == nullptr) return false;
  *out = g_session.stack.entries[g_session.stack.depth - 1];
  return true;
}

void set_session_abort_reason(int32_t reason) {
  if (g_session.stack.depth > 0) g_session.stack.entries[g_session.stack.depth - 1].abort_reason = reason;
}

bool peer_on_session_stack(peer_handle peer) {
  for (int32_t i = 0; i < g_session.stack.depth; ++i) {
    if (same_peer(g_session.stack.entries[i].peer, peer)) return true;
  }
  return false;
}

// The depth test must come first, or an empty stack would read index -1.
bool top_of_stack_peer_is(peer_handle peer) { return g_session.stack.depth > 0 && same_peer(g_session.stack.entries[g_session.stack.depth - 1].peer, peer); }

const char* session_state_name(int32_t state) {
  // Indexed by the state value, so the order must follow the state constants. The names are padded
  // to equal width to keep dump columns aligned.
  static const char* const kNames[] = {"IN_APPN           ", "WAIT_INCOMING_REQ ", "WAITING_CALLBACK  ",
                                       "GOT_RPC_REPLY     ", "NEGOTIATE_SESSION "};
  return (state >= 0 && state < 5) ? kNames[state] : "INVALID_STATE     ";
}

const char* callback_state_name(int32_t state) {
  static const char* const kNames[] = {
      "CALLBACK_NOOP                ", "CALLBACK_WAITING_FOR_REQUEST ", "CALLBACK_WAITING_FOR_CALLBACK",
      "CALLBACK_SEND_CALLBACK       ", "CALLBACK_SEND_REPLY          "};
  return (state >= 0 && state < 5) ? kNames[state] : "INVALID_STATE";
}


const char* comm_spell_stack_entry(int32_t index) {
  if (index < 0 || index >= g_session.stack.depth) {
    g_line[0] = '\0';
    return g_line;
  }
  const session_stack_entry& e = g_session.stack.entries[index];
  const int n = std::snprintf(g_line, sizeof g_line,
                              "%d: %s prod: %d peer: %s cb state: %s request_id: %d request_func: %d abort_reason: %s\n",
                              index, session_state_name(e.state), e.prod, "??", callback_state_name(e.cb_state),
                              e.request_id, e.request_func, sm_reason_name(e.abort_reason));
  // snprintf returns the length the full text needs, without the terminator: 499 fits, 500 was
  // cut. A cut line is replaced by a notice.
  if (n < 0 || static_cast<size_t>(n) >= kDumpLineLimit) {
    std::snprintf(g_line, sizeof g_line, "%s",
                  "**** comm_spell_stack_entry: overflow (data corrupted by diagnostic routine)\n");
  }
  return g_line;
}

const char* print_session_stack() {
  if (g_session.stack.depth == 0) {
    std::snprintf(g_dump, sizeof g_dump, "%s", "session: empty stack\n");
    return g_dump;
  }
  size_t used = std::snprintf(g_dump, sizeof g_dump, "%s", "--------------------\n");
  // Runs from the top entry down, so the newest session is printed first.
  for (int32_t i = g_session.stack.depth - 1; i >= 0; --i) {
    const char* line = comm_spell_stack_entry(i);
    const size_t len = std::strlen(line);
    // Using >= keeps one byte for the terminator, which the copy below includes. The dump is thus
    // a valid string wherever the loop stops.
    if (used + len >= sizeof g_dump) break;
    std::memcpy(g_dump + used, line, len + 1);
    used += len;
  }
  return g_dump;
}

void abort_this_session(peer_handle peer, int32_t reason) {
  Session_Id id{};
  if (!get_current_session_id(&id)) {
    comm_log_printf("abort_this_session", "called when not in session");
    return;
  }
  // The abort is recorded locally before the peer is told, so it holds even if sending fails; that
  // failure is only logged. A peer without a message module gets no message.
  add_to_abort_cache(&id, reason);
  set_abort_flag(1);
  if (peer_has_msg_module(peer)) {
    const int32_t status = abort_comm_session(peer, &id, reason);
    if (status != 0) comm_log_printf("abort_this_session", "Failed sending abort, status = %s", com_ses_status_name(status));
  }
}
