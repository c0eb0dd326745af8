// Record routines of the hand-shake procedures and of the host's system calls.
#include <cstdlib>

#include "platform/kit.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/proc_xdr.h"
#include "toolkit/xdr/string_xdr.h"

namespace {

// Codes the four texts in wire order and stops at the first that fails. The first two go through
// the plain allocating routine, the last two through the path routine. The result of procedure 357
// and the arguments of reversed call 74 both use it, so a change here moves the bytes of both.
bool_t code_wide_alloc_texts(XDR* xdrs, char16_t** first, char16_t** second, char16_t** third, char16_t** fourth) {
  return xdr_wide_string_alloc(xdrs, first) && xdr_wide_string_alloc(xdrs, second) &&
         xdr_path_limited_wide(xdrs, third, 1) && xdr_path_limited_wide(xdrs, fourth, 1);
}

// Gives xdr_char_str the element signature that xdr_array_ost calls: the element is the address of
// one char* slot in the array, hence the cast to char**.
bool_t code_narrow_text_element(XDR* xdrs, void* element) { return xdr_char_str(xdrs, static_cast<char**>(element)); }

// int32 argc, then (when argc is not 0) a uint32 count of at most `maximum` texts, each
// coded by `text`. The two counts must agree.
bool_t code_counted_texts(XDR* xdrs, int32_t* argc, char*** argv, uint32_t maximum,
                          bool_t (*text)(XDR* xdrs, char** value)) {
  if (!xdr_int(xdrs, argc)) return FALSE;
  // A missing array ends a free whatever argc says, so a record whose decoding stopped before the
  // allocation can still be freed.
  if (xdrs->x_op == XDR_FREE && *argv == nullptr) return TRUE;
  if (*argc < 0) return FALSE;
  if (*argc == 0) return TRUE;
  // Encoding sends argc a second time as the count. Decoding overwrites this seed with the count
  // on the wire, so an argc of 3 followed by a count of 2 fails the comparison below.
  uint32_t count = static_cast<uint32_t>(*argc);
  if (!xdr_u_int(xdrs, &count)) return FALSE;
  // Tested before the allocation, so a count on the wire cannot ask for more than maximum
  // pointers.
  if (count != static_cast<uint32_t>(*argc) || count > maximum) return FALSE;
  if (*argv == nullptr) {
    if (xdrs->x_op == XDR_ENCODE) return FALSE;
    if (xdrs->x_op == XDR_FREE) return TRUE;
    *argv = static_cast<char**>(getmem(count * sizeof(char*)));
    if (*argv == nullptr) return FALSE;
  } else if (xdrs->x_op == XDR_DECODE) {
    return FALSE;  // never decode into an array of unknown size
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!text(xdrs, &(*argv)[i])) return FALSE;
  }
  // The pointer array goes last because the loop above reaches each text through it.
  if (xdrs->x_op == XDR_FREE) getmem_free_and_clear(reinterpret_cast<void**>(argv));
  return TRUE;
}

// Fits xdr_bounded_string to the two-argument form code_counted_texts calls, with kXdrTextCapBytes
// as the limit of each text.
bool_t free_safe_unbounded(XDR* xdrs, char** text) { return xdr_bounded_string(xdrs, text, kXdrTextCapBytes); }

}  // namespace

bool_t xdr_int32_record(XDR* xdrs, void* record) {
  return fail_unless(record != nullptr && xdr_int(xdrs, record_as<int32_t>(record)));
}

// Reads the record as two adjacent int32 values, so the second member must sit at offset 4; the
// procedure tables assert this for the results that use it.
bool_t xdr_int32_pair_record(XDR* xdrs, void* record) {
  int32_t* pair = record_as<int32_t>(record);
  return fail_unless(pair != nullptr && xdr_int(xdrs, &pair[0]) && xdr_int(xdrs, &pair[1]));
}

