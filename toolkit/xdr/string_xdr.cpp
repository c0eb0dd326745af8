#include "toolkit/xdr/string_xdr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "platform/process_info.h"
#include "platform/wide_text.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/xdr_state.h"

namespace {

constexpr int32_t kPeerPathMax = 260;
// Peers whose version lies above this send an existing empty array with count 0.
constexpr int32_t kEmptyArrayVersion = 302009450;
constexpr int32_t kParamLineCapacity = 84;

// Asked of the system once per thread (again in a forked child, whose process id differs).
bool on_main_thread() {
  thread_local int32_t checked_in = 0;
  thread_local bool main_thread = false;
  const int32_t pid = current_process_id();
  if (checked_in != pid) {
    main_thread = static_cast<int32_t>(gettid()) == pid;
    checked_in = pid;
  }
  return main_thread;
}

void check_main_thread(int line) {
  if (on_main_thread()) return;
  char text[96];
  std::snprintf(text, sizeof text, "Line %d: Assertion %s failed.", line, "thrThread_IsMainThread()");
  report_serious_error("bind_get_cur_frnpgm", text);
}

// Codes count UTF-16 units as 2 * count bytes, low byte first, padded to 4.
bool_t code_wide_units(XDR* xdrs, char16_t* units, uint32_t count) {
  std::vector<unsigned char> bytes(static_cast<size_t>(count) * 2);
  if (xdrs->x_op == XDR_ENCODE) {
    for (uint32_t i = 0; i < count; ++i) {
      bytes[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
  }
  if (!xdr_opaque(xdrs, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()))) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    for (uint32_t i = 0; i < count; ++i)
      units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return TRUE;
}

// Units before the terminator when one lies within max_units, else -1.
int64_t terminated_length(const char16_t* text, size_t max_units) {
  size_t n = wide_length_bounded(text, max_units);
  return n < max_units ? static_cast<int64_t>(n) : -1;
}

}  // namespace

int32_t peer_path_max() { return kPeerPathMax; }

// ---- narrow texts -------------------------------------------------------------------

bool_t xdr_bounded_string(XDR* xdrs, char** text, uint32_t maximum) {
  if (text == nullptr) return FALSE;
  if (maximum > kXdrTextCapBytes) maximum = kXdrTextCapBytes;
  switch (xdrs->x_op) {
    case XDR_FREE:
      std::free(*text);
      *text = nullptr;
      return TRUE;
    case XDR_ENCODE: {
      // A missing text goes out as the empty text.
      const char* src = *text != nullptr ? *text : "";
      size_t length = strnlen(src, static_cast<size_t>(maximum) + 1);
      if (length > maximum) return FALSE;
      u_int wire = static_cast<u_int>(length);
      if (!xdr_u_int(xdrs, &wire)) return FALSE;
      return xdr_opaque(xdrs, const_cast<char*>(src), wire);
    }
    case XDR_DECODE: {
      u_int length = 0;
      if (!xdr_u_int(xdrs, &length)) return FALSE;
      if (length > maximum) return FALSE;
      char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
      if (buffer == nullptr) return FALSE;
      if (!xdr_opaque(xdrs, buffer, length)) {
        std::free(buffer);
        return FALSE;
      }
      buffer[length] = '\0';
      *text = buffer;
      return TRUE;
    }
  }
  return FALSE;
}

bool_t xdr_unbounded_string(XDR* xdrs, char** text) {
  if (xdr_bounded_string(xdrs, text, kXdrTextCapBytes)) return TRUE;
  return xdr_tkdev_fail();
}

bool_t xdr_fixed_char_buffer(XDR* xdrs, char* buffer, uint32_t capacity_bytes) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (buffer == nullptr || capacity_bytes == 0) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) {
    // The text with its terminator; a buffer without one within its capacity is cut.
    std::vector<char> out(capacity_bytes, '\0');
    size_t length = strnlen(buffer, capacity_bytes - 1);
    std::memcpy(out.data(), buffer, length);
    u_int count = static_cast<u_int>(length + 1);
    if (!xdr_u_int(xdrs, &count)) return FALSE;
    return xdr_opaque(xdrs, out.data(), count);
  }
  u_int count = 0;
  if (!xdr_u_int(xdrs, &count)) return FALSE;
  if (count > capacity_bytes) return FALSE;
  if (!xdr_opaque(xdrs, buffer, count)) return FALSE;
  buffer[count < capacity_bytes ? count : capacity_bytes - 1] = '\0';
  return TRUE;
}

