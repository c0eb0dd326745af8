// Record routines of the procedures this program calls or answers, as the procedure
// tables hold them: (stream, record) for encode, decode and free; 1 on success, and a
// failed step ends through xdr_tkdev_fail.
#pragma once

#include <rpc/xdr.h>

#include "toolkit/xdr/call_xdr.h"

// For the record routines: the record behind a routine's void pointer, and the common
// failure exit for a step that failed.
template <typename Record>
Record* record_as(void* record) {
  return static_cast<Record*>(record);
}
inline bool_t fail_unless(bool ok) { return ok ? TRUE : xdr_tkdev_fail(); }

// Shared shapes.
bool_t xdr_int32_record(XDR* xdrs, void* record);       // one int32
bool_t xdr_int32_pair_record(XDR* xdrs, void* record);  // two int32, in memory order

// Hand-shake procedures (application to host).
bool_t xdr_tkdev_pass_tkdevdat_info_result(XDR* xdrs, void* record);
bool_t xdr_get_prod_port_info_result(XDR* xdrs, void* record);
bool_t xdr_TkHostDisplaytext_result(XDR* xdrs, void* record);
bool_t xdr_TkAccuracyStore_args(XDR* xdrs, void* record);
bool_t xdr_TkAppUnicodeencoding_Set_result(XDR* xdrs, void* record);
bool_t xdr_wide_text_args(XDR* xdrs, void* record);  // one allocated wide text (7019, 7574)
bool_t xdr_TkConfigoptionGet_result(XDR* xdrs, void* record);

// System calls from the host.
bool_t xdr_user_initialize_args(XDR* xdrs, void* record);
bool_t xdr_user_initialize_result(XDR* xdrs, void* record);
bool_t xdr_tkdev_send_tkdevdat_info_args(XDR* xdrs, void* record);

// The worker's calls.
bool_t xdr_handle_args(XDR* xdrs, void* record);           // one model handle (593, 1046, 1241, 1331, 7140, 7166)
bool_t xdr_handle_status_result(XDR* xdrs, void* record);  // handle; status (598)
bool_t xdr_handle_int_args(XDR* xdrs, void* record);       // handle; int32 (613)
bool_t xdr_status_handle_result(XDR* xdrs, void* record);  // status; handle (7194)
bool_t xdr_TkParameterInit_args(XDR* xdrs, void* record);
bool_t xdr_TkParameterInit_result(XDR* xdrs, void* record);
bool_t xdr_TkParameterVisit_args(XDR* xdrs, void* record);
bool_t xdr_TkMdlTypeGet_result(XDR* xdrs, void* record);
bool_t xdr_TkSessionMdlList_result(XDR* xdrs, void* record);
bool_t xdr_TkMdlToModelitem_result(XDR* xdrs, void* record);
bool_t xdr_TkParameterScaledvalueGet_args(XDR* xdrs, void* record);
bool_t xdr_TkParameterScaledvalueGet_result(XDR* xdrs, void* record);
bool_t xdr_TkParameterScaledvalueSet_args(XDR* xdrs, void* record);
bool_t xdr_TkHostConnectIdGet_result(XDR* xdrs, void* record);
bool_t xdr_TkMdlMdlnameGet_result(XDR* xdrs, void* record);
bool_t xdr_TkMdlDirectoryPathGet_result(XDR* xdrs, void* record);
bool_t xdr_TkMdlFiletypeLoad_args(XDR* xdrs, void* record);
bool_t xdr_TkIntf3DFileWriteWithDefaultProfile_args(XDR* xdrs, void* record);

// Reversed parameter-visit callbacks.
bool_t xdr_call_TkParameterFilter_func_args(XDR* xdrs, void* record);
bool_t xdr_call_TkParameterAction_func_args(XDR* xdrs, void* record);
