// The async client core: every toolkit request ends here. call_client picks the peer,
// completes the call record and runs one call through the session engine; prod_client
// counts nested calls, retries while the host answers "retry" and performs the call in
// reversed form for a peer that has to be prodded first.
#include "toolkit/client/core.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/kit.h"
#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/input_pump.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/transport/channel_state.h"

namespace {

// The client layer's record.
client_state& st() { return client_globals(); }

// Time-out of calls to peers that are not reached over ONC RPC on TCP.
constexpr time_value kOtherCommTypeTimeout{10000000, 0};
// Budgets of the service pump between attempts and while waiting for the host's prod.
constexpr time_value kRetryPumpWait{5, 0};
constexpr time_value kRetryPumpBudget{5, 0};
constexpr time_value kReversedPumpWait{5, 0};
constexpr time_value kReversedPumpBudget{200000, 0};
constexpr int32_t kSessionMessageRequest = 1;
constexpr int32_t kSessionReplyAccepted = 1;
constexpr int32_t kSessionReplyError = 8;

char g_empty_host[1] = "";

int64_t micros(time_value t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

// Now on the platform's monotonic clock, in microseconds: the clock of the core's deadlines.
int64_t now_micros() {
  time_value now{};
  get_time_of_day(&now);
  return micros(now);
}

// The deadline, on the same clock, of a wait that starts now and lasts span.
int64_t deadline_after(time_value span) { return now_micros() + micros(span); }
bool deadline_passed(int64_t deadline) { return now_micros() >= deadline; }

bool valid_call_type_index(int32_t t) { return t >= 0 && t <= 2; }

// The call cannot be made: no peer, or the peer's comm version is not known.
int32_t fail_no_peer(const char* caller, const char* text) {
  comm_log_printf(caller, "%s", text);
  st().last_comm_status = kCommStatusNoPeer;
  return 0;
}

// Runs the service pump for one wait and sleeps out what is left of the wait when the
// pump came back early, so that no waiting loop of the core spins. A pump that served the
// call the loop waits for (*done set) ends the wait.
void pump_for(time_value wait, time_value budget, const int32_t* done) {
  const int64_t end = deadline_after(wait);
  pump_service_requests(wait, budget);
  if (done != nullptr && *done != 0) return;
  const int64_t left = end - now_micros();
  if (left <= 0) return;
  const time_value rest{static_cast<int32_t>(left / 1000000), static_cast<int32_t>(left % 1000000)};
  sleep_timeval(&rest);
}

// Runs the reversed call for a default peer of comm version 0: prods the host, asks the
// message module for a session on its behalf and serves host calls until the host's
// reverse_mode_prod call has performed the stored call through make_reversed_call.
int32_t reversed_call(peer_handle peer, int32_t t, int32_t p, rpc_call_record* call, rpc_reply_record* reply,
                      int32_t allocate_reply) {
  st().reversed_done = 0;
  st().reversed_result = 0;
  // The stored call runs inside the host's reverse_mode_prod call. When calls from this
  // peer are never served, that call cannot arrive: fail now instead of waiting out the
  // whole time-out on every request.
  if (!peer_calls_served(peer)) {
    comm_log_printf("prod_client", "calls from the peer are not served: no reversed call, func %d", p);
    st().last_comm_status = kCommStatusNoPeer;
    return 0;
  }
  if (prod_peer(peer) != kProdDone || fake_session_request() == 0) {
    if (st().last_comm_status == kCommStatusOk) st().last_comm_status = kCommStatusNoPeer;
    return 0;
  }
  st().reversed = reversed_call_slot{true, t, p, call, reply, allocate_reply};
  // A host that never prods back must not keep the worker waiting for ever: the wait
  // ends with the call's time-out, and the stored call is dropped so that a late prod
  // cannot run it on records the caller no longer holds.
  const int64_t deadline = deadline_after(get_rpc_client_timeout());
  while (st().reversed_done == 0) {
    if (deadline_passed(deadline)) {
      st().reversed = reversed_call_slot{};
      comm_log_printf("prod_client", "reversed call timed out, func %d", p);
      st().last_comm_status = kCommStatusNoPeer;
      return 0;
    }
    pump_for(kReversedPumpWait, kReversedPumpBudget, &st().reversed_done);
  }
  return st().reversed_result;
}

}  // namespace

// ---- last comm status -----------------------------------------------------------------

void get_last_comm_status(int32_t* status) {
  if (status != nullptr) *status = st().last_comm_status;
}
void set_last_comm_status(int32_t status) { st().last_comm_status = status; }
int32_t comm_status_ok(int32_t status) { return status == kCommStatusOk ? 1 : 0; }
int32_t comm_status_retry(int32_t status) { return status == kCommStatusRetry ? 1 : 0; }

// ---- default peers --------------------------------------------------------------------

void set_default_peer_handle(peer_handle peer, int32_t type_index) {
  if (type_index >= 0 && type_index < kDefaultPeerSlots) st().default_peers[type_index] = peer;
}
void get_default_peer_handle(peer_handle* peer, int32_t type_index) {
  if (peer == nullptr) return;
  *peer = (type_index >= 0 && type_index < kDefaultPeerSlots) ? st().default_peers[type_index] : peer_handle{-1, -1};
}
void set_default_peer_enabled(int32_t enabled) { st().default_peer_enabled = enabled; }
int32_t default_peer_enabled() { return st().default_peer_enabled; }
int32_t prod_client_nesting_depth() { return st().nesting_depth; }

// ---- time-out and host name -----------------------------------------------------------

time_value rpc_client_timeout_from_setting(const char* value) {
  if (value == nullptr) return time_value{kDefaultRpcClientTimeoutSeconds, 0};
  // atoi's reading (leading blanks, sign, digits; anything else gives 0), without its
  // undefined behaviour on values outside int32.
  const long long n = std::strtoll(value, nullptr, 10);
  if (n > INT32_MAX) return time_value{INT32_MAX, 0};
  if (n < INT32_MIN) return time_value{INT32_MIN, 0};
  return time_value{static_cast<int32_t>(n), 0};
}

time_value get_rpc_client_timeout() {
  static const time_value timeout = rpc_client_timeout_from_setting(std::getenv(kRpcClientTimeoutSetting));
  return timeout;
}

// ---- the calls ------------------------------------------------------------------------

int32_t call_client(int32_t t, int32_t p, rpc_call_record* call, rpc_reply_record* reply, int32_t allocate_reply) {
  if (call == nullptr) return 0;
  st().last_comm_status = kCommStatusOk;
  comm_log_printf("call_client", "Entered, func = %d", static_cast<int32_t>(call->procedure));
  if (!valid_call_type_index(t)) report_fatal_error("call_client", "bad type index");
  const rpc_table_entry* entry = get_rpc_table_entry16(t);

  if (reply != nullptr) {
    if (allocate_reply != 0) {
      reply->reply_flag = 0;
      reply->result = nullptr;
      reply->result = getmem(entry->reply_size);
    } else {
      reply->reply_flag = 0;
    }
  }

  call->host = g_empty_host;
  call->rpc_number = static_cast<uint32_t>(entry->rpc_number);
  call->header1 = 0;
  call->header2 = 0;
  call->header3 = 0;
  call->procedure += static_cast<uint32_t>(t) << kTypeIndexShift;

  peer_handle peer{-1, -1};
  if (!get_handle_to_last_caller(&peer)) {
    if (default_peer_enabled() == 0) return fail_no_peer("call_client", "get_handle_to_last_caller failed\n");
    get_default_peer_handle(&peer, t);
  }

  int32_t comm_version = 0;
  if (!get_peer_comm_version(peer, &comm_version)) {
    return fail_no_peer("call_server", "get_peer_comm_version failed");
  }
  if (comm_version == 0) {
    call->host = const_cast<char*>(local_host_name());
    call->header1 = 1;
    call->header2 = (static_cast<uint32_t>(t) << kTypeIndexShift) + 1;
    call->header3 = 0;
  }

  time_value timeout = kOtherCommTypeTimeout;
  int32_t comm_type = 0;
  if (get_peer_comm_type(peer, &comm_type) && comm_type == kCommTypeRpc) {
    timeout = get_rpc_client_timeout();
  }

  int32_t status = kCommStatusNoPeer;
  // Once the process has been asked to end no call goes out: the request being served gets
  // its failure at once, and the worker ends after answering it.
  if (end_signal_received() != 0) {
    note_cut_by_end();
    comm_log_printf("call_client", "the process is ending; func %d not sent", static_cast<int32_t>(call->procedure));
    st().last_comm_status = status;
    return 0;
  }
  call_peer(peer, t, p, 0, &call, &reply, timeout, &status);
  st().last_comm_status = status;
  return status == kCommStatusOk ? 1 : 0;
}

int32_t prod_client(int32_t t, int32_t p, rpc_call_record* call, rpc_reply_record* reply, int32_t allocate_reply) {
  comm_log_printf("prod_client", "Entered: type_index %d, func %d", t, p);
  st().last_comm_status = kCommStatusOk;

  peer_handle caller{-1, -1};
  if (!get_handle_to_last_caller(&caller)) {
    peer_handle peer{-1, -1};
    get_default_peer_handle(&peer, t);
    int32_t comm_version = 0;
    if (!get_peer_comm_version(peer, &comm_version)) {
      return fail_no_peer("prod_client", "get_peer_comm_version failed");
    }
    if (comm_version == 0) return reversed_call(peer, t, p, call, reply, allocate_reply);
  }

  if (st().nesting_depth == 0) set_default_peer_enabled(1);
  ++st().nesting_depth;

  // A host that keeps answering "retry" is given the call's time-out, not for ever.
  const int64_t deadline = deadline_after(get_rpc_client_timeout());
  // call_client adds the type index to the procedure word; every round starts from the
  // stub's word so that a repeated call names the same procedure.
  const uint32_t stub_word = call != nullptr ? call->procedure : 0;
  int32_t result = 0;
  for (;;) {
    result = call_client(t, p, call, reply, allocate_reply);
    if (st().last_comm_status != kCommStatusRetry) break;
    if (deadline_passed(deadline)) {
      comm_log_printf("prod_client", "still told to retry at the time-out, func %d", p);
      st().last_comm_status = kCommStatusNoPeer;
      result = 0;
      break;
    }
    pump_for(kRetryPumpWait, kRetryPumpBudget, nullptr);
    if (call != nullptr) call->procedure = stub_word;
    // With allocate-reply every round takes a new result buffer; the one of the refused
    // round never received a reply and nobody else holds it.
    if (allocate_reply != 0 && reply != nullptr) getmem_free_and_clear(&reply->result);
  }

  --st().nesting_depth;
  if (st().nesting_depth == 0) set_default_peer_enabled(0);
  return result;
}

int32_t make_reversed_call() {
  comm_log_printf("make_reversed_call", "Revtmp_func = %d", st().reversed.procedure);
  // Only a pending call is run, once: a repeated or unsolicited go-ahead changes nothing,
  // so it cannot overwrite the outcome of the call that did run.
  if (!st().reversed.stored) {
    comm_log_printf("make_reversed_call", "no stored call");
    return 0;
  }
  st().reversed_done = 1;
  const reversed_call_slot slot = st().reversed;
  st().reversed = reversed_call_slot{};
  st().reversed_result = call_client(slot.type_index, slot.procedure, slot.call, slot.reply, slot.allocate_reply);
  return st().reversed_result;
}

int32_t fake_session_request() {
  if (!msg_module_mode_on()) {
    comm_log_printf("fake_session_request", "Called without message module");
    return 0;
  }
  const Session_Id id{-1, 1, 0, 0};
  int32_t reply_type = 0;
  switch (mm_send_session_message(&id, kSessionMessageRequest, &reply_type)) {
    case kMmNoModule:
      comm_log_printf("fake_session_request", "Failed to get message module channel");
      return 0;
    case kMmMessageNotBuilt:
      comm_log_printf("fake_session_request", "create_session_message failed");
      return 0;
    case kMmReplied:
      break;
    default:
      comm_log_printf("fake_session_request", "RPC to message module failed");
      return 0;
  }
  if (reply_type == kSessionReplyAccepted) return 1;
  if (reply_type == kSessionReplyError) {
    comm_log_printf("fake_session_request", "message module returned error result");
  } else {
    comm_log_printf("fake_session_request", "message module returned unexpected type %d", reply_type);
  }
  return 0;
}

int32_t app_set_compat_info(int32_t prod_port) {
  peer_handle peer{-1, -1};
  if (!get_handle_to_last_caller(&peer)) {
    comm_log_printf("app_set_compat_info", "No last caller");
    return 0;
  }
  int32_t comm_version = 0;
  if (!get_peer_comm_version(peer, &comm_version)) {
    comm_log_printf("app_set_compat_info", "get_peer_comm_version failed");
    return 0;
  }
  if (comm_version != 0) return 1;
  if (!set_peer_type(peer, kPeerProdMode)) {
    comm_log_printf("app_set_compat_info", "set_peer_type failed");
    return 0;
  }
  const peer_compat_info info{1, prod_port};
  if (!set_peer_compat_info(peer, &info)) {
    comm_log_printf("app_set_compat_info", "set_peer_compat_info failed");
    return 0;
  }
  return 1;
}

// ---- busy and long-call state ---------------------------------------------------------

int32_t get_busy_hook_state() { return st().busy_state; }
int32_t get_long_call_state() { return st().long_call; }
void set_long_call_state(int32_t long_call, int32_t busy) {
  st().busy_state = busy == 0 ? 1 : 0;
  st().long_call = long_call;
}

// ---- process flags --------------------------------------------------------------------

int32_t set_program_path(const char16_t* path) {
  st().program_path_set = path != nullptr;
  size_t n = 0;
  if (path != nullptr) {
    while (n < static_cast<size_t>(kProgramPathMaxUnits) && path[n] != u'\0') ++n;
    // Never keep half of a surrogate pair at the cut.
    if (n == static_cast<size_t>(kProgramPathMaxUnits) && n > 0 && path[n - 1] >= 0xD800 && path[n - 1] <= 0xDBFF) --n;
    std::memcpy(st().program_path, path, n * sizeof(char16_t));
  }
  st().program_path[n] = u'\0';
  return 1;
}
const char16_t* get_program_path() { return st().program_path_set ? st().program_path : nullptr; }
void set_user_initialize_done(int32_t done) { st().user_initialize_done = done; }
int32_t user_initialize_done() { return st().user_initialize_done; }
