// Argument and result records of the host calls the request stubs make, and the
// argument records of the reversed calls 97 and 98 (parameter-visit filter and action).
//
// These are the records in memory. What goes on the wire, and in which order, is decided
// by each procedure's XDR routine: several results code their outputs before the status
// (598, 600, 1046, 1137, 1241) although only TkMdlToModelitem's record keeps the status
// behind its output in memory.
//
// A pointer whose target travels with the call ("presence-marked" pointer) is followed by
// room for one target record: the sender codes the target it points at; a decoder that
// reads a non-zero pointer points it at that room and decodes the target into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "toolkit/vocabulary/tk_types.h"

// ---- procedure numbers --------------------------------------------------------
enum : int32_t {
  TKPROC_TkMdlSave = 593,
  TKPROC_TkMdlCurrentGet = 598,
  TKPROC_TkParameterInit = 600,
  TKPROC_TkSolidRegenerate = 613,
  TKPROC_TkParameterVisit = 690,
  TKPROC_TkMdlTypeGet = 1046,
  TKPROC_TkSessionMdlList = 1137,
  TKPROC_TkWindowCurrentGet = 1180,
  TKPROC_TkWindowCurrentSet = 1181,
  TKPROC_TkMdlToModelitem = 1241,
  TKPROC_TkMdlDisplay = 1331,
  TKPROC_TkParameterScaledvalueGet = 3657,
  TKPROC_TkParameterScaledvalueSet = 3658,
  TKPROC_TkHostConnectIdGet = 5798,
  TKPROC_TkMdlMdlnameGet = 7140,
  TKPROC_TkMdlDirectoryPathGet = 7166,
  TKPROC_TkMdlFiletypeLoad = 7194,
  TKPROC_TkIntf3DFileWriteWithDefaultProfile = 7635,
};

// Reversed procedures (calls from the host) whose records live here.
enum : int32_t {
  TKREV_call_TkParameterFilter_func = 97,
  TKREV_call_TkParameterAction_func = 98,
};

// Procedures numbered below this one are "older": their stubs receive the result into a
// zero-filled buffer of kStubResultBufferBytes; newer procedures use buffers sized to the record.
constexpr int32_t kFirstNewerProcedure = 3875;
constexpr size_t kStubResultBufferBytes = 2056;

// Record sizes of the reversed-call coders (largest argument and result record).
constexpr size_t kRevcallArgsBytes = 1832;
constexpr size_t kRevcallResultBytes = 1096;

// The 8-byte slot field of TkParameterVisit: a 32-bit slot id, zero-extended;
// kNoCallbackSlot (slot -1) marks a null callback.
using callback_slot_field = uint64_t;
constexpr callback_slot_field kNoCallbackSlot = 0xFFFFFFFFull;

// ---- records, by procedure ------------------------------------------------------

// A record that only carries a model handle (593, 1046, 1241, 1331, 7140, 7166).
struct TkModelHandle_args {
  model_handle model;
};
// A result that is the status alone (593, 613, 690, 1181, 1331, 3658, 7635).
struct TkStatus_result {
  TkError status;
};

// 593 TkMdlSave
using TkMdlSave_args = TkModelHandle_args;
using TkMdlSave_result = TkStatus_result;

// 598 TkMdlCurrentGet: no argument fields (the stub passes an empty area).
struct TkMdlCurrentGet_result {
  TkError status;
  model_handle model;  // on the wire: model, then status
};

// 600 TkParameterInit
struct TkParameterInit_args {
  model_item* owner;       // presence-marked; the item is coded from its target
  model_item owner_room;   // decoding side: owner points here
  wide_name name;
};
struct TkParameterInit_result {
  TkError status;
  parameter_ref param;     // on the wire: param, then status
};

// 613 TkSolidRegenerate
struct TkSolidRegenerate_args {
  model_handle model;
  int32_t flags;
};
using TkSolidRegenerate_result = TkStatus_result;

// 690 TkParameterVisit
struct TkParameterVisit_args {
  model_item* owner;       // presence-marked
  model_item owner_room;
  callback_slot_field filter_slot;  // slot id of the filter, zero-extended; kNoCallbackSlot for none
  callback_slot_field action_slot;  // slot id of the action, likewise
};
using TkParameterVisit_result = TkStatus_result;

// 1046 TkMdlTypeGet
using TkMdlTypeGet_args = TkModelHandle_args;
struct TkMdlTypeGet_result {
  TkError status;
  model_type_code type;    // on the wire: type, then status
};

// 1137 TkSessionMdlList
struct TkSessionMdlList_args {
  model_type_code type;
};
struct TkSessionMdlList_result {
  TkError status;
  model_handle* list;      // xar of model_handle allocated while decoding (null when none)
  int32_t count;           // on the wire: count, [array when count > 0], status
};

// 1180 TkWindowCurrentGet: no argument fields (the stub passes an empty area).
struct TkWindowCurrentGet_result {
  TkError status;
  int32_t window_id;
};

// 1181 TkWindowCurrentSet
struct TkWindowCurrentSet_args {
  int32_t window_id;
};
using TkWindowCurrentSet_result = TkStatus_result;

// 1241 TkMdlToModelitem: the one record whose status follows its output in memory too.
using TkMdlToModelitem_args = TkModelHandle_args;
struct TkMdlToModelitem_result {
  model_item item;
  TkError status;
};

// 1331 TkMdlDisplay
using TkMdlDisplay_args = TkModelHandle_args;
using TkMdlDisplay_result = TkStatus_result;

// 3657 TkParameterScaledvalueGet
struct TkParameterScaledvalueGet_args {
  parameter_ref param;     // by value
};
struct TkParameterScaledvalueGet_result {
  TkError status;
  TkParamvalue value;
};

