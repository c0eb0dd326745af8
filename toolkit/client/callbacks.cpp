/*
 * Keeps two tables of application functions and runs a parameter visit's filter and action when
 * the host calls back. register_visit_callback builds a record and add_callback_slot gives it an
 * id; a reversed call carries that id back, and the two call_ handlers look it up, check the kind,
 * run the function with the slot's application data and return its status. Slots are reference
 * counted and reused, so a registration must stay held until the host's last call for it. Handler
 * records are only appended. Both tables and the reply cells live in the client state.
 */
#include "toolkit/client/callbacks.h"

#include <cstring>

#include "platform/kit.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/revcall_handlers.h"

namespace {

// The client layer's record.
client_state& st() { return client_globals(); }

// ---- callback slot table (an xar of callback_record; slot id = index) ----------------

callback_record* slot_at(int32_t id) {
  return static_cast<callback_record*>(xar_element(st().callback_slots, id));
}

// Equal when every byte after the reference count matches.
bool same_content(const callback_record& a, const callback_record& b) {
  constexpr size_t skip = offsetof(callback_record, kind);
  return std::memcmp(reinterpret_cast<const char*>(&a) + skip, reinterpret_cast<const char*>(&b) + skip,
                     sizeof(callback_record) - skip) == 0;
}

// The status starts as TK_COMM_ERROR, so a handler that returns before running the application
// function reports a failure, not the status of an earlier call.
rpc_reply_record* prepare_reply(rpc_reply_record* reply, call_TkParameter_func_result* cell) {
  reply->reply_flag = 0;
  reply->procedure = 0;
  reply->result = cell;
  cell->status = TK_COMM_ERROR;
  return reply;
}

int32_t slot_of_call(const rpc_call_record* call) {
  return static_cast<int32_t>(call->callback_slot);  // 0xFFFFFFFF names slot -1
}

}  // namespace

int32_t add_callback_slot(const callback_record* record) {
  if (record == nullptr) return -1;
  if (st().callback_slots == nullptr) {
    st().callback_slots = xar_alloc(0, sizeof(callback_record), 1);
    if (st().callback_slots == nullptr) return -1;
  }
  callback_record entry = *record;
  entry.ref_count = 1;
  int32_t count = xar_count_or_minus_one(st().callback_slots);
  int32_t first_free = -1;
  for (int32_t i = 0; i < count; ++i) {
    callback_record* slot = slot_at(i);
    // A free slot keeps its old bytes and can match too; its count then goes from 0 to 1 and the
    // registration gets its former id back.
    if (same_content(*slot, entry)) {
      ++slot->ref_count;
      return i;
    }
    if (first_free < 0 && slot->ref_count == 0) first_free = i;
  }
  // Reuse waits until the whole table has been searched. With slot 0 free and slot 1 equal to the
  // new record, taking slot 0 at once would leave the same content in two slots.
  if (first_free >= 0) {
    *slot_at(first_free) = entry;
    return first_free;
  }
  return xar_append(&st().callback_slots, &entry);
}

int32_t register_visit_callback(callback_function function, callback_slot_field* slot_field, void* app_data,
                                int32_t kind) {
  int32_t id = -1;
  if (function != nullptr) {
    callback_record record;
    // Records are compared byte for byte, so the padding and reserved bytes must be zero or equal
    // registrations would not share a slot.
    std::memset(&record, 0, sizeof record);
    record.kind = kind;
    record.function = function;
    record.arg_routine = xdr_noop;
    record.result_routine = xdr_noop;
    record.app_data = app_data;
    id = add_callback_slot(&record);
  }
  if (slot_field != nullptr) *slot_field = static_cast<uint32_t>(id);  // zero-extended
  return id;
}

callback_function callback_slot_function(int32_t slot_id) {
  const callback_record* slot = slot_at(slot_id);
  if (slot == nullptr || slot->ref_count <= 0) return nullptr;
  return slot->function;
}