bool_t xdr_char_str(XDR* xdrs, char** text) {
  if (text == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) {
    getmem_free_and_clear(reinterpret_cast<void**>(text));
    return TRUE;
  }
  int32_t count = 0;
  if (xdrs->x_op == XDR_ENCODE && *text != nullptr) {
    size_t length = strnlen(*text, kXdrTextCapBytes + 1);
    if (length > kXdrTextCapBytes) return FALSE;
    count = static_cast<int32_t>(length + 1);
  }
  if (!xdr_int(xdrs, &count)) return FALSE;
  // A count below 1 (a peer may send -1 for "no text") is a null text; nothing is allocated.
  if (count < 1) {
    if (xdrs->x_op == XDR_DECODE) *text = nullptr;
    return TRUE;
  }
  switch (xdrs->x_op) {
    case XDR_FREE:
      return TRUE;
    case XDR_ENCODE:
      return xdr_opaque(xdrs, *text, static_cast<u_int>(count));
    case XDR_DECODE: {
      if (static_cast<uint32_t>(count) > kXdrTextCapBytes + 1) return FALSE;
      // Decoding never writes into a buffer of unknown size.
      if (*text != nullptr) return FALSE;
      // One byte more than the wire count, so the text ends inside the allocation even
      // when the peer's bytes lack the terminator.
      char* buffer = static_cast<char*>(getmem(static_cast<size_t>(count) + 1));
      if (buffer == nullptr) return FALSE;
      *text = buffer;
      if (!xdr_opaque(xdrs, buffer, static_cast<u_int>(count))) return FALSE;
      // The text must be one this form sends again: a run at the count's limit without a
      // terminator among its bytes is one byte longer than the cap (freeing releases it).
      return strnlen(buffer, kXdrTextCapBytes + 1) <= kXdrTextCapBytes;
    }
  }
  return FALSE;
}

// ---- wide texts ---------------------------------------------------------------------

bool_t xdr_wchar_str_new(XDR* xdrs, char16_t* buffer, uint32_t capacity_units) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (xdrs->x_op == XDR_ENCODE) {
    int32_t count = 0;
    if (buffer != nullptr && buffer[0] != 0xFFFF) {
      // The text must end within the field it was taken from.
      int64_t length = terminated_length(buffer, capacity_units);
      if (length < 0) return FALSE;
      count = static_cast<int32_t>(length + 1);
    }
    if (!xdr_int(xdrs, &count)) return FALSE;
    return code_wide_units(xdrs, buffer, static_cast<uint32_t>(count));
  }
  int32_t count = 0;
  if (!xdr_int(xdrs, &count)) return FALSE;
  if (count < 0 || static_cast<uint32_t>(count) > capacity_units) return FALSE;
  if (count == 0) return TRUE;  // the field keeps what it held
  if (buffer == nullptr) return FALSE;
  if (!code_wide_units(xdrs, buffer, static_cast<uint32_t>(count))) return FALSE;
  buffer[static_cast<uint32_t>(count) < capacity_units ? count : capacity_units - 1] = 0;
  return TRUE;
}

