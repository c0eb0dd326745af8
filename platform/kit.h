// The toolkit runtime the call layer stands on: memory, toolkit arrays (xar),
// error reporters, the comm debug log and the standard-output printers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- memory manager -------------------------------------------------------
// getmem returns zero-filled memory or nullptr (size 0 gives a valid 1-byte block).
void* getmem(size_t size);
// Grows or shrinks a getmem block; new bytes are zero-filled. nullptr on failure (old block kept).
void* getmem_resize(void* block, size_t old_size, size_t new_size);
void getmem_free(void* block);
// Frees *block (when not null) and sets *block to nullptr.
void getmem_free_and_clear(void** block);

// ---- toolkit arrays ---------------------------------------------------------
// An xar is a pointer to its first element; a hidden header in front of it holds a
// magic word, the element count, the capacity, the element size and the growth step,
// so that a damaged or foreign pointer can be recognised before it is used.
constexpr int32_t kXarMaxElements = 125000;

// Allocates count zero-filled elements of elem_size bytes; growth is the number of
// elements added when the array has to grow. nullptr on failure or bad sizes.
void* xar_alloc(int32_t count, size_t elem_size, int32_t growth);
void xar_free(void* array);
// True when the pointer is null or does not carry an intact header.
bool xar_is_corrupt(const void* array);
// The element count, or -1 for a null or damaged array.
int32_t xar_count_or_minus_one(const void* array);
size_t xar_element_size(const void* array);
// Appends one element (copied from elem, or zero-filled when elem is null); *array may
// move. Returns the new element's index, or -1 on failure (the array is unchanged).
int32_t xar_append(void** array, const void* elem);
// Pointer to element i, or nullptr when i is out of range or the array is damaged.
void* xar_element(void* array, int32_t i);
