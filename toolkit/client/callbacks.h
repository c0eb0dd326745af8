// Registries of application functions the host may have run: the callback slot table
// (functions handed to the host by slot id, e.g. the filter and action of a parameter
// visit) and the handler record table of the connection set-up.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/call_xdr.h"

// A generic code pointer; each user casts it back to the function's own type.
using callback_function = void (*)();

// What a slot's function is. A filter and an action take different arguments, so a host
// call for one kind never runs a slot registered as the other. Records that do not say
// (the handler table's, or a registration that names no kind) hold kCallbackAnyKind.
enum : int32_t {
  kCallbackAnyKind = 0,
  kCallbackFilter = 1,  // TkParameterFilter, run by reversed procedure 97
  kCallbackAction = 2,  // TkParameterAction, run by reversed procedure 98
};

// The record kept in both tables. The layout has no implicit padding, so two records are
// compared over all their bytes; every byte not named is zero.
struct callback_record {
  int32_t ref_count;            // slot table: registrations holding the slot (0 = free for reuse)
  int32_t kind;                 // kCallbackFilter, kCallbackAction or kCallbackAnyKind
  callback_function function;   // the application function
  xdr_record_routine arg_routine;     // xdr_noop in every record this system builds
  int32_t arg_flag;
  int32_t pad1;
  xdr_record_routine result_routine;  // xdr_noop
  int32_t result_flag;
  int32_t pad2;
  void* app_data;               // handed to the function on every call
  unsigned char reserved[40];
};
static_assert(std::has_unique_object_representations_v<callback_record>,
              "callback records are compared byte for byte");

// Registers function with app_data (and what kind of function it is) for one visit and
// stores its slot id, zero-extended, in *slot_field; a null function stores
// kNoCallbackSlot. -1 when the slot table cannot grow (the slot field then holds
// kNoCallbackSlot too).
int32_t register_visit_callback(callback_function function, callback_slot_field* slot_field, void* app_data,
                                int32_t kind = kCallbackAnyKind);

// Registers a record: an identical record (all bytes after the reference count) shares its
// slot and gains a reference; otherwise the first free slot is reused or the table grows.
// Returns the slot id, or -1 when the table cannot grow.
int32_t add_callback_slot(const callback_record* record);

// The function of a slot, or nullptr when the id is not a slot, or the slot holds no
// registration any more (reference count 0: its application data may be gone).
callback_function callback_slot_function(int32_t slot_id);
// The function of a held slot when it may be run as `kind` (the slot holds that kind or
// did not say), else nullptr.
callback_function callback_slot_function_of_kind(int32_t slot_id, int32_t kind);
// The application data of a held slot, or nullptr.
void* callback_slot_data(int32_t slot_id);
// The reference count of a slot, or -1 when the id is not a slot (diagnostics and tests).
int32_t callback_slot_ref_count(int32_t slot_id);
int32_t callback_slot_count();

// Drops one reference of the slot a slot field names. kNoCallbackSlot and ids outside the
// table are ignored; a count never goes below 0. The slot stays in the table for reuse.
void release_callback_slot(callback_slot_field slot_field);

// Index of record in the handler table, appending it when no entry has the same bytes.
// -1 when the table cannot grow.
int32_t intern_callback_record(const callback_record* record);
int32_t handler_record_count();
const callback_record* handler_record(int32_t index);
