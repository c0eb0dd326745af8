// Input detection for the session engine and the service pump.
#include "toolkit/api/tk_types.h"
#include "platform/clock.h"
#include "toolkit/session/session_internal.h"

bool check_input_from_peers(comm_session* session) {
  session->p_error = P_ERROR_INTERNAL;
  return false;
}
int32_t get_all_peer_inputs(int32_t* count, comm_input_array*) {
  if (count != nullptr) *count = 0;
  return 0;
}
int32_t comm_test_for_input(int32_t, int32_t, comm_input_array*, int32_t* index) {
  if (index != nullptr) *index = -1;
  return 1;
}
int32_t comm_detect_input(int32_t, int32_t, comm_input_array*, int32_t* first) {
  if (first != nullptr) *first = -1;
  return -1;
}
int32_t comm_choose_input(int32_t, comm_input_array*) { return -1; }
int32_t pump_service_requests(time_value, time_value) { return 1; }
