/*
 * Codes handles, presence-marked records, owners, parameters and values, with one routine per type
 * for all three XDR operations, so that encoder and decoder share one field order. Pointer-sized
 * values pass through code_pointer_bits, which picks the 8-byte or the 32-bit form from the
 * word-size mode. That mode must be settled before coding and match the peer's form, or every
 * later field is read from the wrong offset. Larger types are built from the smaller routines, and
 * the unions send a kind first that selects the member.
 */
#include "toolkit/xdr/value_xdr.h"

#include <cstring>

#include "platform/kit_diag.h"
#include "platform/run_mode.h"
#include "toolkit/xdr/handle_keys.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/word_size.h"

namespace {

// Both callers deal with XDR_FREE before coming here. On decode, *value is written only after
// every step has succeeded.
bool_t code_pointer_bits(XDR* xdrs, uint64_t* value) {
  if (!wordsize_mode_is_32bit()) {
    // The value's memory image, byte for byte (little-endian here), not an XDR hyper.
    unsigned char bytes[8];
    if (xdrs->x_op == XDR_ENCODE) {
      // The lowest byte goes first: 0x0102 travels as 02 01 followed by six zero bytes.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(*value >> (8 * i));
    }
    if (!xdr_opaque(xdrs, reinterpret_cast<char*>(bytes), sizeof bytes)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
      *value = v;
    }
    return TRUE;
  }
  uint32_t key = 0;
  // A 64-bit value doesn't fit the 32-bit form, so a key stands in for it; when no key can be
  // made, the coding fails before anything is sent.
  if (xdrs->x_op == XDR_ENCODE && !Xdr_Encode64for32(*value, &key)) return FALSE;
  if (!xdr_u_int(xdrs, &key)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    uint64_t v = 0;
    if (!Xdr_Decode32for64(key, &v)) return FALSE;
    *value = v;
  }
  return TRUE;
}

bool_t code_handle(XDR* xdrs, model_handle* handle) {
  uint64_t value = reinterpret_cast<uintptr_t>(*handle);
  if (!code_pointer_bits(xdrs, &value)) return FALSE;
  // The handle is replaced only after a successful decode, so a failure leaves the old one in
  // place.
  if (xdrs->x_op == XDR_DECODE) *handle = reinterpret_cast<model_handle>(static_cast<uintptr_t>(value));
  return TRUE;
}

}  // namespace

bool_t xdr_handle64(XDR* xdrs, model_handle* handle) {
  if (handle == nullptr) return xdr_tkdev_fail();
  if (xdrs->x_op == XDR_FREE) return TRUE;
  return code_handle(xdrs, handle) ? TRUE : xdr_tkdev_fail();
}

// The slot holds a plain number, so the 32-bit form needs no key translation, unlike xdr_handle64.
bool_t xdr_int_in_long(XDR* xdrs, uint64_t* slot) {
  if (slot == nullptr) return xdr_tkdev_fail();
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!wordsize_mode_is_32bit()) {
    unsigned char bytes[8];
    std::memcpy(bytes, slot, sizeof bytes);
    if (!xdr_opaque(xdrs, reinterpret_cast<char*>(bytes), sizeof bytes)) return xdr_tkdev_fail();
    if (xdrs->x_op == XDR_DECODE) std::memcpy(slot, bytes, sizeof bytes);
    return TRUE;
  }
  // The upper half is dropped: 0x0000000500000007 is sent as 7. A received 0xFFFFFFFF fills the
  // slot as 0x00000000FFFFFFFF, not as a 64-bit -1.
  uint32_t low = static_cast<uint32_t>(*slot);
  if (!xdr_u_int(xdrs, &low)) return xdr_tkdev_fail();
  if (xdrs->x_op == XDR_DECODE) *slot = low;
  return TRUE;
}

