// Request stubs of the host calls the worker makes. Each checks its output pointers,
// fills its argument record, runs one exchange and, when the exchange succeeded, copies
// the outputs back whatever the host's status, and returns that status. A failed exchange
// returns TK_COMM_ERROR with the outputs untouched.
#include <cstring>

#include "platform/kit.h"
#include "platform/wide_text.h"
#include "toolkit/api/request_stub.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core.h"

bool stub_exchange(int32_t procedure, void* args, void* result) {
  rpc_call_record call{};
  call.procedure = static_cast<uint32_t>(procedure);
  call.args = args;
  rpc_reply_record reply{};
  reply.result = result;
  auto* exchange = get_prod_client_mode(0) != 0 ? prod_client : call_client;
  return exchange(0, procedure, &call, &reply, 0) != 0;
}

namespace {

// An older procedure without arguments still hands the core an (empty) argument area.
struct empty_args_area {
  int64_t unused;
};

// Procedures whose argument record is just a model handle and whose result is the status.
template <int32_t Procedure>
TkError model_status_call(model_handle model) {
  TkModelHandle_args args{};
  args.model = model;
  stub_result_buffer<TkStatus_result, Procedure> result;
  if (!stub_exchange(Procedure, &args, result.data())) return TK_COMM_ERROR;
  return result.record()->status;
}

}  // namespace

TkError TkHostConnectIdGet(char* id) {
  stub_result_buffer<TkHostConnectIdGet_result, TKPROC_TkHostConnectIdGet> result;
  if (!stub_exchange(TKPROC_TkHostConnectIdGet, nullptr, result.data())) return TK_COMM_ERROR;
  if (id != nullptr) std::memcpy(id, result.record()->id, kConnectIdBytes);
  return result.record()->status;
}

TkError TkMdlMdlnameGet(model_handle model, char16_t* name) {
  if (name == nullptr) return TK_BAD_INPUTS;
  TkMdlMdlnameGet_args args{};
  args.model = model;
  stub_result_buffer<TkMdlMdlnameGet_result, TKPROC_TkMdlMdlnameGet> result;
  if (!stub_exchange(TKPROC_TkMdlMdlnameGet, &args, result.data())) return TK_COMM_ERROR;
  std::memcpy(name, result.record()->name, sizeof(wide_model_name));
  return result.record()->status;
}

TkError TkMdlDirectoryPathGet(model_handle model, char16_t* path) {
  if (path == nullptr) return TK_BAD_INPUTS;
  TkMdlDirectoryPathGet_args args{};
  args.model = model;
  stub_result_buffer<TkMdlDirectoryPathGet_result, TKPROC_TkMdlDirectoryPathGet> result;
  if (!stub_exchange(TKPROC_TkMdlDirectoryPathGet, &args, result.data())) return TK_COMM_ERROR;
  std::memcpy(path, result.record()->path, sizeof(wide_path));
  return result.record()->status;
}

TkError TkMdlFiletypeLoad(const char16_t* path, model_file_type type, int32_t flag, model_handle* model) {
  TkMdlFiletypeLoad_args args{};
  args.path = const_cast<char16_t*>(path);  // only read: encoded from its target
  args.type = type;
  args.flag = flag;
  stub_result_buffer<TkMdlFiletypeLoad_result, TKPROC_TkMdlFiletypeLoad> result;
  if (!stub_exchange(TKPROC_TkMdlFiletypeLoad, &args, result.data())) return TK_COMM_ERROR;
  if (model != nullptr) *model = result.record()->model;
  return result.record()->status;
}

TkError TkIntf3DFileWriteWithDefaultProfile(model_handle model, intf3d_export_type type, const char16_t* path) {
  TkIntf3DFileWriteWithDefaultProfile_args args{};
  args.model = model;
  args.type = type;
  args.path = const_cast<char16_t*>(path);  // only read
  stub_result_buffer<TkIntf3DFileWriteWithDefaultProfile_result, TKPROC_TkIntf3DFileWriteWithDefaultProfile>
      result;
  if (!stub_exchange(TKPROC_TkIntf3DFileWriteWithDefaultProfile, &args, result.data())) return TK_COMM_ERROR;
  return result.record()->status;
}

TkError TkParameterScaledvalueGet(const parameter_ref* param, TkParamvalue* value) {
  if (param == nullptr) return TK_BAD_INPUTS;
  TkParameterScaledvalueGet_args args{};
  args.param = *param;
  if (value == nullptr) return TK_BAD_INPUTS;
  stub_result_buffer<TkParameterScaledvalueGet_result, TKPROC_TkParameterScaledvalueGet> result;
  if (!stub_exchange(TKPROC_TkParameterScaledvalueGet, &args, result.data())) return TK_COMM_ERROR;
  *value = result.record()->value;
  return result.record()->status;
}

TkError TkParameterScaledvalueSet(const parameter_ref* param, const TkParamvalue* value, const unit_item* unit) {
  if (param == nullptr) return TK_BAD_INPUTS;
  TkParameterScaledvalueSet_args args{};
  args.param = *param;
  if (value == nullptr) return TK_BAD_INPUTS;
  args.value = *value;
  args.unit = const_cast<unit_item*>(unit);  // only read; null sends no unit
  stub_result_buffer<TkParameterScaledvalueSet_result, TKPROC_TkParameterScaledvalueSet> result;
  if (!stub_exchange(TKPROC_TkParameterScaledvalueSet, &args, result.data())) return TK_COMM_ERROR;
  return result.record()->status;
}

