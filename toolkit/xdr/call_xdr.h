// Coding of whole calls: the heads of requests, replies, reversed calls and answers,
// the dispatchers that pick a procedure's routine by number, and the common failure exit.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

#include "toolkit/vocabulary/rpc_records.h"

// A record routine: (stream, record pointer) -> 1 success, 0 failure; encode, decode and free.
using xdr_record_routine = bool_t (*)(XDR* xdrs, void* record);

// Heads. The record argument is a pointer to the record pointer (decode allocates when null).
bool_t xdr_server_to_client_in16(XDR* xdrs, rpc_call_record** call);     // request  (encode)
// Reply decoding refuses a reply whose flag is non-zero (it carries no result) and, when
// the record's procedure field holds a procedure number before decoding (the caller stores
// the called procedure there), a reply for any other procedure. A result buffer the caller
// supplies must start zero-filled; a reply refused part-way leaves nothing allocated in it.
bool_t xdr_server_to_client_out16(XDR* xdrs, rpc_reply_record** reply);  // reply    (decode)
bool_t xdr_client_to_server_in16(XDR* xdrs, rpc_call_record** call);     // reversed call (decode)
bool_t xdr_client_to_server_out16(XDR* xdrs, rpc_reply_record** reply);  // answer   (encode)

// Getters registered in the comm app interface table (sub id ignored). The routines they
// return take (XDR*, pointer to the record pointer) cast to void*.
xdr_record_routine xdr_server_to_client_in16top(int32_t sub_id);
xdr_record_routine xdr_server_to_client_out16top(int32_t sub_id);
xdr_record_routine xdr_client_to_server_in16top(int32_t sub_id);
xdr_record_routine xdr_client_to_server_out16top(int32_t sub_id);

// Dispatchers: (stream, data pointer, bare procedure number).
bool_t xdr_call_args(XDR* xdrs, void* data, int32_t procedure);
bool_t xdr_call_result(XDR* xdrs, void* data, int32_t procedure);
bool_t xdr_revcall_args(XDR* xdrs, void* data, int32_t procedure);
bool_t xdr_revcall_result(XDR* xdrs, void* data, int32_t procedure);

// Reports "Got a bad xdr call." and returns 0.
bool_t xdr_tkdev_fail();

// Codes nothing and succeeds.
bool_t xdr_noop(XDR* xdrs, void* record);
