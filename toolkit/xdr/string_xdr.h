// The toolkit's own text and array forms on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rpc/xdr.h>

bool_t xdr_bounded_string(XDR* xdrs, char** text, uint32_t maximum);
bool_t xdr_unbounded_string(XDR* xdrs, char** text);  // bounded by a generous internal cap
bool_t xdr_fixed_char_buffer(XDR* xdrs, char* buffer, uint32_t capacity_bytes);
bool_t xdr_char_str(XDR* xdrs, char** text);
bool_t xdr_wchar_str_new(XDR* xdrs, char16_t* buffer, uint32_t capacity_units);
bool_t xdr_wchar_fixed(XDR* xdrs, char16_t* buffer, uint32_t n);
bool_t xdr_param_line(XDR* xdrs, char16_t* line);
bool_t xdr_wide_string_alloc(XDR* xdrs, char16_t** text);
bool_t xdr_path_limited_wide(XDR* xdrs, void* text, int32_t mode);
using xdr_element_routine = bool_t (*)(XDR* xdrs, void* element);
bool_t xdr_array_ost(XDR* xdrs, void** array, uint32_t* count, size_t element_size, xdr_element_routine element);
// Toolkit array (xar): int32 count, -1 for no array, then the elements.
bool_t xdr_ost_array(XDR* xdrs, void** xar, size_t element_size, xdr_element_routine element, int32_t count);