TkError TkMdlTypeGet(model_handle model, model_type_code* type) {
  if (type == nullptr) return TK_BAD_INPUTS;
  TkMdlTypeGet_args args{};
  args.model = model;
  stub_result_buffer<TkMdlTypeGet_result, TKPROC_TkMdlTypeGet> result;
  if (!stub_exchange(TKPROC_TkMdlTypeGet, &args, result.data())) return TK_COMM_ERROR;
  *type = result.record()->type;
  return result.record()->status;
}

TkError TkSessionMdlList(model_type_code type, model_handle** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TK_BAD_INPUTS;
  TkSessionMdlList_args args{};
  args.type = type;
  stub_result_buffer<TkSessionMdlList_result, TKPROC_TkSessionMdlList> result;
  if (!stub_exchange(TKPROC_TkSessionMdlList, &args, result.data())) return TK_COMM_ERROR;
  // The reply carries the count twice (its own and the array's); the caller walks the
  // array with the count, so it never gets more than the array actually holds.
  model_handle* received = result.record()->list;
  int32_t held = received == nullptr ? 0 : xar_count_or_minus_one(received);
  int32_t n = result.record()->count;
  if (n > held) n = held < 0 ? 0 : held;
  if (n < 0) n = 0;
  *list = received;
  *count = n;
  return result.record()->status;
}

TkError TkMdlToModelitem(model_handle model, model_item* item) {
  if (item == nullptr) return TK_BAD_INPUTS;
  TkMdlToModelitem_args args{};
  args.model = model;
  stub_result_buffer<TkMdlToModelitem_result, TKPROC_TkMdlToModelitem> result;
  if (!stub_exchange(TKPROC_TkMdlToModelitem, &args, result.data())) return TK_COMM_ERROR;
  *item = result.record()->item;
  return result.record()->status;
}

TkError TkWindowCurrentGet(int32_t* window_id) {
  if (window_id == nullptr) return TK_BAD_INPUTS;
  empty_args_area args{};
  stub_result_buffer<TkWindowCurrentGet_result, TKPROC_TkWindowCurrentGet> result;
  if (!stub_exchange(TKPROC_TkWindowCurrentGet, &args, result.data())) return TK_COMM_ERROR;
  *window_id = result.record()->window_id;
  return result.record()->status;
}

TkError TkWindowCurrentSet(int32_t window_id) {
  TkWindowCurrentSet_args args{};
  args.window_id = window_id;
  stub_result_buffer<TkWindowCurrentSet_result, TKPROC_TkWindowCurrentSet> result;
  if (!stub_exchange(TKPROC_TkWindowCurrentSet, &args, result.data())) return TK_COMM_ERROR;
  return result.record()->status;
}

TkError TkMdlSave(model_handle model) { return model_status_call<TKPROC_TkMdlSave>(model); }

TkError TkMdlDisplay(model_handle model) { return model_status_call<TKPROC_TkMdlDisplay>(model); }

TkError TkParameterInit(const model_item* owner, const char16_t* name, parameter_ref* param) {
  if (param == nullptr) return TK_BAD_INPUTS;
  stub_result_buffer<TkParameterInit_result, TKPROC_TkParameterInit> result;
  TkParameterInit_args args{};
  args.owner = const_cast<model_item*>(owner);  // only read: the item is encoded from its target
  wide_copy_bounded(args.name, name, kWideNameUnits);
  if (!stub_exchange(TKPROC_TkParameterInit, &args, result.data())) return TK_COMM_ERROR;
  *param = result.record()->param;
  return result.record()->status;
}

TkError TkParameterVisit(const model_item* owner, TkParameterFilter filter, TkParameterAction action,
                         void* app_data) {
  TkParameterVisit_args args{};
  args.owner = const_cast<model_item*>(owner);  // only read
  args.filter_slot = 0;
  args.action_slot = 0;
  register_visit_callback(reinterpret_cast<callback_function>(filter), &args.filter_slot, app_data);
  register_visit_callback(reinterpret_cast<callback_function>(action), &args.action_slot, app_data);
  stub_result_buffer<TkParameterVisit_result, TKPROC_TkParameterVisit> result;
  bool ok = stub_exchange(TKPROC_TkParameterVisit, &args, result.data());
  // The host can no longer call back: drop both registrations, whatever the outcome.
  release_callback_slot(args.action_slot);
  release_callback_slot(args.filter_slot);
  if (!ok) return TK_COMM_ERROR;
  return result.record()->status;
}

TkError TkSolidRegenerate(model_handle model, int32_t flags) {
  TkSolidRegenerate_args args{};
  args.model = model;
  args.flags = flags;
  stub_result_buffer<TkSolidRegenerate_result, TKPROC_TkSolidRegenerate> result;
  set_long_call_state(1, 1);
  bool ok = stub_exchange(TKPROC_TkSolidRegenerate, &args, result.data());
  set_long_call_state(0, 0);
  if (!ok) return TK_COMM_ERROR;
  return result.record()->status;
}

TkError TkMdlCurrentGet(model_handle* model) {
  if (model == nullptr) return TK_BAD_INPUTS;
  empty_args_area args{};
  stub_result_buffer<TkMdlCurrentGet_result, TKPROC_TkMdlCurrentGet> result;
  if (!stub_exchange(TKPROC_TkMdlCurrentGet, &args, result.data())) return TK_COMM_ERROR;
  *model = result.record()->model;
  return result.record()->status;
}