// 3658 TkParameterScaledvalueSet
struct TkParameterScaledvalueSet_args {
  parameter_ref param;     // by value
  TkParamvalue value;      // by value
  unit_item* unit;         // XDR optional data: null sends no unit
};
using TkParameterScaledvalueSet_result = TkStatus_result;

// 5798 TkHostConnectIdGet: no argument record at all (null argument pointer).
struct TkHostConnectIdGet_result {
  TkError status;
  connect_id id;           // fixed narrow buffer, 256 bytes
};

// 7140 TkMdlMdlnameGet
using TkMdlMdlnameGet_args = TkModelHandle_args;
struct TkMdlMdlnameGet_result {
  TkError status;
  wide_model_name name;    // counted wide text, capacity 180 units
};

// 7166 TkMdlDirectoryPathGet
using TkMdlDirectoryPathGet_args = TkModelHandle_args;
struct TkMdlDirectoryPathGet_result {
  TkError status;
  wide_path path;          // counted wide text, capacity 260 units
};

// 7194 TkMdlFiletypeLoad
struct TkMdlFiletypeLoad_args {
  char16_t* path;          // terminated UTF-16 text (allocated wide form on the wire)
  model_file_type type;
  int32_t flag;
};
struct TkMdlFiletypeLoad_result {
  TkError status;
  model_handle model;
};

// 7635 TkIntf3DFileWriteWithDefaultProfile
struct TkIntf3DFileWriteWithDefaultProfile_args {
  model_handle model;
  intf3d_export_type type;
  char16_t* path;          // terminated UTF-16 text (allocated wide form on the wire)
};
using TkIntf3DFileWriteWithDefaultProfile_result = TkStatus_result;

// ---- reversed calls 97 and 98 -------------------------------------------------
struct call_TkParameterFilter_func_args {
  parameter_ref* param;    // presence-marked; null when the host sent a zero presence word
  parameter_ref param_room;
};
struct call_TkParameterAction_func_args {
  parameter_ref* param;    // presence-marked
  parameter_ref param_room;
  TkError status;
};
// Both answer one int32 status.
struct call_TkParameter_func_result {
  TkError status;
};

// ---- checks the coders rely on ----------------------------------------------------
static_assert(sizeof(model_handle) == 8, "a model handle is coded as its 8-byte memory image");
static_assert(sizeof(callback_slot_field) == 8, "visit slots are 8-byte fields");
static_assert(sizeof(TkError) == 4 && sizeof(model_type_code) == 4, "statuses and enums are int32");
static_assert(offsetof(TkParameterInit_args, owner_room) > offsetof(TkParameterInit_args, owner),
              "room for the owner item follows its pointer");
static_assert(offsetof(TkParameterVisit_args, owner_room) > offsetof(TkParameterVisit_args, owner),
              "room for the owner item follows its pointer");
static_assert(offsetof(call_TkParameterFilter_func_args, param_room) >
                  offsetof(call_TkParameterFilter_func_args, param),
              "room for the parameter follows its pointer");
static_assert(offsetof(call_TkParameterAction_func_args, status) >
                  offsetof(call_TkParameterAction_func_args, param_room),
              "the status follows the parameter room");
static_assert(offsetof(TkMdlToModelitem_result, item) == 0, "the item leads TkMdlToModelitem's result");
static_assert(offsetof(TkMdlToModelitem_result, status) == sizeof(model_item),
              "TkMdlToModelitem's status follows the item");
static_assert(sizeof(TkParameterInit_args().name) / sizeof(char16_t) == kWideNameUnits);
static_assert(sizeof(TkHostConnectIdGet_result().id) == kConnectIdBytes);
static_assert(sizeof(TkMdlMdlnameGet_result().name) / sizeof(char16_t) == kWideModelNameUnits);
static_assert(sizeof(TkMdlDirectoryPathGet_result().path) / sizeof(char16_t) == kWidePathUnits);
static_assert(sizeof(call_TkParameterAction_func_args) <= kRevcallArgsBytes &&
                  sizeof(call_TkParameterFilter_func_args) <= kRevcallArgsBytes,
              "reversed-call arguments fit the reversed-call argument buffer");
static_assert(sizeof(call_TkParameter_func_result) <= kRevcallResultBytes);

// Every record of the older procedures fits the stubs' result buffer and argument area.
static_assert(sizeof(TkMdlCurrentGet_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkParameterInit_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkMdlTypeGet_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkSessionMdlList_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkWindowCurrentGet_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkMdlToModelitem_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkParameterScaledvalueGet_result) <= kStubResultBufferBytes);
static_assert(sizeof(TkParameterInit_args) <= kStubResultBufferBytes);
static_assert(sizeof(TkParameterVisit_args) <= kStubResultBufferBytes);
static_assert(sizeof(TkParameterScaledvalueSet_args) <= kStubResultBufferBytes);

// The largest argument and result record of the procedures above: the sizes the call-record
// decoder allocates when it is given no buffer.
constexpr size_t kLargestCallArgsBytes = kStubResultBufferBytes;
constexpr size_t kLargestCallResultBytes = kStubResultBufferBytes;
static_assert(sizeof(TkMdlDirectoryPathGet_result) <= kLargestCallResultBytes);
static_assert(sizeof(TkHostConnectIdGet_result) <= kLargestCallResultBytes);
static_assert(sizeof(TkMdlMdlnameGet_result) <= kLargestCallResultBytes);
static_assert(sizeof(TkMdlFiletypeLoad_args) <= kLargestCallArgsBytes);
static_assert(sizeof(TkIntf3DFileWriteWithDefaultProfile_args) <= kLargestCallArgsBytes);
static_assert(std::is_trivially_copyable_v<TkParameterScaledvalueSet_args>);
