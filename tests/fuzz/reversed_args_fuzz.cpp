// Calls the host makes back to the application: the call bytes are decoded by the
// reversed-call head routine with the argument record of the procedure, served by the
// service function the reversed-call table gives (into the system-call handlers and the
// parameter-visit filter and action, the worker's own action among them), the answer is
// encoded and the decoded call released, as the session engine does. Calls the handlers
// make to the host fail at once: the host's peer is not in the session layer's peer
// database, so nothing is sent and the call ends with status 2, which is never retried.
//
// Byte 0 picks the procedure the packet names (every one with a handler but the
// terminate call, which ends the process), byte 1 the host's word size; the rest is the
// call as the host sends it (head, callback slot, arguments).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <rpc/xdr.h>

#include "connect/system_calls.h"
#include "platform/clock.h"
#include "connect/text_dirs.h"
#include "connect/user_initialize.h"
#include "connect/versions.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/word_size.h"
#include "worker/model_methods.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int32_t kServed[] = {2, 73, 74, 75, 89, 97, 98, 107, 127};
// A handle the peer database does not know.
const peer_handle kHostPeer{3, 4711};
std::string g_visited;  // the worker's action appends each parameter here
void no_sleep(int64_t) {}
// The communication-layer start's edges: the inbound service is opened here, and no
// message module is launched.
int32_t channel_up() { return 1; }
int32_t module_up(int32_t) { return 1; }

// A filter that reads the parameter the host handed over, within its fixed fields.
TkError read_filter(parameter_ref* param, void* app_data) {
  if (param == nullptr || app_data == nullptr) return TK_NO_ERROR;
  size_t units = 0;
  while (units < kWideNameUnits && param->name[units] != 0) ++units;
  return units % 2 == 0 ? TK_NO_ERROR : TK_GENERAL_ERROR;
}

callback_slot_field g_filter_slot{};
callback_slot_field g_action_slot{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv(kDatecodeReportOffSetting, "1", 1);
  session_layer_ops ops{};
  ops.open_in_channel = channel_up;
  ops.launch_msg_module = module_up;
  set_session_layer_ops(ops);
  set_sleep_function(no_sleep);
  install_lower_layer_tables();
  reset_rpc_tables();
  if (setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args, xdr_call_result,
                           xdr_revcall_args, xdr_revcall_result, max_args_record_size(), max_result_record_size(),
                           kRevcallArgsRecordSize, kRevcallResultRecordSize, 322, 0) != kSetupOk) {
    std::abort();
  }
  set_prod_client_mode(0, 1);
  set_default_peer_handle(kHostPeer, 0);
  set_default_peer_enabled(1);
  connect_install_system_calls();
  // Slots 0 and 1 (the first registrations of the process): a filter and the worker's action.
  register_visit_callback(reinterpret_cast<callback_function>(read_filter), &g_filter_slot, &g_visited,
                          kCallbackFilter);
  register_visit_callback(reinterpret_cast<callback_function>(paramVisitAction), &g_action_slot, &g_visited,
                          kCallbackAction);
  if (g_filter_slot != 0 || g_action_slot != 1) std::abort();  // the seeds name these slots
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t served_as = kServed[data[0] % (sizeof kServed / sizeof kServed[0])];
  reset_version_state();
  reset_user_initialize_state();
  reset_text_directories();
  set_user_initialize_done(0);
  set_wordsize_mode(data[1] % 4);
  set_last_comm_status(0);
  g_visited.clear();

  xdr_routine_getter decode_getter = get_xdr_gen_fcn_req(10, 0);
  xdr_routine_getter answer_getter = get_xdr_gen_fcn_reply(10, 0);
  service_fcn_gen generator = service_fcn_generator(10, 0);
  check(decode_getter != nullptr && answer_getter != nullptr && generator != nullptr);
  service_function serve = generator(served_as);
  check(serve != nullptr);

  std::vector<char> in(data + 2, data + size);
  rpc_call_record* request = nullptr;
  XDR dec{};
  xdrmem_create(&dec, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
  const bool_t decoded = decode_getter(served_as)(&dec, &request);
  xdr_destroy(&dec);
  if (!decoded) {
    XDR release{};
    release.x_op = XDR_FREE;
    decode_getter(served_as)(&release, &request);
    return 0;
  }

  service_release arg_release{[](service_release*, void*) {}, nullptr};
  void* request_slot = request;
  void* out_data = nullptr;
  service_release* out_release = nullptr;
  // The host's call on top of the session stack, as the engine serves it.
  session_stack_entry served{};
  served.prod = 10;
  served.peer = kHostPeer;
  push_session_stack(&served);
  const int32_t result = serve(&request_slot, &arg_release, &out_data, &out_release);
  pop_session_stack(nullptr);
  if (result != 1) {
    // A refused call leaves nothing behind to release.
    check(request_slot == nullptr && out_release == nullptr);
    return 0;
  }
  check(out_data != nullptr && out_release != nullptr);
  std::vector<char> out(8192);
  XDR enc{};
  xdrmem_create(&enc, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
  check(answer_getter(served_as)(&enc, &out_data));
  xdr_destroy(&enc);
  out_release->release(out_release, out_data);
  return 0;
}