bool_t xdr_wchar_fixed(XDR* xdrs, char16_t* buffer, uint32_t n) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (n == 0 || n > static_cast<uint32_t>(kPeerPathMax) || buffer == nullptr) return FALSE;
  char16_t work[kPeerPathMax];
  std::memcpy(work, buffer, n * sizeof(char16_t));
  if (xdrs->x_op == XDR_ENCODE) {
    work[n - 1] = 0;  // at most n-1 units go out
    return xdr_wchar_str_new(xdrs, work, n);
  }
  if (!xdr_wchar_str_new(xdrs, work, n)) return FALSE;
  std::memcpy(buffer, work, n * sizeof(char16_t));
  return TRUE;
}

bool_t xdr_param_line(XDR* xdrs, char16_t* line) { return xdr_wchar_str_new(xdrs, line, kParamLineCapacity); }

bool_t xdr_wide_string_alloc(XDR* xdrs, char16_t** text) {
  if (text == nullptr) return FALSE;
  switch (xdrs->x_op) {
    case XDR_FREE:
      getmem_free_and_clear(reinterpret_cast<void**>(text));
      return TRUE;
    case XDR_ENCODE: {
      int32_t count = 0;
      if (*text != nullptr) {
        int64_t length = terminated_length(*text, kXdrWideTextCapUnits);
        if (length < 0) return FALSE;
        count = static_cast<int32_t>(length + 1);
      }
      if (!xdr_int(xdrs, &count)) return FALSE;
      return code_wide_units(xdrs, *text, static_cast<uint32_t>(count));
    }
    case XDR_DECODE: {
      int32_t count = 0;
      if (!xdr_int(xdrs, &count)) return FALSE;
      if (count == 0) return TRUE;  // the pointer stays as it was
      if (count < 0 || static_cast<uint32_t>(count) > kXdrWideTextCapUnits) return FALSE;
      // Decoding never writes into a buffer of unknown size.
      if (*text != nullptr) return FALSE;
      // One unit more than the wire count keeps the text terminated whatever arrives.
      auto* buffer = static_cast<char16_t*>(getmem((static_cast<size_t>(count) + 1) * sizeof(char16_t)));
      if (buffer == nullptr) return FALSE;
      *text = buffer;
      if (!code_wide_units(xdrs, buffer, static_cast<uint32_t>(count))) return FALSE;
      // The text must be one this form sends again: it ends within the cap, terminator
      // included (freeing releases a refused one).
      return terminated_length(buffer, kXdrWideTextCapUnits) >= 0;
    }
  }
  return FALSE;
}

bool_t xdr_path_limited_wide(XDR* xdrs, void* text, int32_t mode) {
  if (text == nullptr) return FALSE;
  if (mode == 1) return xdr_wide_string_alloc(xdrs, static_cast<char16_t**>(text));
  auto* inline_text = static_cast<char16_t*>(text);
  if (mode == -1 && xdrs->x_op == XDR_ENCODE) {
    // Cut to peer_path_max - 1 units for the transfer, then put the unit back.
    const size_t cut = static_cast<size_t>(kPeerPathMax - 1);
    if (wide_length_bounded(inline_text, cut + 1) >= cut) {
      char16_t saved = inline_text[cut];
      inline_text[cut] = 0;
      bool_t ok = xdr_param_line(xdrs, inline_text);
      inline_text[cut] = saved;
      return ok;
    }
  }
  return xdr_param_line(xdrs, inline_text);
}

// ---- arrays -------------------------------------------------------------------------

