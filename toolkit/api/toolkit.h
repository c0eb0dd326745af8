// Toolkit entry points the worker calls. Each one is carried to the host session
// as a procedure-numbered call, except the local operations at the end. The connection
// itself (TkHostConnect) is made by the connection road, connect/host_connect.h.
#pragma once

#include "toolkit/vocabulary/tk_types.h"

// Host calls.
TkError TkHostConnectIdGet(char* id /* connect_id, 256 bytes */);
TkError TkMdlMdlnameGet(model_handle model, char16_t* name /* wide_model_name */);
TkError TkMdlDirectoryPathGet(model_handle model, char16_t* path /* wide_path */);
TkError TkMdlFiletypeLoad(const char16_t* path, model_file_type type, int32_t flag, model_handle* model);
TkError TkIntf3DFileWriteWithDefaultProfile(model_handle model, intf3d_export_type type, const char16_t* path);
TkError TkParameterScaledvalueGet(const parameter_ref* param, TkParamvalue* value);
TkError TkParameterScaledvalueSet(const parameter_ref* param, const TkParamvalue* value, const unit_item* unit);
TkError TkMdlTypeGet(model_handle model, model_type_code* type);
TkError TkSessionMdlList(model_type_code type, model_handle** list /* xar */, int32_t* count);
TkError TkMdlToModelitem(model_handle model, model_item* item);
TkError TkWindowCurrentGet(int32_t* window_id);
TkError TkWindowCurrentSet(int32_t window_id);
TkError TkMdlSave(model_handle model);
TkError TkParameterInit(const model_item* owner, const char16_t* name, parameter_ref* param);
TkError TkParameterVisit(const model_item* owner, TkParameterFilter filter, TkParameterAction action,
                         void* app_data);
TkError TkSolidRegenerate(model_handle model, int32_t flags);
TkError TkMdlDisplay(model_handle model);
TkError TkMdlCurrentGet(model_handle* model);

// Local operations: no host call.
TkError paramvalue_set(TkParamvalue* value, const void* data, paramvalue_type kind);
bool paramvalue_type_check(paramvalue_type kind);
// Takes a pointer to the array pointer (for example &list after TkSessionMdlList); clears it.
TkError tk_array_free(void* array_ptr);
TkError host_release_numeric_get(int32_t* release);
// Forgets the kept release number so the next host_release_numeric_get reads the version
// text again. Only tests use it: the number is kept for the process otherwise.
void host_release_numeric_forget();
