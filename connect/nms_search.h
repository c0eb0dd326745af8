// Search maps and records of the name server: a map from narrow text keys to narrow text
// values, kept sorted by key in ascending unsigned byte order (keys and values are C
// texts, so a comparison ends at the first zero byte), with a process id. The search map
// the client sends and every record the name server answers are maps of this kind. The
// map owns copies of its keys and values.
//
// Success and failure: constructors answer the new object or nullptr; setters true when
// the entry was stored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Longest key or value the client stores or accepts from the name server, in bytes.
constexpr int32_t kNmsMaxTextBytes = 4096;
// Most entries one map may hold (sent or received).
constexpr int32_t kNmsMaxEntries = 1024;
// Most records one query reply may announce; a larger count is refused unread.
constexpr int32_t kNmsMaxRecords = 4096;
// A map made with this process id takes the current process id instead.
constexpr int32_t kNmsOwnProcessId = -7353;

struct nms_map {
  int32_t process_id = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // sorted by key
};
// A record the name server answered is a map.
using nms_record = nms_map;

// The records of one query answer, in the order they arrived; owns them.
struct nms_record_array {
  std::vector<nms_record*> records;
};

nms_map* nms_map_new(int32_t process_id);
// Frees *map (null is ignored) and sets *map to nullptr.
void nms_map_free(nms_map** map);
// Stores a copy of value under key, replacing an existing value. A null key or value,
// or a text longer than kNmsMaxTextBytes, stores nothing and answers false; so does a
// new key in a map that already holds kNmsMaxEntries entries.
bool nms_map_set(nms_map* map, const char* key, const char* value);
// The value of key, or nullptr.
const char* nms_map_get(const nms_map* map, const char* key);
bool nms_map_has(const nms_map* map, const char* key);
// Removes every entry (the process id stays).
void nms_map_clear(nms_map* map);
// nms_map_get in the form the peer-address parser takes (record is an nms_map).
const char* nms_record_lookup(const void* record, const char* key);

nms_record_array* nms_record_array_new();
// The number of records held (which may be fewer than a reply announced); 0 for null.
int32_t nms_record_count(const nms_record_array* array);
// The record at index, or nullptr when index is not below the number held.
nms_record* nms_record_at(nms_record_array* array, int32_t index);
// Frees every record, then the array, and sets *array to nullptr.
void nms_free_records(nms_record_array** array);

// Prints the map to standard output in one write: "{", then per entry a TAB, the key,
// ": ", the value; then, for a process id other than 0 and -1, an empty line and
// "Associated process, ID = <id>"; then "}"; each line ending with a line end.
void nms_print_map(const nms_map* map);
// The text nms_print_map writes.
std::string nms_map_text(const nms_map* map);

// Decodes the first 2*count characters of text, each pair of hexadecimal digits (first
// the high half) giving one byte in out. False when text or out is null, count is
// negative, or a character is not a hexadecimal digit (a text that ends early fails at
// its terminator).
bool hex_pair_decode_cb(const char* text, int count, uint8_t* out);