bool_t xdr_presence_pointer(XDR* xdrs, void** pointer, void* room, xdr_record_routine target) {
  if (pointer == nullptr || room == nullptr || target == nullptr) return xdr_tkdev_fail();
  // Freeing reads no marker; it only lets the target release what it holds. The target's space is
  // room inside the record, so it isn't released here.
  if (xdrs->x_op == XDR_FREE) return *pointer != nullptr ? target(xdrs, *pointer) : TRUE;
  uint64_t marker = reinterpret_cast<uintptr_t>(*pointer);
  if (!code_pointer_bits(xdrs, &marker)) return xdr_tkdev_fail();
  // The received marker is an address from the other process and is never used as a pointer, only
  // tested for zero.
  if (xdrs->x_op == XDR_DECODE) *pointer = marker != 0 ? room : nullptr;
  if (*pointer == nullptr) return TRUE;
  return target(xdrs, *pointer) ? TRUE : xdr_tkdev_fail();
}

bool_t xdr_wide_name(XDR* xdrs, char16_t* name) {
  return xdr_wchar_fixed(xdrs, name, kWideNameUnits) ? TRUE : xdr_tkdev_fail();
}

bool_t xdr_model_item(XDR* xdrs, model_item* item) {
  if (item == nullptr) return xdr_tkdev_fail();
  if (!xdr_int(xdrs, &item->type) || !xdr_int(xdrs, &item->id) || !xdr_handle64(xdrs, &item->owner))
    return xdr_tkdev_fail();
  return TRUE;
}

bool_t xdr_TkParamowner(XDR* xdrs, TkParamowner* owner) {
  // The kind is coded before the switch, so on decode the switch already works with the received
  // value.
  if (owner == nullptr || !xdr_int(xdrs, &owner->kind)) return xdr_tkdev_fail();
  switch (owner->kind) {
    case 0:
      return xdr_handle64(xdrs, &owner->who.model);
    case 1:
      return xdr_model_item(xdrs, &owner->who.item);
    default:
      // An unknown kind still counts as success, with nothing coded after it; the message appears
      // only in a non-zero run mode.
      if (get_run_mode() != 0 && xdrs->x_op != XDR_FREE)
        stdout_printf("Unknown type %d in xdr_TkParamowner\n", owner->kind);
      return TRUE;
  }
}

bool_t xdr_parameter_ref(XDR* xdrs, parameter_ref* param) {
  if (param == nullptr || !xdr_int(xdrs, &param->type) || !xdr_wide_name(xdrs, param->name) ||
      !xdr_TkParamowner(xdrs, &param->owner))
    return xdr_tkdev_fail();
  return TRUE;
}

bool_t xdr_TkParamvalue(XDR* xdrs, TkParamvalue* value) {
  if (value == nullptr || !xdr_int(xdrs, &value->kind)) return xdr_tkdev_fail();
  bool_t ok = TRUE;
  switch (value->kind) {
    case TK_PARAMVALUE_DOUBLE:
      ok = xdr_double(xdrs, &value->value.d_val);
      break;
    case TK_PARAMVALUE_STRING:
      ok = xdr_param_line(xdrs, value->value.line);
      break;
    case TK_PARAMVALUE_INTEGER:
    // Both kinds share the i_val member and look the same on the wire apart from the kind.
    case TK_PARAMVALUE_NOTE_ID:
      ok = xdr_int(xdrs, &value->value.i_val);
      break;
    case TK_PARAMVALUE_BOOLEAN:
      ok = xdr_short(xdrs, &value->value.l_val);
      break;
    default:
      // ok stays TRUE here, so an unknown kind succeeds with no value following it.
      if (xdrs->x_op != XDR_FREE) stdout_printf("xdr_TkParamvalue: Unknown entity type %d\n", value->kind);
      break;
  }
  return ok ? TRUE : xdr_tkdev_fail();
}

bool_t xdr_unit_item(XDR* xdrs, unit_item* unit) {
  if (unit == nullptr || !xdr_handle64(xdrs, &unit->owner) || !xdr_wchar_str_new(xdrs, unit->name, kWideNameUnits))
    return xdr_tkdev_fail();
  return TRUE;
}
