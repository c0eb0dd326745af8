// Record routines of the toolkit calls the worker makes, and of the parameter-visit
// callbacks the host makes back. Several results code their outputs before the status.
#include "platform/kit.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/proc_xdr.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/value_xdr.h"

namespace {

// These adapters give the typed routines the void* signature that the array and presence coders
// call through; calling a typed routine through a cast function pointer would be undefined
// behaviour.
bool_t code_item(XDR* xdrs, void* item) { return xdr_model_item(xdrs, static_cast<model_item*>(item)); }
bool_t code_param(XDR* xdrs, void* param) { return xdr_parameter_ref(xdrs, static_cast<parameter_ref*>(param)); }
bool_t code_handle_element(XDR* xdrs, void* handle) { return xdr_handle64(xdrs, static_cast<model_handle*>(handle)); }

// room must be the space in the same record as owner, since a decoded owner points into it. A null
// owner travels as its marker alone.
bool_t code_owner(XDR* xdrs, model_item** owner, model_item* room) {
  return xdr_presence_pointer(xdrs, reinterpret_cast<void**>(owner), room, &code_item);
}

bool_t code_unit_element(XDR* xdrs, void* unit) { return xdr_unit_item(xdrs, static_cast<unit_item*>(unit)); }

// XDR optional data: a bool, then the record when true; a decoder that reads true
// allocates the record, freeing releases it.
bool_t code_optional_unit(XDR* xdrs, unit_item** unit) {
  // Reads the pointer in every operation, so it must be set to null or a real record even before
  // decoding. Decoding then overwrites present, while freeing leaves it as computed here.
  bool_t present = *unit != nullptr;
  if (!xdr_bool(xdrs, &present)) return FALSE;
  if (!present) {
    if (xdrs->x_op == XDR_DECODE) *unit = nullptr;
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    if (*unit != nullptr) return FALSE;  // never decode into a record of unknown origin
    *unit = static_cast<unit_item*>(getmem(sizeof(unit_item)));
    if (*unit == nullptr) return FALSE;
  }
  // If decoding fails here, the new record stays in *unit, where a later free pass over the
  // holding record finds it.
  if (!code_unit_element(xdrs, *unit)) return FALSE;
  // The contents go first, then the memory. The pointer is cleared too, so a second free pass
  // finds nothing present and does nothing.
  if (xdrs->x_op == XDR_FREE) getmem_free_and_clear(reinterpret_cast<void**>(unit));
  return TRUE;
}

}  // namespace

// The null test comes first in the && chain, so a null record fails before any field is touched.
bool_t xdr_handle_args(XDR* xdrs, void* record) {
  return fail_unless(record != nullptr && xdr_handle64(xdrs, &record_as<TkModelHandle_args>(record)->model));
}

// The record is read through the layout of TkMdlCurrentGet_result, so any record passed here must
// have that layout. The handle goes before the status.
bool_t xdr_handle_status_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlCurrentGet_result>(record);
  return fail_unless(r != nullptr && xdr_handle64(xdrs, &r->model) && xdr_int(xdrs, &r->status));
}

bool_t xdr_handle_int_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkSolidRegenerate_args>(record);
  return fail_unless(r != nullptr && xdr_handle64(xdrs, &r->model) && xdr_int(xdrs, &r->flags));
}

// The reverse order of xdr_handle_status_result, and the two can't be exchanged: a reader using
// the wrong one would take its status from the handle's bytes.
bool_t xdr_status_handle_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlFiletypeLoad_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_handle64(xdrs, &r->model));
}

bool_t xdr_TkParameterInit_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterInit_args>(record);
  return fail_unless(r != nullptr && code_owner(xdrs, &r->owner, &r->owner_room) && xdr_wide_name(xdrs, r->name));
}

// The parameter is coded whatever the status says, so it has to be encodable even for a call that
// failed. An unset kind in its owner would decide what is sent.
bool_t xdr_TkParameterInit_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterInit_result>(record);
  return fail_unless(r != nullptr && xdr_parameter_ref(xdrs, &r->param) && xdr_int(xdrs, &r->status));
}

// The filter and action slots carry 32-bit values, not keys: in word-size mode 1 only their low
// halves travel.
bool_t xdr_TkParameterVisit_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterVisit_args>(record);
  return fail_unless(r != nullptr && code_owner(xdrs, &r->owner, &r->owner_room) &&
                     xdr_int_in_long(xdrs, &r->filter_slot) && xdr_int_in_long(xdrs, &r->action_slot));
}

bool_t xdr_TkMdlTypeGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlTypeGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->type) && xdr_int(xdrs, &r->status));
}

