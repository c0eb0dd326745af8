// The toolkit's own text and array forms on the wire.
//
// Wide texts travel as an int32 count of UTF-16 units (terminator included) followed by
// the units as little-endian bytes, padded to 4; narrow texts as counted byte runs; the
// toolkit's growable arrays (xar) with an int32 count that is -1 for a missing array.
// Every count that arrives from the peer is bounded before anything is allocated, and
// every decoded text ends with a terminator inside its field or allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rpc/xdr.h>

// Texts whose form carries no maximum of its own are bounded by these caps.
constexpr uint32_t kXdrTextCapBytes = 65536;   // narrow texts, without the terminator
constexpr uint32_t kXdrWideTextCapUnits = 32768;  // wide texts (64 KiB), terminator included
// Longest path in units that the path forms use.
int32_t peer_path_max();  // 260

bool_t xdr_bounded_string(XDR* xdrs, char** text, uint32_t maximum);
bool_t xdr_unbounded_string(XDR* xdrs, char** text);  // bounded by kXdrTextCapBytes
bool_t xdr_fixed_char_buffer(XDR* xdrs, char* buffer, uint32_t capacity_bytes);
bool_t xdr_char_str(XDR* xdrs, char** text);
bool_t xdr_wchar_str_new(XDR* xdrs, char16_t* buffer, uint32_t capacity_units);
bool_t xdr_wchar_fixed(XDR* xdrs, char16_t* buffer, uint32_t n);
bool_t xdr_param_line(XDR* xdrs, char16_t* line);
bool_t xdr_wide_string_alloc(XDR* xdrs, char16_t** text);
// mode 1: text is a char16_t** to an allocated text; modes -1 and 0: text is an inline
// char16_t buffer (mode -1 cuts it to 259 units while encoding).
bool_t xdr_path_limited_wide(XDR* xdrs, void* text, int32_t mode);
using xdr_element_routine = bool_t (*)(XDR* xdrs, void* element);
// Counted array allocated on decode: uint32 count (at most kXarMaxElements), then the elements.
bool_t xdr_array_ost(XDR* xdrs, void** array, uint32_t* count, size_t element_size, xdr_element_routine element);
// Toolkit array (xar): int32 count, -1 for no array, then the elements. A count argument
// below 0 sends the array's own count; above the array's own count the encoding fails.
bool_t xdr_ost_array(XDR* xdrs, void** xar, size_t element_size, xdr_element_routine element, int32_t count);

// The general toolkit-array coder behind xdr_ost_array. Only the plain mode (pointer mode,
// contiguous and nested flags all 0, one item per element) is supported; the other modes
// fail. ask_version non-zero asks the foreign program's version, which decides whether a
// received count of 0 gives an empty array (version above 302009450) or none.
using xdr_count_routine = bool_t (*)(XDR* xdrs, int32_t* count);
bool_t xdr_xar(XDR* xdrs, void** xar, int32_t items, size_t element_size, xdr_count_routine count_routine,
               xdr_element_routine element, int32_t count, int32_t ask_version, int32_t pointer_mode,
               int32_t contiguous, int32_t nested);

// Upcalls into the connection layer, which knows the foreign program (this program, as
// the host sees it): its version, which xdr_xar asks with ask_version to decide how a
// received count of 0 is read, and its transcode mode, which no coder asks. The
// initialise handler binds both when the host's initialise call arrives (on the main
// thread). Binding keeps an existing binding unless force is non-zero. The bindings live
// in the layer's record (xdr_state.h); reset_xdr_state removes both.
using frnpgm_transcode_function = int32_t (*)();
using frnpgm_version_function = int32_t (*)(XDR* xdrs, void* object);
void bind_get_cur_frnpgm_transcode(frnpgm_transcode_function function, int32_t force);
int32_t get_cur_frnpgm_transcode();  // 0 when nothing is bound
void bind_get_cur_frnpgm_version(frnpgm_version_function function, int32_t force);
int32_t get_cur_frnpgm_version(XDR* xdrs, void* object);  // 0 when nothing is bound
