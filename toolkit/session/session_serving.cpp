// The serving side of the session-message layer: the session messages and requests that
// reach this process through its own module.
#include "toolkit/session/session_messages.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/session/session_messages_state.h"

using namespace session_messages_detail;

// ---- the serving side ------------------------------------------------------------------------

int32_t process_session_message(const Session_Id* id, int32_t mode, int32_t* again, session_request_info* info,
                                sess_input_result* result) {
  // Handles one poll of the session given in id. A success status alone doesn't end the wait:
  // *again keeps the caller's value unless a case below clears it, so get_input_message goes on
  // polling.
  const char* tag = "process_session_message";
  comm_log_printf(tag, "Entered");
  if (id == nullptr || again == nullptr || info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  // get_session_message takes a non-const id, so it works on a local copy and the caller's id
  // stays as it was.
  Session_Id session_id = *id;
  int32_t message_result = SESS_MSG_NONE;
  int32_t retry = 1;
  const int32_t status = get_session_message(&session_id, nullptr, 0, mode, &retry, nullptr, info, &message_result);
  if (status != COM_SES_SUCCESS) {
    comm_log_printf(tag, "get_session_message failed, status = %s", com_ses_status_name(status));
    return status;
  }
  switch (message_result) {
    // An empty poll normally leaves *again set. With info->compat_prod set, it ends the wait at
    // once with SESS_INPUT_NONE.
    case SESS_MSG_NONE:
      if (info->compat_prod) {
        *result = SESS_INPUT_NONE;
        *again = 0;
      }
      break;
    case SESS_MSG_REQUEST_ACCEPTED:
      comm_log_printf(tag, "Accepted request on existing session");
      *result = SESS_INPUT_ACCEPTED;
      *again = 0;
      break;
    case SESS_MSG_CANCEL:
      *result = SESS_INPUT_CANCELLED;
      *again = 0;
      break;
    case SESS_MSG_ABORT:
      *result = SESS_INPUT_ABORTED;
      *again = 0;
      break;
    // A reply that matches no request is logged and dropped. Since *again stays set, it costs the
    // caller one poll interval and doesn't end the wait.
    case SESS_MSG_ACCEPT:
    case SESS_MSG_REJECT:
      comm_log_printf(tag, "Received %s with no request outstanding", sm_msg_type_name(message_result));
      break;
    default:
      comm_log_printf(tag, "Unrecognized message type %s", sm_msg_type_name(message_result));
      break;
  }
  return COM_SES_SUCCESS;
}

// Counterpart of process_session_message for a process with no current session: it takes the next
// message of any session and follows the same *again convention.
int32_t process_any_message(int32_t* again, session_request_info* info, sess_input_result* result) {
  const char* tag = "process_any_message";
  comm_log_printf(tag, "Entered");
  if (again == nullptr || info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  mm_session_message m{};
  const int32_t found = pcm_getnext_any_session_msg(&m);
  if (found < 0) {
    comm_log_printf(tag, "pcm_getnext_any_session_msg failed");
    return COM_SES_TRANSP_ERR;
  }
  // Zero means that no message was waiting. This is still success, and *again stays set so that
  // the caller retries.
  if (found == 0) return COM_SES_SUCCESS;
  switch (m.msg_type) {
    case SM_MSG_REQUEST: {
      int32_t accepted = 0;
      const int32_t status = process_sess_request(&m, 0, info, &accepted);
      if (status != COM_SES_SUCCESS) return status;
      // A request can be processed successfully without being accepted; polling then continues as
      // if nothing had arrived.
      if (accepted) {
        *result = SESS_INPUT_ACCEPTED;
        *again = 0;
      }
      break;
    }
    case SM_MSG_ACCEPT:
    case SM_MSG_REJECT:
      comm_log_printf(tag, "Received %s with no request outstanding", sm_msg_type_name(m.msg_type));
      break;
    // The cancel is recorded under both request id and address. The wait then ends with
    // SESS_INPUT_NONE, so the caller can't tell it from a timeout by the result alone.
    case SM_MSG_CANCEL:
      comm_log_printf(tag, "received cancel for request %d", m.request_id);
      add_to_cancel_cache(m.request_id, &m.request_address);
      *result = SESS_INPUT_NONE;
      *again = 0;
      break;
    case SM_MSG_ABORT:
      comm_log_printf(tag, "received abort for session %s, reason %s", session_id_text(m.session_id),
                      sm_reason_name(m.reason));
      // No session is current here, so the abort is only stored with its reason, and this too is
      // reported as SESS_INPUT_NONE.
      add_to_abort_cache(&m.session_id, m.reason);
      *result = SESS_INPUT_NONE;
      *again = 0;
      break;
    default:
      comm_log_printf(tag, "Unrecognized message type %s", sm_msg_type_name(m.msg_type));
      break;
  }
  return COM_SES_SUCCESS;
}

int32_t get_input_message(int32_t budget_seconds, int32_t mode, session_request_info* info,
                          sess_input_result* result) {
  const char* tag = "get_input_message";
  comm_log_printf(tag, "Entered");
  if (info == nullptr || result == nullptr) return COM_SES_UNKNOWN_ERR;
  *result = SESS_INPUT_NONE;
  Session_Id current_session_id{};
  // Looked up once, before the loop, so every poll in this call uses the same handler and session
  // id.
  const bool session = get_current_session_id(&current_session_id);
  if (session) comm_log_printf(tag, "in_session");
  // Widening to 64 bits before multiplying matters: in 32 bits the microsecond count would
  // overflow above 2147 seconds. A negative budget becomes a limit of 0.
  const int64_t limit = static_cast<int64_t>(budget_seconds < 0 ? 0 : budget_seconds) * 1000000;
  const time_value real_deadline = deadline_in(budget_seconds);
  // Counts nominal sleep intervals, not measured time. Time spent inside the handlers is caught by
  // real_deadline instead.
  int64_t elapsed = 0;
  while (true) {
    // Must be set anew on each pass, because the handlers only ever clear it.
    int32_t again = 1;
    const int32_t status = session ? process_session_message(&current_session_id, mode, &again, info, result)
                                   : process_any_message(&again, info, result);
    if (status != COM_SES_SUCCESS) return status;
    if (!again) break;
    elapsed += 100000;
    // Checked after the poll, so even a budget of 0 polls once. With a budget of 1 the limit is
    // 1000000: the tenth empty poll brings elapsed to exactly that and still sleeps, and the
    // eleventh times out unless the deadline ends the wait sooner.
    if (elapsed > limit || call_wait_over(&real_deadline)) {
      comm_log_printf(tag, "Timed out");
      *result = SESS_INPUT_NONE;
      break;
    }
    sleep_microseconds(100000);
  }
  return COM_SES_SUCCESS;
}

bool verify_request_id(int32_t id) {
  // Id 0 passes without a look at the stack, even when the stack is empty.
  if (id == 0) return true;
  session_stack_entry top{};
  if (!top_session_stack_entry(&top)) {
    comm_log_printf("verify_request_id", "Empty stack!");
    return false;
  }
  comm_log_printf("verify_request_id", "incoming id = %d stack request_id= %d", id, top.request_id);
  // Only the top entry counts. With request ids 5 and 7 stacked, 7 on top, an incoming 5 is
  // refused.
  return id == top.request_id;
}
