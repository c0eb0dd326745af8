// The comm app interface table: per interface number (app id) and interface version
// (sub id), the routines the session transport needs — a getter of the request XDR, a
// getter of the reply XDR and a generator of the service function that serves a call
// the host makes. The rows live in this layer's record and are the session layer's
// payload-coder table (toolkit/session/payload_coders.h), which the session layer reads
// once the wiring has handed it the table. This layer only fills the rows; what a row
// holds is read through the session layer's lookups (get_xdr_gen_fcn_req,
// get_xdr_gen_fcn_reply, service_fcn_generator). Also the reverse-call service
// functions that run the application's handlers, and the XDR of the connect request.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

#include "toolkit/session/payload_coders.h"
#include "toolkit/session/service_types.h"
#include "toolkit/xdr/call_xdr.h"

constexpr int32_t kCommAppInterfaceCount = kPayloadInterfaceCount;

// The release closure, service function, service generator and XDR getter shapes are
// the session layer's (it calls them): service_release, service_function,
// service_fcn_gen, xdr_routine_getter.

// A row: in use, app id (interface number), sub id (interface version) and the routines.
using comm_app_interface_entry = payload_coder_entry;

// Index 0..11 of the first entry in use with both ids, or -1.
int32_t find_comm_app_interface(int32_t app_id, int32_t sub_id);
// Takes the first free entry for the ids and clears its routines; -1 when the table is full.
int32_t add_comm_app_interface(int32_t app_id, int32_t sub_id);
// 1 when stored; 0 when the table is full or that routine of the entry is already set
// (nothing is overwritten).
int32_t register_xdr_gen_fcn_req(int32_t app_id, int32_t sub_id, xdr_routine_getter getter);
int32_t register_xdr_gen_fcn_reply(int32_t app_id, int32_t sub_id, xdr_routine_getter getter);
int32_t register_svc_gen_fcn(int32_t app_id, int32_t sub_id, service_fcn_gen generator);
// The three registrations with sub id 0; refusals are logged and the others still run.
void initialize_comm_app_interface(int32_t app_id, xdr_routine_getter request_getter,
                                   xdr_routine_getter reply_getter, service_fcn_gen generator);
// Empties the table.
void reset_comm_app_interfaces();

// Reverse-call service generators of RPC table entries 10, 11 and 12 (app ids alike):
// none for a function number that is negative, not below the entry's reverse-call count,
// or whose entry has no handler; else the entry's service function, which serves that number.
service_function reverse_call_service_gen_10(int32_t function_number);
service_function reverse_call_service_gen_11(int32_t function_number);
service_function reverse_call_service_gen_12(int32_t function_number);

// The out release of a reverse-call service function: frees the decoded request record
// (running its XDR in free mode), the node and the release record. The reply data,
// which handlers keep in their own storage, is not touched.
void free_callback_service_args(service_release* release, void* data);

// Argument of the connect call: mode, then the text path (present on the wire only for
// modes -2 and -3, at most 260 characters).
constexpr uint32_t kConnectTextPathMax = 260;
struct connect_request {
  int32_t mode;
  char* text_path;
};
// Record slot: decode allocates the record (malloc) when *slot is null; free releases
// the text and the record and clears the slot.
bool_t xdr_connect_request(XDR* xdrs, connect_request** slot);
