#include "toolkit/xdr/handle_keys.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/kit.h"
#include "platform/kit_diag.h"

namespace {

struct handle_record {
  uint64_t value;
  int32_t key;
};

// The process-wide store, outside the layer's record (xdr_state.h): no reset touches it,
// since a key given out names its value until the process ends. The lists hold record
// pointers: by key (index = (key - first) / 2) and by value (largest first). Records are
// never released.
//
// The lists are standard vectors rather than toolkit arrays: a toolkit array holds at most
// 125000 elements and has no insertion, while the key space needs 524288 records and the
// value list is kept sorted.
struct handle_store {
  uint32_t current_key = kHandleKeyFirst - 2;  // the last key given out
  std::vector<handle_record*> by_key;
  std::vector<handle_record*> by_value;
  double fill_threshold = 0.99999;
  int32_t fill_counter = 99999;
};

handle_store& store() {
  static handle_store* the_store = new handle_store();  // never freed, like its records
  return *the_store;
}

// Odd and inside 0x66600001 .. 0x666FFFFF.
bool looks_like_key(uint64_t value) {
  return (value >> 32) == 0 && (value & kHandleKeyFirst) == kHandleKeyFirst && (value & 0x99900000u) == 0;
}

// Order-debug and information messages belong to a diagnostic run, not to the standard
// streams that carry the worker's replies: they go to the comm debug log, which is
// written only while comm logging is switched on.
void serious(const char* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
void serious(const char* label, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  report_serious_error(label, text);
}

// Writes the fill message each time the free key space is about to fall below the next
// hundred-thousandth of the key range.
void report_fill(handle_store& s) {
  constexpr double kRange = 2.0 * (kHandleKeyCount - 1);  // 1048574
  const double left = static_cast<double>(kHandleKeyLast - s.current_key);
  if (left / kRange > s.fill_threshold && (left - 2) / kRange < s.fill_threshold) {
    comm_log_printf("Xdr_HandleStore", "%7d/%7d of total available space is left", s.fill_counter, 100000);
    s.fill_counter -= 1;
    s.fill_threshold = s.fill_counter / 100000.0;
  }
}

// Lookup followed by a store at the position found.
int32_t key_for(uint64_t value, uint32_t* key) {
  int32_t position = 0;
  if (handle_store_lookup(value, &position, key) == 1) return 1;
  return Xdr_HandleStore(value, position, key);
}

}  // namespace

int32_t handle_store_lookup(uint64_t value, int32_t* position, uint32_t* key) {
  if (position == nullptr || key == nullptr) return 0;
  const std::vector<handle_record*>& list = store().by_value;
  size_t low = 0;
  size_t high = list.size();  // the value belongs in [low, high]
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    uint64_t here = list[middle]->value;
    if (here == value) {
      *key = static_cast<uint32_t>(list[middle]->key);
      return 1;
    }
    if (here > value) low = middle + 1;  // larger values come first: look further on
    else high = middle;
  }
  *position = static_cast<int32_t>(low);
  return 0;
}

int32_t Xdr_HandleStore(uint64_t value, int32_t position, uint32_t* key) {
  if (key == nullptr) return 0;
  handle_store& s = store();
  if (s.current_key == kHandleKeyLast) {
    report_serious_error("Xdr_HandleStore", "out of keys");
    return 0;
  }
  if (position < 0 || static_cast<size_t>(position) > s.by_value.size()) {
    serious("Xdr_HandleStore", "position %d outside the value list of %zu", position, s.by_value.size());
    return 0;
  }
  auto* record = static_cast<handle_record*>(getmem(sizeof(handle_record)));
  if (record == nullptr) return 0;
  try {
    // Room for one more record in both lists first, so that storing cannot fail halfway.
    if (s.by_key.size() == s.by_key.capacity()) s.by_key.reserve(std::max<size_t>(128, 2 * s.by_key.size()));
    if (s.by_value.size() == s.by_value.capacity()) s.by_value.reserve(std::max<size_t>(128, 2 * s.by_value.size()));
  } catch (const std::bad_alloc&) {
    getmem_free(record);
    return 0;
  }
  s.current_key += 2;
  record->value = value;
  record->key = static_cast<int32_t>(s.current_key);
  *key = s.current_key;

  const uint32_t expected = kHandleKeyFirst + 2 * static_cast<uint32_t>(s.by_key.size());
  if (expected != s.current_key) {
    serious("Xdr_HandleStore", "storage index out of sync: index %d is key %d, current key is %d",
            static_cast<int32_t>(s.by_key.size()), static_cast<int32_t>(expected),
            static_cast<int32_t>(s.current_key));
  }
  s.by_key.push_back(record);
  s.by_value.insert(s.by_value.begin() + position, record);
  report_fill(s);
  return 1;
}

int32_t Xdr_KeySearch(uint32_t key, uint64_t* value) {
  if (value == nullptr) return 0;
  const handle_store& s = store();
  if (key < kHandleKeyFirst) {
    // Never a key: report it as a failure rather than leave the output unset behind a success.
    serious("Xdr_KeySearch", "key %u below minimum value %d", key, static_cast<int32_t>(kHandleKeyFirst));
    return 0;
  }
  if (key > s.current_key) {
    serious("Xdr_KeySearch", "key %u exceeds current maximum %u", key, s.current_key);
    return 0;
  }
  const size_t index = (key - kHandleKeyFirst) / 2;
  if (index >= s.by_key.size()) return 0;
  *value = s.by_key[index]->value;
  return 1;
}

int32_t Xdr_Encode64for32(uint64_t value, uint32_t* key) {
  if (key == nullptr) return 0;
  if (value > 0xFFFFFFFFull) return key_for(value, key);
  if (looks_like_key(value)) {
    // Stored like a large value, so that the host's copy can never be taken for a key.
    comm_log_printf("Xdr_Encode64for32", "input value %lu looks like a key", static_cast<unsigned long>(value));
    return key_for(value, key);
  }
  *key = static_cast<uint32_t>(value);
  return 1;
}

int32_t Xdr_Decode32for64(uint32_t key, uint64_t* value) {
  if (value == nullptr) return 0;
  if (looks_like_key(key)) return Xdr_KeySearch(key, value);
  *value = key;
  if ((key & 3u) != 0) comm_log_printf("Xdr_Decode32for64", "non-key non-ptr %u (&3=%u)", key, key & 3u);
  return 1;
}
