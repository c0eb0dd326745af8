// Value types shared by the worker and the toolkit call layer.
// The layouts are plain records: the XDR routines decide what goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

// Toolkit status: 0 (TK_NO_ERROR) is success, negative values are errors; no toolkit
// status is positive. (The session engine's p_error and the client core's last comm
// status run the other way: 0 success, positive codes.) Every TK_* status is named here,
// in one table.
using TkError = int32_t;
enum : TkError {
  TK_NO_ERROR = 0,
  TK_GENERAL_ERROR = -1,
  TK_BAD_INPUTS = -2,
  TK_E_NOT_FOUND = -4,
  TK_OUT_OF_MEMORY = -10,
  TK_COMM_ERROR = -11,
  TK_INVALID_DIR = -15,
  TK_NOT_EXIST = -23,
  TK_CANT_OPEN = -24,
  TK_ABORT = -25,
  TK_CANT_ACCESS = -33,
  TK_E_AMBIGUOUS = -36,
  TK_E_DEADLOCK = -37,
  TK_E_BUSY = -38,
  TK_E_IN_USE = -39,
  TK_CANT_MODIFY = -48,
  TK_APP_VERSION_MISMATCH = -96,
  TK_APP_NEW_VERSION = -98,
};

using tk_boolean = int32_t;

// Opaque, pointer-sized handle of a model in the host session; only the host interprets it.
struct TkModelOpaque;
using model_handle = TkModelOpaque*;

using model_type_code = int32_t;     // 1 assembly, 2 part, 4 drawing, 19 layout, 33 format, 37 mfg
using model_file_type = int32_t;
using intf3d_export_type = int32_t;
using paramvalue_type = int32_t;

enum : model_type_code {
  TK_MDL_ASSEMBLY = 1,
  TK_MDL_PART = 2,
  TK_MDL_DRAWING = 4,
  TK_MDL_LAYOUT = 19,
  TK_MDL_FORMAT = 33,
  TK_MDL_MFG = 37,
};

enum : paramvalue_type {
  TK_PARAMVALUE_DOUBLE = 50,
  TK_PARAMVALUE_STRING = 51,
  TK_PARAMVALUE_INTEGER = 52,
  TK_PARAMVALUE_BOOLEAN = 53,
  TK_PARAMVALUE_NOTE_ID = 54,
  TK_PARAMVALUE_VOID = 57,
};

// Fixed text buffers, sizes in UTF-16 units (bytes for connect_id), terminator included.
constexpr size_t kWideNameUnits = 32;
constexpr size_t kWidePathUnits = 260;
constexpr size_t kWideModelNameUnits = 180;
constexpr size_t kConnectIdBytes = 256;
constexpr size_t kParamLineUnits = 84;

using wide_name = char16_t[kWideNameUnits];
using wide_path = char16_t[kWidePathUnits];
using wide_model_name = char16_t[kWideModelNameUnits];
using connect_id = char[kConnectIdBytes];

struct model_item {
  int32_t type;
  int32_t id;
  model_handle owner;
};

// Owner of a parameter: kind 0 a model handle, kind 1 a model item.
struct TkParamowner {
  int32_t kind;
  union {
    model_handle model;
    model_item item;
  } who;
};

struct parameter_ref {
  int32_t type;
  wide_name name;
  TkParamowner owner;
};

struct TkParamvalue {
  paramvalue_type kind;
  union {
    double d_val;
    char16_t line[kParamLineUnits];
    int32_t i_val;
    int16_t l_val;
  } value;
};

struct unit_item {
  model_handle owner;
  wide_name name;
};

// Process handle of a peer in the session layer's peer table; {-1, -1} means none.
struct peer_handle {
  int32_t array_index;
  int32_t auth_key;
};

using TkParameterFilter = TkError (*)(parameter_ref* param, void* app_data);
using TkParameterAction = TkError (*)(parameter_ref* param, TkError status, void* app_data);
