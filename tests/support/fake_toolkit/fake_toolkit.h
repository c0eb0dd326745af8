// A scriptable stand-in for the toolkit entry points, linked into worker tests in place
// of the toolkit call layer. A test fills script() with the host session it wants, runs
// worker code, and reads what the worker asked for from calls().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "toolkit/vocabulary/tk_types.h"

namespace fake_tk {

struct Param {
  std::u16string name;
  int32_t type = 0;
  TkParamvalue value{};
  TkError getStatus = TK_NO_ERROR;
  TkError setStatus = TK_NO_ERROR;
};

struct Model {
  std::u16string name;
  std::u16string directory;
  model_type_code type = TK_MDL_PART;
  TkError nameStatus = TK_NO_ERROR;
  TkError directoryStatus = TK_NO_ERROR;
  TkError typeStatus = TK_NO_ERROR;
  TkError itemStatus = TK_NO_ERROR;
  TkError saveStatus = TK_NO_ERROR;
  TkError regenerateStatus = TK_NO_ERROR;
  std::vector<Param> params;
  // Status TkParameterVisit returns after visiting every parameter; nullopt gives
  // TK_E_NOT_FOUND for a model without parameters and 0 otherwise, as a host does.
  std::optional<TkError> visitStatus;
  bool visitNullEntry = false;  // the host hands the action one null parameter first
};

// One answer of TkSessionMdlList.
struct ModelList {
  TkError status = TK_NO_ERROR;
  std::vector<uintptr_t> models;        // handles in the host's order
  bool nullArray = false;               // answer without an array
  std::optional<int32_t> reportedCount; // a count that differs from the array's length
  bool arrayWithFailure = false;        // a failing status still comes with the array
};

struct Script {
  TkError connectStatus = TK_NO_ERROR;
  std::string connectId = "fake-session";
  TkError connectIdStatus = TK_NO_ERROR;

  std::map<uintptr_t, Model> models;  // handle value -> model
  TkError currentStatus = TK_NO_ERROR;
  uintptr_t current = 0;              // 0: the host reports no current model
  ModelList parts;                    // list type 2
  ModelList assemblies;               // list type 1

  // TkMdlFiletypeLoad: path -> handle; a path not listed fails with loadStatus.
  std::map<std::u16string, uintptr_t> loadable;
  TkError loadStatus = TK_E_NOT_FOUND;

  TkError windowStatus = TK_NO_ERROR;
  int32_t windowId = 0;

  TkError exportStatus = TK_NO_ERROR;
  // Runs when the export succeeds (for example to write the file the host would write).
  std::function<void(const std::u16string& path, intf3d_export_type type)> onExport;

  // A status paramvalue_set answers instead of filling the record.
  TkError paramvalueSetStatus = TK_NO_ERROR;

  TkError releaseStatus = TK_NO_ERROR;
  int32_t release = 0;

  // Entry point name -> a std::runtime_error message it throws.
  std::map<std::string, std::string> throwStd;
  // Entry point names that throw something outside std::exception.
  std::set<std::string> throwOther;
  // Entry point name -> text printed with C stdio (as toolkit diagnostics are) on each call.
  std::map<std::string, std::string> printf;
};

struct Calls {
  std::vector<std::string> names;          // every entry point called, in order
  std::vector<int32_t> windowSets;         // ids given to TkWindowCurrentSet
  std::vector<std::u16string> loadPaths;
  std::vector<std::u16string> exportPaths;
  std::vector<intf3d_export_type> exportTypes;
  std::vector<TkParamvalue> setValues;     // records given to TkParameterScaledvalueSet
  std::vector<std::u16string> initNames;   // names given to TkParameterInit (as the host cuts them)
  int overlongTexts = 0;                   // paramvalue_set texts the record's line cannot hold
  int nestedValueReads = 0;                // value reads made while a visit was in progress
  int arraysHandedOut = 0;
  int arraysFreed = 0;
  int badFrees = 0;                        // tk_array_free of an array this fake never gave out

  int count(const std::string& name) const;
  // Names of the calls made to the host (local operations left out).
  std::vector<std::string> hostCalls() const;
};

Script& script();
Calls& calls();
// Fresh script and records; frees every array still handed out.
void reset();

inline model_handle handle(uintptr_t value) { return reinterpret_cast<model_handle>(value); }
inline uintptr_t value(model_handle h) { return reinterpret_cast<uintptr_t>(h); }

TkParamvalue doubleValue(double d);
TkParamvalue stringValue(const std::u16string& text);
TkParamvalue integerValue(int32_t i);
TkParamvalue booleanValue(int16_t b);
TkParamvalue kindOnly(paramvalue_type kind);

}  // namespace fake_tk