bool_t xdr_array_ost(XDR* xdrs, void** array, uint32_t* count, size_t element_size, xdr_element_routine element) {
  if (array == nullptr || count == nullptr || element == nullptr || element_size == 0) return FALSE;
  if (xdrs->x_op == XDR_ENCODE && *array == nullptr && *count > 0) {
    report_serious_error("xdr_array_ost", "received null array while number of elements is greater than zero");
    *count = 0;
  }
  u_int wire = *count;
  if (!xdr_u_int(xdrs, &wire)) return FALSE;
  if (wire > static_cast<u_int>(kXarMaxElements)) return FALSE;
  *count = wire;
  if (*array == nullptr) {
    if (xdrs->x_op != XDR_DECODE || wire == 0) return TRUE;
    *array = getmem(static_cast<size_t>(wire) * element_size);  // wire <= 125000: no overflow
    if (*array == nullptr) return FALSE;
  } else if (xdrs->x_op == XDR_DECODE && wire > 0) {
    // An existing array of unknown size never receives a peer-sized run of elements.
    return FALSE;
  }
  auto* bytes = static_cast<char*>(*array);
  for (u_int i = 0; i < wire; ++i) {
    if (!element(xdrs, bytes + static_cast<size_t>(i) * element_size)) return FALSE;
  }
  if (xdrs->x_op == XDR_FREE) getmem_free_and_clear(array);
  return TRUE;
}

bool_t xdr_xar(XDR* xdrs, void** xar, int32_t items, size_t element_size, xdr_count_routine count_routine,
               xdr_element_routine element, int32_t count, int32_t ask_version, int32_t pointer_mode,
               int32_t contiguous, int32_t nested) {
  if (xar == nullptr || count_routine == nullptr || element == nullptr || element_size == 0) return FALSE;
  if (items != 1 || pointer_mode != 0 || contiguous != 0 || nested != 0) return FALSE;
  int32_t version = ask_version ? get_cur_frnpgm_version(xdrs, xar) : 0;

  if (xdrs->x_op == XDR_FREE) {
    if (*xar != nullptr) xar_free(*xar);
    *xar = nullptr;
    return TRUE;
  }

  int32_t wire = -1;
  if (xdrs->x_op == XDR_ENCODE) {
    // A missing (or damaged) array and a count above the element limit go out as -1,
    // without elements; a count beyond the array's own elements is refused rather than
    // read past the array.
    int32_t own = xar_count_or_minus_one(*xar);
    if (count < 0) count = own;
    if (own < 0 || count < 0 || count > kXarMaxElements) {
      wire = -1;
    } else {
      if (count > own) return FALSE;
      wire = count;
    }
  }
  if (!count_routine(xdrs, &wire)) return FALSE;

  if (xdrs->x_op == XDR_DECODE) {
    if (wire < -1 || wire > kXarMaxElements) return FALSE;
    if (*xar != nullptr) return FALSE;  // decoding never reuses an array of unknown size
    if (wire > 0 || (wire == 0 && version > kEmptyArrayVersion)) {
      *xar = xar_alloc(wire, element_size, 1);
      if (*xar == nullptr) return FALSE;
    }
  }
  if (wire <= 0) return TRUE;
  auto* bytes = static_cast<char*>(*xar);
  for (int32_t i = 0; i < wire; ++i) {
    if (!element(xdrs, bytes + static_cast<size_t>(i) * element_size)) return FALSE;
  }
  return TRUE;
}

bool_t xdr_ost_array(XDR* xdrs, void** xar, size_t element_size, xdr_element_routine element, int32_t count) {
  return xdr_xar(xdrs, xar, 1, element_size, &xdr_int, element, count, 1, 0, 0,
                 0);
}

// ---- process hooks ------------------------------------------------------------------

void bind_get_cur_frnpgm_transcode(frnpgm_transcode_function function, int32_t force) {
  check_main_thread(192);
  if (g_xdr.frnpgm_transcode == nullptr || force != 0) g_xdr.frnpgm_transcode = function;
}

int32_t get_cur_frnpgm_transcode() { return g_xdr.frnpgm_transcode != nullptr ? g_xdr.frnpgm_transcode() : 0; }

void bind_get_cur_frnpgm_version(frnpgm_version_function function, int32_t force) {
  check_main_thread(202);
  if (g_xdr.frnpgm_version == nullptr || force != 0) g_xdr.frnpgm_version = function;
}

int32_t get_cur_frnpgm_version(XDR* xdrs, void* object) {
  return g_xdr.frnpgm_version != nullptr ? g_xdr.frnpgm_version(xdrs, object) : 0;
}
