/*
 * Hands out zero-filled heap blocks and builds growable arrays on them. An array's caller holds a
 * pointer to the first element, while the bookkeeping sits in a header just in front of it. The
 * array calls step back to that header and check it before they use or free anything, so a change
 * to count, capacity or element size must be followed by a new check value.
 */
#include "platform/kit.h"

#include <cstdlib>
#include <cstring>
#include <limits>

void* getmem(size_t size) {
  return std::calloc(1, size == 0 ? 1 : size);
}

void* getmem_resize(void* block, size_t old_size, size_t new_size) {
  void* grown = std::realloc(block, new_size == 0 ? 1 : new_size);
  if (grown == nullptr) return nullptr;
  // old_size must be the block's true size: zeroing starts there, so too small a value wipes live
  // data and too large a one leaves garbage.
  if (new_size > old_size) std::memset(static_cast<char*>(grown) + old_size, 0, new_size - old_size);
  return grown;
}

void getmem_free(void* block) { std::free(block); }

void getmem_free_and_clear(void** block) {
  if (block == nullptr) return;
  std::free(*block);
  *block = nullptr;
}

namespace {

constexpr uint32_t kXarMagic = 0x58415231;  // "XAR1"

struct XarHeader {
  uint32_t magic;
  uint32_t check;  // magic ^ count ^ capacity, so a stray write into the header shows
  int32_t count;
  int32_t capacity;
  size_t elem_size;
  int32_t growth;
  int32_t pad;
};
static_assert(sizeof(XarHeader) % 16 == 0, "elements stay 16-byte aligned");

uint32_t header_check(const XarHeader* h) {
  // The shift keeps count and capacity from cancelling out when the array is full: 5 ^ 5 is 0, but
  // 5 ^ 10 is 15.
  return h->magic ^ static_cast<uint32_t>(h->count) ^ (static_cast<uint32_t>(h->capacity) << 1) ^
         static_cast<uint32_t>(h->elem_size);
}

XarHeader* header_of(const void* array) {
  if (array == nullptr) return nullptr;
  auto* h = reinterpret_cast<XarHeader*>(const_cast<char*>(static_cast<const char*>(array)) - sizeof(XarHeader));
  return h;
}

bool intact(const XarHeader* h) {
  return h != nullptr && h->magic == kXarMagic && h->check == header_check(h) && h->count >= 0 &&
         h->capacity >= h->count && h->capacity <= kXarMaxElements + 1 && h->elem_size > 0 && h->growth > 0;
}

bool block_size(int32_t capacity, size_t elem_size, size_t* out) {
  if (capacity < 0 || elem_size == 0) return false;
  // Zero capacity is sized as one slot, matching the capacity of 1 that xar_alloc records for an
  // empty array.
  size_t cap = static_cast<size_t>(capacity == 0 ? 1 : capacity);
  // Dividing the limit instead of multiplying first keeps the test itself from overflowing.
  if (cap > (std::numeric_limits<size_t>::max() - sizeof(XarHeader)) / elem_size) return false;
  *out = sizeof(XarHeader) + cap * elem_size;
  return true;
}

}  // namespace

void* xar_alloc(int32_t count, size_t elem_size, int32_t growth) {
  if (count < 0 || count > kXarMaxElements || elem_size == 0 || growth <= 0) return nullptr;
  size_t bytes = 0;
  if (!block_size(count, elem_size, &bytes)) return nullptr;
  auto* h = static_cast<XarHeader*>(std::calloc(1, bytes));
  if (h == nullptr) return nullptr;
  h->magic = kXarMagic;
  h->count = count;
  h->capacity = count == 0 ? 1 : count;
  h->elem_size = elem_size;
  h->growth = growth;
  h->check = header_check(h);
  return reinterpret_cast<char*>(h) + sizeof(XarHeader);
}

void xar_free(void* array) {
  XarHeader* h = header_of(array);
  if (!intact(h)) return;
  h->magic = 0;  // a second free, or a later use, is recognised as damage
  std::free(h);
}

bool xar_is_corrupt(const void* array) { return !intact(header_of(array)); }

int32_t xar_count_or_minus_one(const void* array) {
  const XarHeader* h = header_of(array);
  return intact(h) ? h->count : -1;
}

size_t xar_element_size(const void* array) {
  const XarHeader* h = header_of(array);
  return intact(h) ? h->elem_size : 0;
}

int32_t xar_append(void** array, const void* elem) {
  if (array == nullptr) return -1;
  XarHeader* h = header_of(*array);
  if (!intact(h) || h->count >= kXarMaxElements) return -1;
  if (h->count == h->capacity) {
    // With capacity 3 and growth 4 a full array goes to 7 slots. The count was below the limit
    // above, so the capped value still leaves room for one more.
    int32_t grown = h->capacity + h->growth;
    if (grown > kXarMaxElements) grown = kXarMaxElements;
    size_t bytes = 0;
    if (!block_size(grown, h->elem_size, &bytes)) return -1;
    size_t old_bytes = sizeof(XarHeader) + static_cast<size_t>(h->capacity) * h->elem_size;
    auto* moved = static_cast<XarHeader*>(std::realloc(h, bytes));
    // A failed realloc leaves the old block and its header as they were, so the caller's array
    // stays usable.
    if (moved == nullptr) return -1;
    std::memset(reinterpret_cast<char*>(moved) + old_bytes, 0, bytes - old_bytes);
    h = moved;
    h->capacity = grown;
  }
  char* data = reinterpret_cast<char*>(h) + sizeof(XarHeader);
  char* slot = data + static_cast<size_t>(h->count) * h->elem_size;
  if (elem != nullptr) std::memcpy(slot, elem, h->elem_size);
  else std::memset(slot, 0, h->elem_size);
  int32_t index = h->count++;
  // Covers the new count and any new capacity; until this line a grown header would count as
  // damaged.
  h->check = header_check(h);
  *array = data;
  return index;
}

void* xar_element(void* array, int32_t i) {
  XarHeader* h = header_of(array);
  if (!intact(h) || i < 0 || i >= h->count) return nullptr;
  return static_cast<char*>(array) + static_cast<size_t>(i) * h->elem_size;
}
