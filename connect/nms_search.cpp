/*
 * Keeps a map's entries in a vector sorted by key, so storing and looking up are binary searches
 * and a walk over the entries gives the key order in which a query sends them. Storing goes
 * through nms_map_set, which applies the limits on text length and entry count; lookups share
 * find_entry. Records are the same maps on the heap, owned by the array that holds them until
 * nms_free_records. Nothing here locks, so callers must not change one map from two threads.
 */
#include "connect/nms_search.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "platform/kit_diag.h"

namespace {

// Bytewise ascending order of unsigned bytes; the texts hold no zero byte.
bool key_less(const std::pair<std::string, std::string>& entry, const char* key) {
  return std::strcmp(entry.first.c_str(), key) < 0;
}

using entry_iterator = std::vector<std::pair<std::string, std::string>>::const_iterator;

// The search lands on the first entry not below key, so one equality test tells a hit from a miss:
// with "a" and "c" stored, "b" lands on "c" and gives end().
entry_iterator find_entry(const nms_map* map, const char* key) {
  auto it = std::lower_bound(map->entries.begin(), map->entries.end(), key, key_less);
  if (it != map->entries.end() && std::strcmp(it->first.c_str(), key) == 0) return it;
  return map->entries.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

nms_map* nms_map_new(int32_t process_id) {
  auto* map = new (std::nothrow) nms_map;
  if (map == nullptr) return nullptr;
  // The id is resolved once, here, so a map keeps the id of the process that made it, even in a
  // forked child.
  map->process_id = process_id == kNmsOwnProcessId ? static_cast<int32_t>(getpid()) : process_id;
  return map;
}

void nms_map_free(nms_map** map) {
  if (map == nullptr) return;
  delete *map;
  *map = nullptr;
}

bool nms_map_set(nms_map* map, const char* key, const char* value) {
  if (map == nullptr || key == nullptr || value == nullptr) return false;
  // Counting stops at 4097 bytes, enough to tell that a text is too long; one of exactly 4096
  // passes.
  if (strnlen(key, kNmsMaxTextBytes + 1) > static_cast<size_t>(kNmsMaxTextBytes) ||
      strnlen(value, kNmsMaxTextBytes + 1) > static_cast<size_t>(kNmsMaxTextBytes)) {
    return false;
  }
  // find_entry is not used because a miss must still give the place where the new key keeps the
  // order.
  auto it = std::lower_bound(map->entries.begin(), map->entries.end(), key, key_less);
  if (it != map->entries.end() && std::strcmp(it->first.c_str(), key) == 0) {
    it->second = value;
    return true;
  }
  // Tested only after the search for an existing key, so a full map still accepts new values for
  // keys it holds.
  if (map->entries.size() >= static_cast<size_t>(kNmsMaxEntries)) return false;
  map->entries.emplace(it, key, value);
  return true;
}

// The pointer is to the map's own text; changing or freeing the map may leave it dangling.
const char* nms_map_get(const nms_map* map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  auto it = find_entry(map, key);
  return it == map->entries.end() ? nullptr : it->second.c_str();
}

bool nms_map_has(const nms_map* map, const char* key) { return nms_map_get(map, key) != nullptr; }

void nms_map_clear(nms_map* map) {
  if (map != nullptr) map->entries.clear();
}

const char* nms_record_lookup(const void* record, const char* key) {
  return nms_map_get(static_cast<const nms_map*>(record), key);
}

nms_record_array* nms_record_array_new() {
  auto* array = new (std::nothrow) nms_record_array;
  if (array != nullptr) array->records.reserve(8);
  return array;
}

int32_t nms_record_count(const nms_record_array* array) {
  return array == nullptr ? 0 : static_cast<int32_t>(array->records.size());
}

// The array keeps ownership: a caller that deletes the record would have it deleted again by
// nms_free_records.
nms_record* nms_record_at(nms_record_array* array, int32_t index) {
  if (array == nullptr || index < 0 || index >= nms_record_count(array)) return nullptr;
  return array->records[static_cast<size_t>(index)];
}

void nms_free_records(nms_record_array** array) {
  if (array == nullptr || *array == nullptr) return;
  for (nms_record* record : (*array)->records) delete record;
  delete *array;
  *array = nullptr;
}

std::string nms_map_text(const nms_map* map) {
  std::string text = "{\n";
  if (map != nullptr) {
    for (const auto& [key, value] : map->entries) text += "\t" + key + ": " + value + "\n";
    if (map->process_id != 0 && map->process_id != -1) {
      text += "\nAssociated process, ID = " + std::to_string(map->process_id) + "\n";
    }
  }
  text += "}\n";
  return text;
}

void nms_print_map(const nms_map* map) { stdout_printf("%s", nms_map_text(map).c_str()); }

bool hex_pair_decode_cb(const char* text, int count, uint8_t* out) {
  if (text == nullptr || out == nullptr || count < 0) return false;
  for (int i = 0; i < count; ++i) {
    int high = hex_value(text[2 * i]);
    // The high digit is checked before the low one is read, so a text that ends early is not read
    // past its zero byte. Pairs decoded before a bad digit stay in out.
    if (high < 0) return false;
    int low = hex_value(text[2 * i + 1]);
    if (low < 0) return false;
    // "3F" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}
