// Coding of the toolkit's value types. Each routine serves encode, decode and free,
// returns 1 on success and ends through xdr_tkdev_fail when a step fails.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/xdr/call_xdr.h"

// A model handle: 8 bytes of its memory image, or a 32-bit key while the host is a
// 32-bit process (word-size mode 1).
bool_t xdr_handle64(XDR* xdrs, model_handle* handle);
// An 8-byte slot holding a 32-bit value: 8 bytes as in memory, or the low 32 bits in
// word-size mode 1 (zero-extended on decode).
bool_t xdr_int_in_long(XDR* xdrs, uint64_t* slot);
// A presence-marked record pointer: the pointer coded as a handle (only zero or non-zero
// counts), then, when non-zero, the target record. On decode a non-zero pointer is set
// to room (the space the holding record keeps right after the pointer) and the target is
// decoded into it; a zero one becomes null.
bool_t xdr_presence_pointer(XDR* xdrs, void** pointer, void* room, xdr_record_routine target);

bool_t xdr_wide_name(XDR* xdrs, char16_t* name);  // fixed wide buffer of 32 units
bool_t xdr_model_item(XDR* xdrs, model_item* item);
bool_t xdr_TkParamowner(XDR* xdrs, TkParamowner* owner);
bool_t xdr_parameter_ref(XDR* xdrs, parameter_ref* param);
bool_t xdr_TkParamvalue(XDR* xdrs, TkParamvalue* value);
bool_t xdr_unit_item(XDR* xdrs, unit_item* unit);
