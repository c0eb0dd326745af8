// Handle keys for a 32-bit host: 64-bit handle values travel as 32-bit keys.
//
// Values that fit into 32 bits pass unchanged; every other value (and every 32-bit value
// that could be mistaken for a key) gets a key from a process-wide store. Keys are the
// odd numbers 0x66600001 .. 0x666FFFFF, given out in order and never reused; the store
// keeps every value it has seen for the lifetime of the process. Single-threaded.
// All operations return 1 on success and 0 on failure.
#pragma once

#include <cstdint>

// The first key given out, the last one, and the number of keys in between (odd ones only).
constexpr uint32_t kHandleKeyFirst = 0x66600001u;
constexpr uint32_t kHandleKeyLast = 0x666FFFFFu;
constexpr uint32_t kHandleKeyCount = (kHandleKeyLast - kHandleKeyFirst) / 2 + 1;  // 524288

// Turns a value into what travels: the value itself when it fits and does not look like a
// key, otherwise its key (the same key every time the same value is sent). 0 when the key
// space is exhausted or the output is null.
int32_t Xdr_Encode64for32(uint64_t value, uint32_t* key);
// Turns what the host sent back into the value: a key into its stored value, any other
// number into itself (zero-extended). 0 for a key that was never given out.
int32_t Xdr_Decode32for64(uint32_t key, uint64_t* value);

// The value stored under a key. 0 for a key outside the keys given out so far.
int32_t Xdr_KeySearch(uint32_t key, uint64_t* value);
// Stores a value under the next key; position is its place in the value list as found by
// handle_store_lookup. 0 when the key space is exhausted, the position is not inside the
// list, or memory runs out.
int32_t Xdr_HandleStore(uint64_t value, int32_t position, uint32_t* key);
// 1 and the value's key when the value is stored; 0 and the position where it belongs
// otherwise (the value list runs from the largest value to the smallest).
int32_t handle_store_lookup(uint64_t value, int32_t* position, uint32_t* key);
