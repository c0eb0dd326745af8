// Peer bytes into the text, array and value forms, each decoded into a heap buffer of
// exactly its field's size, then freed. Byte 0 picks the form and the host's word size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/value_xdr.h"
#include "toolkit/xdr/word_size.h"

namespace {

bool_t code_narrow(XDR* x, void* element) { return xdr_char_str(x, static_cast<char**>(element)); }
bool_t code_handle(XDR* x, void* element) { return xdr_handle64(x, static_cast<model_handle*>(element)); }

template <typename T>
void with_heap(size_t count, const uint8_t* data, size_t size, bool_t (*code)(XDR*, T*, uint32_t)) {
  T* field = static_cast<T*>(std::calloc(count, sizeof(T)));
  fuzz_decode_and_free(data, size, [&](XDR* x) { return code(x, field, static_cast<uint32_t>(count)); });
  std::free(field);
}

template <typename Record>
void record_on_heap(const uint8_t* data, size_t size, bool_t (*code)(XDR*, Record*)) {
  auto* record = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  fuzz_decode_and_free(data, size, [&](XDR* x) { return code(x, record); });
  std::free(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  const uint8_t selector = data[0];
  set_wordsize_mode((selector & 0x80) ? 1 : 2);
  data += 1;
  size -= 1;
  switch (selector & 0x0F) {
    case 0:
      with_heap<char16_t>(180, data, size, xdr_wchar_str_new);
      break;
    case 1:
      with_heap<char16_t>(32, data, size, xdr_wchar_fixed);
      break;
    case 2:
      with_heap<char>(256, data, size, xdr_fixed_char_buffer);
      break;
    case 3: {
      char* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_char_str(x, &text); });
      break;
    }
    case 4: {
      char* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_bounded_string(x, &text, 10); });
      break;
    }
    case 5: {
      char16_t* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_wide_string_alloc(x, &text); });
      break;
    }
    case 6: {
      void* array = nullptr;
      uint32_t count = 0;
      fuzz_decode_and_free(data, size,
                           [&](XDR* x) { return xdr_array_ost(x, &array, &count, sizeof(char*), code_narrow); });
      break;
    }
    case 7: {
      void* xar = nullptr;
      fuzz_decode_and_free(data, size,
                           [&](XDR* x) { return xdr_ost_array(x, &xar, sizeof(model_handle), code_handle, -1); });
      break;
    }
    case 8: {
      char16_t* text = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_path_limited_wide(x, &text, 1); });
      break;
    }
    case 9:
      record_on_heap<TkParamvalue>(data, size, xdr_TkParamvalue);
      break;
    case 10:
      record_on_heap<parameter_ref>(data, size, xdr_parameter_ref);
      break;
    case 11:
      record_on_heap<unit_item>(data, size, xdr_unit_item);
      break;
    case 12:
      with_heap<char16_t>(84, data, size, [](XDR* x, char16_t* line, uint32_t) { return xdr_param_line(x, line); });
      break;
    case 13:
      with_heap<char16_t>(84, data, size,
                          [](XDR* x, char16_t* text, uint32_t) { return xdr_path_limited_wide(x, text, 0); });
      break;
    default:
      break;
  }
  return 0;
}
