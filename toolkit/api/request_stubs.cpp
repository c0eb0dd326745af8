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
#include "toolkit/xdr/xdr_binding.h"

bool stub_exchange(int32_t procedure, void* args, void* result, bool always_call_client) {
  rpc_call_record call{};
  call.procedure = static_cast<uint32_t>(procedure);
  call.args = args;
  rpc_reply_record reply{};
  // The reply must answer this procedure: the reply decoder refuses a reply for another
  // one, whose result record could be larger than this stub's buffer.
  reply.procedure = static_cast<uint32_t>(procedure);
  reply.result = result;
  auto* exchange = (!always_call_client && get_prod_client_mode(0) != 0) ? prod_client : call_client;
  if (exchange(0, procedure, &call, &reply, 0) != 0) return true;
  // A failed exchange may still have decoded the reply into the buffer (the message module
  // was found dead after the reply arrived): release what the result routine allocated
  // there (texts, arrays), as nobody else will. A buffer that received nothing is still
  // zero-filled and has nothing to release.
  const xdr_type_binding* binding = xdr_binding_for_type(0);
  if (binding != nullptr && binding->call_result != nullptr && result != nullptr) {
    XDR release{};
    release.x_op = XDR_FREE;
    binding->call_result(&release, result, procedure);
  }
  return false;
}

namespace {

// An older procedure without arguments still hands the core an (empty) argument area.
struct empty_args_area {
  int64_t unused;
};

// Runs the exchange of Procedure into a fresh zero-filled result buffer. On success hands
// the decoded result record to copy_out and returns the host's status; a failed exchange
// returns TK_COMM_ERROR without calling copy_out.
template <class Result, int32_t Procedure, class CopyOut>
TkError call_host(void* args, CopyOut copy_out) {
  stub_result_buffer<Result, Procedure> result;
  if (!stub_exchange(Procedure, args, result.data())) return TK_COMM_ERROR;
  copy_out(*result.record());
  return result.record()->status;
}

template <class Result, int32_t Procedure>
TkError call_host(void* args) {
  return call_host<Result, Procedure>(args, [](const Result&) {});
}

// Procedures whose argument record is just a model handle.
template <class Result, int32_t Procedure, class CopyOut>
TkError model_call(model_handle model, CopyOut copy_out) {
  TkModelHandle_args args{};
  args.model = model;
  return call_host<Result, Procedure>(&args, copy_out);
}

}  // namespace

TkError TkHostConnectIdGet(char* id) {
  return call_host<TkHostConnectIdGet_result, TKPROC_TkHostConnectIdGet>(
      nullptr, [id](const TkHostConnectIdGet_result& r) {
        if (id != nullptr) std::memcpy(id, r.id, kConnectIdBytes);
      });
}

TkError TkMdlMdlnameGet(model_handle model, char16_t* name) {
  if (name == nullptr) return TK_BAD_INPUTS;
  return model_call<TkMdlMdlnameGet_result, TKPROC_TkMdlMdlnameGet>(
      model, [name](const TkMdlMdlnameGet_result& r) { std::memcpy(name, r.name, sizeof(wide_model_name)); });
}

TkError TkMdlDirectoryPathGet(model_handle model, char16_t* path) {
  if (path == nullptr) return TK_BAD_INPUTS;
  return model_call<TkMdlDirectoryPathGet_result, TKPROC_TkMdlDirectoryPathGet>(
      model, [path](const TkMdlDirectoryPathGet_result& r) { std::memcpy(path, r.path, sizeof(wide_path)); });
}

TkError TkMdlFiletypeLoad(const char16_t* path, model_file_type type, int32_t flag, model_handle* model) {
  TkMdlFiletypeLoad_args args{};
  args.path = const_cast<char16_t*>(path);  // only read: encoded from its target
  args.type = type;
  args.flag = flag;
  return call_host<TkMdlFiletypeLoad_result, TKPROC_TkMdlFiletypeLoad>(
      &args, [model](const TkMdlFiletypeLoad_result& r) {
        if (model != nullptr) *model = r.model;
      });
}

TkError TkIntf3DFileWriteWithDefaultProfile(model_handle model, intf3d_export_type type, const char16_t* path) {
  TkIntf3DFileWriteWithDefaultProfile_args args{};
  args.model = model;
  args.type = type;
  args.path = const_cast<char16_t*>(path);  // only read
  return call_host<TkIntf3DFileWriteWithDefaultProfile_result, TKPROC_TkIntf3DFileWriteWithDefaultProfile>(&args);
}

TkError TkParameterScaledvalueGet(const parameter_ref* param, TkParamvalue* value) {
  if (param == nullptr) return TK_BAD_INPUTS;
  TkParameterScaledvalueGet_args args{};
  args.param = *param;
  if (value == nullptr) return TK_BAD_INPUTS;
  return call_host<TkParameterScaledvalueGet_result, TKPROC_TkParameterScaledvalueGet>(
      &args, [value](const TkParameterScaledvalueGet_result& r) { *value = r.value; });
}

