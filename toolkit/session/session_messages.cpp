// First definitions of the session-message layer: every operation answers its failure
// value until the real layer lands.
#include "toolkit/session/session_messages.h"

#include <cstdio>

const char* sm_msg_type_name(int32_t type) {
  static const char* const kNames[] = {"SM_MSG_NULL", "SM_MSG_REQUEST", "SM_MSG_ACCEPT",
                                       "SM_MSG_REJECT", "SM_MSG_CANCEL", "SM_MSG_ABORT"};
  static char text[40];
  if (type >= 0 && type <= 5) return kNames[type];
  std::snprintf(text, sizeof text, "Invalid msg_type %d", type);
  return text;
}
const char* session_result_name(int32_t result) {
  static const char* const kNames[] = {"SR_ACCEPTED", "SR_REJECTED", "SR_ABORTED", "SR_TIMEOUT", "SR_NOT_ALIVE"};
  static char text[40];
  if (result >= 0 && result <= 4) return kNames[result];
  std::snprintf(text, sizeof text, "Invalid type %d", result);
  return text;
}
int32_t next_request_id() { return 0; }
int32_t get_last_request_id() { return 0; }
void set_accepted_request_id(int32_t) {}
int32_t get_accepted_request_id() { return 0; }
void count_abandoned_prod() {}
bool consume_abandoned_prod() { return false; }
int32_t abandoned_prod_count() { return 0; }
int32_t check_portmapper() { return 1; }
int32_t portmapper_down() { return 0; }
void set_local_incarnation_number(int32_t) {}
int32_t local_incarnation_number() { return 0; }
void add_to_cancel_cache(int32_t, const PeerChannelAddress*) {}
void add_to_abort_cache(const Session_Id*, int32_t) {}
bool find_in_cancel_cache(int32_t, const PeerChannelAddress*) { return false; }
bool find_in_abort_cache(const Session_Id*, int32_t*) { return false; }
int32_t get_input_message(int32_t, int32_t, session_request_info*, sess_input_result* result) {
  if (result != nullptr) *result = SESS_INPUT_NONE;
  return COM_SES_UNKNOWN_ERR;
}
int32_t initiate_session(peer_handle, int32_t, session_request_result* result) {
  if (result != nullptr) *result = SR_NOT_ALIVE;
  return COM_SES_UNKNOWN_ERR;
}
int32_t get_session_message(Session_Id*, const PeerChannelAddress*, int32_t, int32_t, int32_t*, PeerChannelAddress*,
                            session_request_info*, int32_t*) {
  return COM_SES_UNKNOWN_ERR;
}
int32_t process_session_message(const Session_Id*, int32_t, int32_t*, session_request_info*, sess_input_result*) {
  return COM_SES_UNKNOWN_ERR;
}
int32_t process_any_message(int32_t*, session_request_info*, sess_input_result*) { return COM_SES_UNKNOWN_ERR; }
int32_t process_sess_request(mm_session_message*, int32_t, session_request_info*, int32_t*) {
  return COM_SES_UNKNOWN_ERR;
}
int32_t reply_session_message(const mm_session_message*, int32_t, int32_t) { return COM_SES_UNKNOWN_ERR; }
peer_handle sn_add_or_update_peer(const PeerChannelAddress*, const PeerChannelAddress*, int32_t, int32_t, int32_t) {
  return peer_handle{-1, -1};
}
int32_t create_session_message(const Session_Id*, int32_t, mm_session_message* out) { return out == nullptr ? 1 : 0; }
int32_t send_session_request(peer_handle, mm_session_message*) { return COM_SES_UNKNOWN_ERR; }
int32_t abort_comm_session(peer_handle, const Session_Id*, int32_t) { return COM_SES_UNKNOWN_ERR; }
int32_t cancel_comm_session(peer_handle, const Session_Id*, int32_t) { return COM_SES_UNKNOWN_ERR; }
int32_t check_alive(peer_handle) { return 0; }
int32_t request_peer_comm_version(const PeerChannelAddress*, int32_t*) { return 0; }
bool verify_request_id(int32_t id) { return id == 0; }
void comm_layer_shutdown() {}
void shutdown_in_channels(int32_t) {}
void sleep_microseconds(int32_t) {}
void set_close_in_channel_hook(close_in_channel_fn) {}
void session_messages_reset() {}
