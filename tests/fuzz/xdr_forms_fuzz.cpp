// Peer bytes into the text, array and value forms, each decoded into a heap buffer of
// exactly its field's size, then freed. Byte 0 picks the form, the host's word size
// (bit 0x80) and whether the foreign program's version is bound as the initialise
// hand-shake binds it (bit 0x40: a toolkit array of count 0 then exists). A form that
// decodes must encode again and make the round trip to the same values and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connect/versions.h"
#include "fuzz_support.h"
#include "platform/kit.h"
#include "round_trip.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/value_xdr.h"
#include "toolkit/xdr/word_size.h"

namespace {

// An element routine receives the address of the array slot. Here the slot holds a char*, so the
// cast is to char** and the element size passed to the array routine must be sizeof(char*).
bool_t code_narrow(XDR* x, void* element) { return xdr_char_str(x, static_cast<char**>(element)); }
bool_t code_handle(XDR* x, void* element) { return xdr_handle64(x, static_cast<model_handle*>(element)); }

// Both arguments are ignored, so every stream is answered with the toolkit's own version number.
int32_t bound_version(XDR*, void*) { return toolkit_version_number(); }

// A field of count elements on the heap, kept for the process (one per form).
template <typename T>
T* field(uint64_t form, size_t count) {
  // The form number is the block's key, so a form must ask for the same type and count on every
  // input.
  return static_cast<T*>(lasting_block(form, count * sizeof(T)));
}

// A fixed field coded by code(stream, field, capacity); its value read by describe.
template <typename T>
void fixed_form(uint64_t form, size_t count, const uint8_t* data, size_t size, bool_t (*code)(XDR*, T*, uint32_t),
                void (*describe)(value_writer&, const T*, size_t)) {
  // The count is in elements for the coder and the describer but in bytes for the reset: form 0
  // passes 180 as its capacity and clears 180 * sizeof(char16_t) = 360 bytes. The lambdas copy the
  // buffer pointer, not the buffer, so all three work on the same memory.
  T* buffer = field<T>(form, count);
  check_round_trip(data, size,
                   round_trip_codec{[=](XDR* x) { return code(x, buffer, static_cast<uint32_t>(count)); },
                                    [=](value_writer& w) { describe(w, buffer, count); },
                                    [=] { std::memset(buffer, 0, count * sizeof(T)); }});
}

// A record coded in place.
template <typename Record>
void record_form(uint64_t form, const uint8_t* data, size_t size, bool_t (*code)(XDR*, Record*),
                 void (*describe)(value_writer&, const Record&)) {
  // No capacity is passed, as the record's type fixes its size. Zeroing also nulls the pointers
  // inside it, so Record must be a type for which all-zero bytes are a valid empty state.
  Record* record = field<Record>(form, 1);
  check_round_trip(data, size,
                   round_trip_codec{[=](XDR* x) { return code(x, record); }, [=](value_writer& w) { describe(w, *record); },
                                    [=] { std::memset(record, 0, sizeof(Record)); }});
}

// A pointer to what the form allocates; the free pass releases it.
template <typename T>
void pointer_form(uint64_t form, const uint8_t* data, size_t size, bool_t (*code)(XDR*, T**),
                  void (*describe)(value_writer&, const T*)) {
  // Only the pointer itself lives in the lasting block. The reset nulls it without freeing, so
  // whatever it points to must already have been released by the free pass, or it leaks.
  T** pointer = field<T*>(form, 1);
  check_round_trip(data, size,
                   round_trip_codec{[=](XDR* x) { return code(x, pointer); }, [=](value_writer& w) { describe(w, *pointer); },
                                    [=] { *pointer = nullptr; }});
}

// These wrappers turn value_writer's member functions into plain functions, which the describe
// parameters above require.
void counted_wide(value_writer& w, const char16_t* text, size_t capacity) { w.counted_wide(text, capacity); }
void fixed_narrow(value_writer& w, const char* text, size_t capacity) { w.fixed_narrow(text, capacity); }
void allocated_narrow(value_writer& w, const char* text) { w.allocated_narrow(text); }
void allocated_wide(value_writer& w, const char16_t* text) { w.allocated_wide(text); }

}  // namespace