// The status travels last here although it is the first member of the record.
bool_t xdr_tkdev_pass_tkdevdat_info_result(XDR* xdrs, void* record) {
  auto* r = record_as<tkdev_pass_tkdevdat_info_result>(record);
  return fail_unless(r != nullptr &&
                     code_wide_alloc_texts(xdrs, &r->module_path, &r->second_path, &r->text_path,
                                           &r->load_point_path) &&
                     xdr_int(xdrs, &r->values[0]) && xdr_int(xdrs, &r->values[1]) && xdr_int(xdrs, &r->status));
}

bool_t xdr_get_prod_port_info_result(XDR* xdrs, void* record) {
  auto* r = record_as<get_prod_port_info_result>(record);
  return fail_unless(r != nullptr && xdr_unbounded_string(xdrs, &r->text) && xdr_int(xdrs, &r->port));
}

bool_t xdr_TkHostDisplaytext_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkHostDisplaytext_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_char_str(xdrs, &r->text));
}

bool_t xdr_TkAccuracyStore_args(XDR* xdrs, void* record) {
  auto* r = record_as<TkAccuracyStore_args>(record);
  return fail_unless(r != nullptr && xdr_wchar_str_new(xdrs, r->path, kWidePathUnits));
}

bool_t xdr_TkAppUnicodeencoding_Set_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkAppUnicodeencoding_Set_result>(record);
  if (r == nullptr || !xdr_int(xdrs, &r->status) || !xdr_int(xdrs, &r->host_encoding) || !xdr_int(xdrs, &r->argc))
    return xdr_tkdev_fail();
  // A negative argc is refused except in free mode, where the next line turns it into a count of
  // 0.
  if (r->argc < 0 && xdrs->x_op != XDR_FREE) return xdr_tkdev_fail();
  uint32_t count = r->argc > 0 ? static_cast<uint32_t>(r->argc) : 0;
  bool_t ok =
      xdr_array_ost(xdrs, reinterpret_cast<void**>(&r->argv), &count, sizeof(char*), &code_narrow_text_element);
  // The result's own count must match the array that arrived; either way argc then
  // describes the array as allocated, so freeing never walks past it.
  if (xdrs->x_op == XDR_DECODE && count != static_cast<uint32_t>(r->argc)) {
    // With an argc of 3 and an array of 2 on the wire, argc becomes 2 and the decoding still
    // fails.
    r->argc = static_cast<int32_t>(count);
    ok = FALSE;
  }
  return fail_unless(ok);
}

// The record is taken as the address of a single char16_t pointer, which fits argument records
// whose only member is that text.
bool_t xdr_wide_text_args(XDR* xdrs, void* record) {
  return fail_unless(record != nullptr && xdr_wide_string_alloc(xdrs, record_as<char16_t*>(record)));
}

bool_t xdr_TkConfigoptionGet_result(XDR* xdrs, void* record) {
  auto* r = record_as<TkConfigoptionGet_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) && xdr_wchar_str_new(xdrs, r->value, kWidePathUnits));
}

bool_t xdr_user_initialize_args(XDR* xdrs, void* record) {
  auto* r = record_as<user_initialize_args>(record);
  return fail_unless(r != nullptr &&
                     code_counted_texts(xdrs, &r->argc, &r->argv, kUserInitializeMaxArgs, &free_safe_unbounded) &&
                     xdr_bounded_string(xdrs, &r->version_text, kHostVersionTextMax) &&
                     xdr_bounded_string(xdrs, &r->build_text, kHostVersionTextMax) && xdr_int(xdrs, &r->reserved));
}

bool_t xdr_user_initialize_result(XDR* xdrs, void* record) {
  auto* r = record_as<user_initialize_result>(record);
  return fail_unless(r != nullptr && xdr_int(xdrs, &r->status) &&
                     xdr_wchar_fixed(xdrs, r->message, kUserInitializeMessageUnits));
}

bool_t xdr_tkdev_send_tkdevdat_info_args(XDR* xdrs, void* record) {
  auto* r = record_as<tkdev_send_tkdevdat_info_args>(record);
  return fail_unless(r != nullptr &&
                     code_wide_alloc_texts(xdrs, &r->first_path, &r->second_path, &r->text_path,
                                           &r->load_point_path) &&
                     xdr_int(xdrs, &r->values[0]) && xdr_int(xdrs, &r->values[1]));
}