// The count, the list (only when the count is above 0) as a toolkit array with its own
// count, then the status. The two counts must agree: the count the caller sees never
// differs from the array that arrived.
bool_t xdr_TkSessionMdlList_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkSessionMdlList_result>(record);
  if (r == nullptr || !xdr_int(xdrs, &r->count)) return xdr_tkdev_fail();
  // Only a decoder refuses a negative count; an encoder sends it without a list, and the receiving
  // side then fails here.
  if (r->count < 0 && xdrs->x_op == XDR_DECODE) return xdr_tkdev_fail();
  // Freeing looks at the pointer as well, so a list is released even when the count beside it is
  // 0.
  if (r->count > 0 || (xdrs->x_op == XDR_FREE && r->list != nullptr)) {
    void** list = reinterpret_cast<void**>(&r->list);
    // The count is passed on as the number of elements to send; one larger than the array's own
    // count makes the encoding fail.
    if (!xdr_ost_array(xdrs, list, sizeof(model_handle), &code_handle_element, r->count))
      return xdr_tkdev_fail();
    // A missing list counts as -1. A count of 3 followed by an array of 2, or by no array, is
    // therefore refused before the status is read.
    if (xdrs->x_op == XDR_DECODE && xar_count_or_minus_one(r->list) != r->count) return xdr_tkdev_fail();
  }
  return fail_unless(xdr_int(xdrs, &r->status));
}

bool_t xdr_TkMdlToModelitem_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlToModelitem_result>(record);
  return fail_unless(r != nullptr && xdr_model_item(xdrs, &r->item) && xdr_int(xdrs, &r->status));
}

bool_t xdr_TkParameterScaledvalueGet_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterScaledvalueGet_args>(record);
  return fail_unless(r != nullptr && xdr_parameter_ref(xdrs, &r->param));
}

// Here the status leads and the value follows unconditionally, so the value's kind must be set
// even when the status reports an error.
bool_t xdr_TkParameterScaledvalueGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterScaledvalueGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_TkParamvalue(xdrs, &r->value));
}

// The unit comes last and is optional: a null one adds just a false bool after the value.
bool_t xdr_TkParameterScaledvalueSet_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkParameterScaledvalueSet_args>(record);
  return fail_unless(r != nullptr && xdr_parameter_ref(xdrs, &r->param) && xdr_TkParamvalue(xdrs, &r->value) &&
                     code_optional_unit(xdrs, &r->unit));
}

// The coder sees only a pointer, so kConnectIdBytes must be the real size of id; a larger number
// would let a decode write past the field.
bool_t xdr_TkHostConnectIdGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkHostConnectIdGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_fixed_char_buffer(xdrs, r->id, kConnectIdBytes));
}

bool_t xdr_TkMdlMdlnameGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlMdlnameGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) &&
                     xdr_wchar_str_new(xdrs, r->name, kWideModelNameUnits));
}

// As with the name above, the capacity counts UTF-16 units, not bytes, and must match the size of
// the path field.
bool_t xdr_TkMdlDirectoryPathGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlDirectoryPathGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_wchar_str_new(xdrs, r->path, kWidePathUnits));
}

// The path is passed by address because the coder may have to set the pointer; a record to be
// decoded should therefore start with a defined path value.
bool_t xdr_TkMdlFiletypeLoad_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkMdlFiletypeLoad_args>(record);
  return fail_unless(r != nullptr && xdr_wide_string_alloc(xdrs, &r->path) && xdr_int(xdrs, &r->type) &&
                     xdr_int(xdrs, &r->flag));
}

// The path comes last here but first in the load arguments, so the two field orders can't be
// shared.
bool_t xdr_TkIntf3DFileWriteWithDefaultProfile_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkIntf3DFileWriteWithDefaultProfile_args>(record);
  return fail_unless(r != nullptr && xdr_handle64(xdrs, &r->model) && xdr_int(xdrs, &r->type) &&
                     xdr_wide_string_alloc(xdrs, &r->path));
}

// After decoding, param points into this record's param_room. It is valid only as long as the
// record is and must not be released separately.
bool_t xdr_call_TkParameterFilter_func_args(XDR* xdrs, void* record) {
  auto* r = record_as<call_TkParameterFilter_func_args>(record);
  return fail_unless(r != nullptr &&
                     xdr_presence_pointer(xdrs, reinterpret_cast<void**>(&r->param), &r->param_room, &code_param));
}

// The status follows even when param is null, because a null pointer ends only the parameter's own
// part.
bool_t xdr_call_TkParameterAction_func_args(XDR* xdrs, void* record) {
  auto* r = record_as<call_TkParameterAction_func_args>(record);
  return fail_unless(r != nullptr &&
                     xdr_presence_pointer(xdrs, reinterpret_cast<void**>(&r->param), &r->param_room, &code_param) &&
                     xdr_int(xdrs, &r->status));
}
