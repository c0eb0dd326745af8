// Temporary toolkit for the worker executable while the toolkit call layer is not in
// the tree: every host call fails with TK_COMM_ERROR, the local operations work.
#include <cstring>

#include "platform/kit.h"
#include "toolkit/api/toolkit.h"

// Host-facing calls here return a fixed error at once and leave their output arguments untouched,
// so a caller must test the status before it reads a result. The parameter value and array helpers
// do real work in this process: a value's kind is checked before its record is filled, and an
// array is checked before it is freed.
TkError TkHostConnectIdGet(char*) { return TK_COMM_ERROR; }
TkError TkMdlMdlnameGet(model_handle, char16_t*) { return TK_COMM_ERROR; }
TkError TkMdlDirectoryPathGet(model_handle, char16_t*) { return TK_COMM_ERROR; }
TkError TkMdlFiletypeLoad(const char16_t*, model_file_type, int32_t, model_handle*) { return TK_COMM_ERROR; }
TkError TkIntf3DFileWriteWithDefaultProfile(model_handle, intf3d_export_type, const char16_t*) {
  return TK_COMM_ERROR;
}
TkError TkParameterScaledvalueGet(const parameter_ref*, TkParamvalue*) { return TK_COMM_ERROR; }
TkError TkParameterScaledvalueSet(const parameter_ref*, const TkParamvalue*, const unit_item*) {
  return TK_COMM_ERROR;
}
TkError TkMdlTypeGet(model_handle, model_type_code*) { return TK_COMM_ERROR; }
TkError TkSessionMdlList(model_type_code, model_handle**, int32_t*) { return TK_COMM_ERROR; }
// With this failure paramListJson returns "[]" before any visit, and lookUpParameter throws before
// it reaches TkParameterInit.
TkError TkMdlToModelitem(model_handle, model_item*) { return TK_COMM_ERROR; }
TkError TkWindowCurrentGet(int32_t*) { return TK_COMM_ERROR; }
TkError TkWindowCurrentSet(int32_t) { return TK_COMM_ERROR; }
TkError TkMdlSave(model_handle) { return TK_COMM_ERROR; }
TkError TkParameterInit(const model_item*, const char16_t*, parameter_ref*) { return TK_COMM_ERROR; }
TkError TkParameterVisit(const model_item*, TkParameterFilter, TkParameterAction, void*) { return TK_COMM_ERROR; }
TkError TkSolidRegenerate(model_handle, int32_t) { return TK_COMM_ERROR; }
TkError TkMdlDisplay(model_handle) { return TK_COMM_ERROR; }
TkError TkMdlCurrentGet(model_handle*) { return TK_COMM_ERROR; }

// Gate for paramvalue_set: a kind added here also needs a copy case there, or its record gets the
// kind without the data.
bool paramvalue_type_check(paramvalue_type kind) {
  switch (kind) {
    case TK_PARAMVALUE_DOUBLE:
    case TK_PARAMVALUE_STRING:
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_BOOLEAN:
    case TK_PARAMVALUE_NOTE_ID:
    case TK_PARAMVALUE_VOID:
      return true;
    default:
      return false;
  }
}

// The data must point to the type the kind implies: double, int32_t, int16_t or zero-terminated
// char16_t text. A refused call leaves the record unchanged.
TkError paramvalue_set(TkParamvalue* value, const void* data, paramvalue_type kind) {
  if (value == nullptr || !paramvalue_type_check(kind)) return TK_BAD_INPUTS;
  if (kind != TK_PARAMVALUE_VOID && data == nullptr) return TK_BAD_INPUTS;
  if (kind == TK_PARAMVALUE_STRING) {
    // The record's line holds 83 units and the terminator; a longer text is refused.
    const auto* text = static_cast<const char16_t*>(data);
    size_t units = 0;
    while (units < kParamLineUnits && text[units] != 0) ++units;
    // No zero was found within the line's size: 83 units pass, 84 are refused.
    if (units >= kParamLineUnits) return TK_BAD_INPUTS;
    value->kind = kind;
    // The extra unit copies the terminator, so an empty text still writes one unit.
    std::memcpy(value->value.line, text, (units + 1) * sizeof(char16_t));
    return TK_NO_ERROR;
  }
  value->kind = kind;
  switch (kind) {
    case TK_PARAMVALUE_DOUBLE: std::memcpy(&value->value.d_val, data, sizeof(double)); break;
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_NOTE_ID: std::memcpy(&value->value.i_val, data, sizeof(int32_t)); break;
    case TK_PARAMVALUE_BOOLEAN: std::memcpy(&value->value.l_val, data, sizeof(int16_t)); break;
    // Only the void kind gets here, and it carries no data.
    default: break;
  }
  return TK_NO_ERROR;
}

// Takes the address of the caller's array pointer, not the array itself; clearing that pointer
// makes a second call return success without freeing again.
TkError tk_array_free(void* array_ptr) {
  if (array_ptr == nullptr) return TK_BAD_INPUTS;
  void** slot = static_cast<void**>(array_ptr);
  if (*slot == nullptr) return TK_NO_ERROR;
  // A corrupt array is not freed, and the caller's pointer stays set.
  if (xar_is_corrupt(*slot)) return TK_BAD_INPUTS;
  xar_free(*slot);
  *slot = nullptr;
  return TK_NO_ERROR;
}

// No host has told its version: the release is unknown.
TkError host_release_numeric_get(int32_t*) { return TK_GENERAL_ERROR; }