// Word size and version binding are process-wide settings, so both are set again for each input
// before anything is decoded; otherwise a result would depend on the input before it. For example,
// selector 0xC6 gives word-size mode 1, a bound version and form 6, while 0x06 gives mode 2, no
// bound version and the same form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  const uint8_t selector = data[0];
  set_wordsize_mode((selector & 0x80) ? 1 : 2);
  bind_get_cur_frnpgm_version((selector & 0x40) ? bound_version : nullptr, 1);
  // The selector is not part of the record. A one-byte input leaves size 0, and the chosen form
  // still runs on an empty stream.
  data += 1;
  size -= 1;
  // Bits 0x30 are ignored, so 0x36 picks form 6 just as 0x06 does.
  const uint64_t form = selector & 0x0F;
  switch (form) {
    case 0:
      fixed_form<char16_t>(form, 180, data, size, xdr_wchar_str_new, counted_wide);
      break;
    case 1:
      fixed_form<char16_t>(form, 32, data, size, xdr_wchar_fixed, counted_wide);
      break;
    case 2:
      fixed_form<char>(form, 256, data, size, xdr_fixed_char_buffer, fixed_narrow);
      break;
    case 3: {
      char* text = nullptr;
      // The first decode starts from a null local pointer and frees its result. The round trip
      // then reads the same bytes again through the lasting pointer.
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_char_str(x, &text); });
      pointer_form<char>(form, data, size, xdr_char_str, allocated_narrow);
      break;
    }
    case 4: {
      char* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_bounded_string(x, &text, 10); });
      // The limit of 10 must match the one in the decode above. The lambda captures nothing, so it
      // converts to the function pointer that pointer_form takes.
      pointer_form<char>(form, data, size, [](XDR* x, char** t) { return xdr_bounded_string(x, t, 10); },
                         allocated_narrow);
      break;
    }
    case 5: {
      char16_t* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_wide_string_alloc(x, &text); });
      pointer_form<char16_t>(form, data, size, xdr_wide_string_alloc, allocated_wide);
      break;
    }
    case 6: {
      // The array routine takes the pointer and the count separately; this struct joins them so
      // that record_form can hold, clear and describe them as one record.
      struct counted_texts {
        void* array;
        uint32_t count;
      };
      record_form<counted_texts>(
          form, data, size,
          [](XDR* x, counted_texts* r) { return xdr_array_ost(x, &r->array, &r->count, sizeof(char*), code_narrow); },
          [](value_writer& w, const counted_texts& r) {
            w.name("count");
            w.i32(static_cast<int32_t>(r.count));
            // This holds both ways: count 0 needs a null array, and count 3 a non-null one. It
            // comes before the loop, which indexes the array.
            fuzz_check((r.count == 0) == (r.array == nullptr), "a counted array is held as its count says");
            for (uint32_t i = 0; i < r.count; ++i) {
              w.name("text");
              w.allocated_narrow(static_cast<char* const*>(r.array)[i]);
            }
          });
      break;
    }
    case 7: {
      // The record is itself one pointer, so the reset leaves it null. The element size has to
      // match the model_handle that code_handle casts to.
      record_form<void*>(
          form, data, size, [](XDR* x, void** xar) { return xdr_ost_array(x, xar, sizeof(model_handle), code_handle, -1); },
          [](value_writer& w, void* const& xar) { describe_handle_xar(w, static_cast<const model_handle*>(xar)); });
      break;
    }
    case 8: {
      char16_t* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_path_limited_wide(x, &text, 1); });
      // With 1 as its last argument the routine is given the address of a pointer; form 13 passes
      // 0 and the buffer itself.
      pointer_form<char16_t>(form, data, size, [](XDR* x, char16_t** t) { return xdr_path_limited_wide(x, t, 1); },
                             allocated_wide);
      break;
    }
    case 9:
      record_form<TkParamvalue>(form, data, size, xdr_TkParamvalue, describe_param_value);
      break;
    case 10:
      record_form<parameter_ref>(form, data, size, xdr_parameter_ref, describe_parameter_ref);
      break;
    case 11:
      record_form<unit_item>(form, data, size, xdr_unit_item, describe_unit_item);
      break;
    case 12:
      // The line routine takes no capacity, so the adapter drops it and the 84 units serve only
      // for the block's size, the reset and the description.
      fixed_form<char16_t>(form, 84, data, size, [](XDR* x, char16_t* line, uint32_t) { return xdr_param_line(x, line); },
                           counted_wide);
      break;
    case 13:
      fixed_form<char16_t>(form, 84, data, size,
                           [](XDR* x, char16_t* text, uint32_t) { return xdr_path_limited_wide(x, text, 0); },
                           counted_wide);
      break;
    // Forms 14 and 15 decode nothing.
    default:
      break;
  }
  return 0;
}