TkError TkParameterScaledvalueSet(const parameter_ref* param, const TkParamvalue* value, const unit_item* unit) {
  if (param == nullptr) return TK_BAD_INPUTS;
  TkParameterScaledvalueSet_args args{};
  args.param = *param;
  if (value == nullptr) return TK_BAD_INPUTS;
  args.value = *value;
  args.unit = const_cast<unit_item*>(unit);  // only read; null sends no unit
  return call_host<TkParameterScaledvalueSet_result, TKPROC_TkParameterScaledvalueSet>(&args);
}

TkError TkMdlTypeGet(model_handle model, model_type_code* type) {
  if (type == nullptr) return TK_BAD_INPUTS;
  return model_call<TkMdlTypeGet_result, TKPROC_TkMdlTypeGet>(
      model, [type](const TkMdlTypeGet_result& r) { *type = r.type; });
}

TkError TkSessionMdlList(model_type_code type, model_handle** list, int32_t* count) {
  if (list == nullptr || count == nullptr) return TK_BAD_INPUTS;
  TkSessionMdlList_args args{};
  args.type = type;
  return call_host<TkSessionMdlList_result, TKPROC_TkSessionMdlList>(
      &args, [list, count](const TkSessionMdlList_result& r) {
        // The reply carries the count twice (its own and the array's); the caller walks
        // the array with the count, so it never gets more than the array actually holds.
        int32_t held = r.list == nullptr ? 0 : xar_count_or_minus_one(r.list);
        int32_t n = r.count;
        if (n > held) n = held;
        *list = r.list;
        *count = n < 0 ? 0 : n;
      });
}

TkError TkMdlToModelitem(model_handle model, model_item* item) {
  if (item == nullptr) return TK_BAD_INPUTS;
  return model_call<TkMdlToModelitem_result, TKPROC_TkMdlToModelitem>(
      model, [item](const TkMdlToModelitem_result& r) { *item = r.item; });
}

TkError TkWindowCurrentGet(int32_t* window_id) {
  if (window_id == nullptr) return TK_BAD_INPUTS;
  empty_args_area args{};
  return call_host<TkWindowCurrentGet_result, TKPROC_TkWindowCurrentGet>(
      &args, [window_id](const TkWindowCurrentGet_result& r) { *window_id = r.window_id; });
}

TkError TkWindowCurrentSet(int32_t window_id) {
  TkWindowCurrentSet_args args{};
  args.window_id = window_id;
  return call_host<TkWindowCurrentSet_result, TKPROC_TkWindowCurrentSet>(&args);
}

TkError TkMdlSave(model_handle model) {
  return model_call<TkMdlSave_result, TKPROC_TkMdlSave>(model, [](const TkMdlSave_result&) {});
}

TkError TkMdlDisplay(model_handle model) {
  return model_call<TkMdlDisplay_result, TKPROC_TkMdlDisplay>(model, [](const TkMdlDisplay_result&) {});
}

TkError TkParameterInit(const model_item* owner, const char16_t* name, parameter_ref* param) {
  if (param == nullptr) return TK_BAD_INPUTS;
  TkParameterInit_args args{};
  args.owner = const_cast<model_item*>(owner);  // only read: the item is encoded from its target
  wide_copy_bounded(args.name, name, kWideNameUnits);
  return call_host<TkParameterInit_result, TKPROC_TkParameterInit>(
      &args, [param](const TkParameterInit_result& r) { *param = r.param; });
}

TkError TkParameterVisit(const model_item* owner, TkParameterFilter filter, TkParameterAction action,
                         void* app_data) {
  TkParameterVisit_args args{};
  args.owner = const_cast<model_item*>(owner);  // only read
  args.filter_slot = 0;
  args.action_slot = 0;
  register_visit_callback(reinterpret_cast<callback_function>(filter), &args.filter_slot, app_data, kCallbackFilter);
  register_visit_callback(reinterpret_cast<callback_function>(action), &args.action_slot, app_data, kCallbackAction);
  TkError status = call_host<TkParameterVisit_result, TKPROC_TkParameterVisit>(&args);
  // The host can no longer call back: drop both registrations, whatever the outcome.
  release_callback_slot(args.action_slot);
  release_callback_slot(args.filter_slot);
  return status;
}

TkError TkSolidRegenerate(model_handle model, int32_t flags) {
  TkSolidRegenerate_args args{};
  args.model = model;
  args.flags = flags;
  set_long_call_state(1, 1);
  TkError status = call_host<TkSolidRegenerate_result, TKPROC_TkSolidRegenerate>(&args);
  set_long_call_state(0, 0);
  return status;
}

TkError TkMdlCurrentGet(model_handle* model) {
  if (model == nullptr) return TK_BAD_INPUTS;
  empty_args_area args{};
  return call_host<TkMdlCurrentGet_result, TKPROC_TkMdlCurrentGet>(
      &args, [model](const TkMdlCurrentGet_result& r) { *model = r.model; });
}