callback_function callback_slot_function_of_kind(int32_t slot_id, int32_t kind) {
  const callback_record* slot = slot_at(slot_id);
  if (slot == nullptr || slot->ref_count <= 0) return nullptr;
  // A slot of kCallbackAnyKind passes for either kind, so its registrant alone answers for the
  // function having the right signature.
  if (slot->kind != kCallbackAnyKind && slot->kind != kind) return nullptr;
  return slot->function;
}

void* callback_slot_data(int32_t slot_id) {
  const callback_record* slot = slot_at(slot_id);
  if (slot == nullptr || slot->ref_count <= 0) return nullptr;
  return slot->app_data;
}

int32_t callback_slot_ref_count(int32_t slot_id) {
  const callback_record* slot = slot_at(slot_id);
  return slot == nullptr ? -1 : slot->ref_count;
}

int32_t callback_slot_count() { return st().callback_slots == nullptr ? 0 : xar_count_or_minus_one(st().callback_slots); }

void release_callback_slot(callback_slot_field slot_field) {
  // The range test uses the full 64-bit field before it is narrowed: 0x100000001 is refused here,
  // whereas its low half would name slot 1.
  if (slot_field == kNoCallbackSlot || slot_field >= static_cast<uint64_t>(callback_slot_count())) return;
  callback_record* slot = slot_at(static_cast<int32_t>(slot_field));
  if (slot != nullptr && slot->ref_count > 0) --slot->ref_count;
}

int32_t intern_callback_record(const callback_record* record) {
  if (record == nullptr) return -1;
  for (int32_t i = 0; i < st().handler_count; ++i) {
    // Unlike the slot table, this comparison includes the reference count, so records that differ
    // only there get separate entries.
    if (std::memcmp(&st().handlers[i], record, sizeof(callback_record)) == 0) return i;
  }
  if (st().handler_count == INT32_MAX) return -1;
  size_t old_size = static_cast<size_t>(st().handler_count) * sizeof(callback_record);
  void* grown = st().handlers == nullptr ? getmem(old_size + sizeof(callback_record))
                                      : getmem_resize(st().handlers, old_size, old_size + sizeof(callback_record));
  if (grown == nullptr) return -1;
  // Table pointer and count change only once the memory is there. Growing may move the array, so a
  // pointer from handler_record must not be kept across this call.
  st().handlers = static_cast<callback_record*>(grown);
  st().handlers[st().handler_count] = *record;
  return st().handler_count++;
}

int32_t handler_record_count() { return st().handler_count; }

const callback_record* handler_record(int32_t index) {
  return index >= 0 && index < st().handler_count ? &st().handlers[index] : nullptr;
}

rpc_reply_record* call_TkParameterFilter_func(rpc_call_record* call) {
  rpc_reply_record* reply = prepare_reply(&st().filter_reply, &st().filter_status);
  if (call == nullptr) return reply;
  int32_t slot = slot_of_call(call);
  auto filter = reinterpret_cast<TkParameterFilter>(callback_slot_function_of_kind(slot, kCallbackFilter));
  if (filter == nullptr) return reply;
  auto* args = static_cast<call_TkParameterFilter_func_args*>(call->args);
  // Missing arguments still run the filter, with a null parameter; the action handler refuses them
  // because it reads both of its inputs from there.
  st().filter_status.status = filter(args != nullptr ? args->param : nullptr, callback_slot_data(slot));
  return reply;
}

rpc_reply_record* call_TkParameterAction_func(rpc_call_record* call) {
  rpc_reply_record* reply = prepare_reply(&st().action_reply, &st().action_status);
  if (call == nullptr || call->args == nullptr) return reply;
  int32_t slot = slot_of_call(call);
  auto action = reinterpret_cast<TkParameterAction>(callback_slot_function_of_kind(slot, kCallbackAction));
  if (action == nullptr) return reply;
  auto* args = static_cast<call_TkParameterAction_func_args*>(call->args);
  st().action_status.status = action(args->param, args->status, callback_slot_data(slot));
  return reply;
}
