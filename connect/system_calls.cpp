#include "connect/system_calls.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "connect/text_dirs.h"
#include "connect/user_initialize.h"
#include "connect/versions.h"
#include "platform/kit_diag.h"
#include "platform/named_mutex.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/revcall_handlers.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"

namespace {

// A handler's static answer: an int32 result and the reply record that points at it.
struct int_answer {
  revcall_int_record result{};
  rpc_reply_record reply{};
  rpc_reply_record* give(int32_t value) {
    result.value = value;
    reply = rpc_reply_record{0, 0, &result};
    return &reply;
  }
};

int32_t int_argument(const rpc_call_record* call) {
  const auto* args = call != nullptr ? static_cast<const revcall_int_record*>(call->args) : nullptr;
  return args != nullptr ? args->value : 0;
}

}  // namespace

void connect_install_system_calls() {
  // The host's system calls by reverse-call procedure number: their one list.
  static constexpr system_revcall kSystemCalls[] = {
      {2, user_initialize},          {3, user_terminate},     {73, tkdev_get_frnpgm_version},
      {74, tkdev_send_tkdevdat_info}, {75, reverse_mode_prod}, {89, tk_client_exit},
      {107, tk_host_exit},           {127, ping_async_pdev},
  };
  set_system_revcall_handlers(kSystemCalls, static_cast<int32_t>(std::size(kSystemCalls)));

  callback_record record{};
  record.function = reinterpret_cast<callback_function>(user_initialize);
  record.arg_routine = xdr_noop;
  record.result_routine = xdr_noop;
  intern_callback_record(&record);
}

rpc_reply_record* user_terminate(rpc_call_record*) {
  static rpc_reply_record reply{};
  reply = rpc_reply_record{};
  // The host ends the session: nothing is answered, the pending request included. The
  // same stop as at a normal end: the layer shut down, the module we started ended and
  // its registration removed even when it was killed.
  comm_layer_stop();
  stdout_finish_line();
  std::fflush(nullptr);
  named_mutex_remove_files_at_exit();
  _exit(0);
}

rpc_reply_record* tkdev_get_frnpgm_version(rpc_call_record*) {
  static int_answer answer;
  return answer.give(toolkit_version_number());
}

rpc_reply_record* tkdev_send_tkdevdat_info(rpc_call_record* call) {
  static int_answer answer;
  const auto* args = call != nullptr ? static_cast<const tkdev_send_tkdevdat_info_args*>(call->args) : nullptr;
  if (args != nullptr) setup_text_directories(args->text_path, args->load_point_path, -2);
  return answer.give(1);
}

rpc_reply_record* reverse_mode_prod(rpc_call_record*) {
  static int_answer answer;
  // Runs the call a prod-mode exchange left for the host to call back for; a repeated or
  // unsolicited go-ahead finds no stored call and does nothing (the core clears the slot
  // before it runs the call).
  make_reversed_call();
  return answer.give(1);
}

rpc_reply_record* tk_client_exit(rpc_call_record*) {
  static rpc_reply_record reply{};
  if (user_initialize_done() != 0) client_exit_hook();
  reply = rpc_reply_record{0, 0, nullptr};
  return &reply;
}

// The host's exit code is not acted on: the host's closing is seen on its channel.
rpc_reply_record* tk_host_exit(rpc_call_record*) {
  static int_answer answer;
  return answer.give(1);
}

rpc_reply_record* ping_async_pdev(rpc_call_record* call) {
  static int_answer answer;
  return answer.give(ping_reply_value(int_argument(call)));
}

int32_t ping_reply_value(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }
int32_t client_exit_hook() { return 1; }

