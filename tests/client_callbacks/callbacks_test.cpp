// Callback slot table, handler record table and the reversed handlers 97 and 98.
// The tables live for the process; each test uses its own application data so that it
// holds also when every test runs in one process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/revcall_handlers.h"

namespace {

// Registers functions with their application data in counted slots, then runs the reversed
// handlers 97 and 98, which look up a slot by number, call its function and put the result in the
// reply. A Seen records what a callback received, and its address is also the application data,
// which keeps the records of different tests apart. Slots are released at the end of each test
// because the table outlasts it.
struct Seen {
  int calls = 0;
  // Starts as a non-null marker, so a callback that was given a null parameter can be told from
  // one that did not run.
  parameter_ref* param = reinterpret_cast<parameter_ref*>(1);
  TkError status = 0;
  void* data = nullptr;
};

TkError filter_fn(parameter_ref* p, void* data) {
  auto* seen = static_cast<Seen*>(data);
  ++seen->calls;
  seen->param = p;
  seen->data = data;
  // This result and the -23 of action_fn differ, so a reply shows which of the two functions
  // produced it.
  return 17;
}

TkError action_fn(parameter_ref* p, TkError status, void* data) {
  auto* seen = static_cast<Seen*>(data);
  ++seen->calls;
  seen->param = p;
  seen->status = status;
  seen->data = data;
  return -23;
}

TkError other_action_fn(parameter_ref*, TkError, void*) { return 0; }

// The overloads bring both function types to the common type the table stores. A function has to
// be cast back to its own type before it is called.
callback_function fn(TkParameterAction a) { return reinterpret_cast<callback_function>(a); }
callback_function fn(TkParameterFilter f) { return reinterpret_cast<callback_function>(f); }

// Slot fields are 64 bits wide and the table functions take a 32-bit index, so the upper half is
// dropped.
int32_t slot_of(callback_slot_field field) { return static_cast<int32_t>(field); }

TEST(CallbackSlots, SameFunctionAndDataShareOneSlotAndCountRegistrations) {
  Seen data;
  callback_slot_field first = 0, second = 0;
  ASSERT_GE(register_visit_callback(fn(action_fn), &first, &data), 0);
  ASSERT_GE(register_visit_callback(fn(action_fn), &second, &data), 0);
  EXPECT_EQ(first, second);
  EXPECT_LE(first, 0x7FFFFFFFull);  // a plain id, zero-extended
  EXPECT_EQ(callback_slot_ref_count(slot_of(first)), 2);

  // The count goes from 2 to 1 and the function must stay callable, because the second
  // registration still uses the slot.
  release_callback_slot(first);
  EXPECT_EQ(callback_slot_ref_count(slot_of(first)), 1);
  EXPECT_NE(callback_slot_function(slot_of(first)), nullptr);
  release_callback_slot(second);
  release_callback_slot(second);  // one release too many: the count stays at 0
  EXPECT_EQ(callback_slot_ref_count(slot_of(first)), 0);
}

TEST(CallbackSlots, ReleasedSlotsAreReusedBeforeTheTableGrows) {
  Seen a, b;
  callback_slot_field slot_a = 0;
  register_visit_callback(fn(action_fn), &slot_a, &a);
  release_callback_slot(slot_a);
  // Taken after the release, so at least one free slot is included in the count. Neither of the
  // two registrations below may raise it.
  const int32_t slots = callback_slot_count();

  // The same record again matches its released slot.
  callback_slot_field again = 0;
  register_visit_callback(fn(action_fn), &again, &a);
  EXPECT_EQ(again, slot_a);
  EXPECT_EQ(callback_slot_ref_count(slot_of(again)), 1);
  release_callback_slot(again);

  // A different record takes a free slot instead of appending.
  callback_slot_field slot_b = 0;
  register_visit_callback(fn(other_action_fn), &slot_b, &b);
  EXPECT_EQ(callback_slot_count(), slots);
  EXPECT_EQ(callback_slot_ref_count(slot_of(slot_b)), 1);
  EXPECT_EQ(callback_slot_data(slot_of(slot_b)), &b);
  release_callback_slot(slot_b);
}

TEST(CallbackSlots, NullFunctionTakesNoSlotAndReleasingUnknownIdsDoesNothing) {
  const int32_t slots = callback_slot_count();
  // The preset 123 shows that the field is written even when registration fails. The -1 is stored
  // as a 32-bit value with a zero upper half, not as 64 one bits.
  callback_slot_field field = 123;
  EXPECT_EQ(register_visit_callback(nullptr, &field, nullptr), -1);
  EXPECT_EQ(field, 0x00000000FFFFFFFFull);
  EXPECT_EQ(callback_slot_count(), slots);

  Seen data;
  callback_slot_field held = 0;
  register_visit_callback(fn(action_fn), &held, &data);
  const int32_t count = callback_slot_count();
  release_callback_slot(kNoCallbackSlot);
  // The count is the first id past the end. Together with the two forms of -1 it must leave the
  // held slot's count at 1.
  release_callback_slot(static_cast<callback_slot_field>(count));
  release_callback_slot(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(callback_slot_ref_count(slot_of(held)), 1);
  EXPECT_EQ(callback_slot_function(-1), nullptr);
  EXPECT_EQ(callback_slot_function(count), nullptr);
  release_callback_slot(held);
}

TEST(CallbackSlots, RecordsDifferingOnlyInTheirRoutinesGetDifferentSlots) {
  Seen data;
  callback_record r;
  std::memset(&r, 0, sizeof r);
  r.function = fn(action_fn);
  r.arg_routine = xdr_noop;
  r.result_routine = xdr_noop;
  r.app_data = &data;
  int32_t a = add_callback_slot(&r);
  // One changed field makes a different record. Both slots are held at the same time, so the
  // second cannot simply reuse the first.
  r.result_flag = 1;
  int32_t b = add_callback_slot(&r);
  EXPECT_NE(a, b);
  release_callback_slot(static_cast<callback_slot_field>(a));
  release_callback_slot(static_cast<callback_slot_field>(b));
}

TEST(HandlerRecords, EqualRecordsShareAnIndexAndNewOnesAreAppended) {
  // A static object keeps its address for the whole process, so no other object can appear under
  // it and match a record that stays in the table.
  static int marker;
  callback_record r;
  // The table compares whole records, so padding has to be zeroed too. Setting the fields alone
  // could leave equal records with different bytes.
  std::memset(&r, 0, sizeof r);
  r.function = reinterpret_cast<callback_function>(&filter_fn);
  r.arg_routine = xdr_noop;
  r.result_routine = xdr_noop;
  r.app_data = &marker;
  const int32_t before = handler_record_count();
  int32_t first = intern_callback_record(&r);
  EXPECT_EQ(first, before);
  EXPECT_EQ(intern_callback_record(&r), first);
  r.ref_count = 1;  // every byte counts in this table
  int32_t second = intern_callback_record(&r);
  EXPECT_EQ(second, before + 1);
  EXPECT_EQ(handler_record_count(), before + 2);
  EXPECT_EQ(handler_record(first)->app_data, &marker);
  EXPECT_EQ(handler_record(handler_record_count()), nullptr);
}

// ---- reversed calls 97 and 98 ----------------------------------------------------------

struct Reversed {
  call_TkParameterAction_func_args action_args{};
  call_TkParameterFilter_func_args filter_args{};
  rpc_call_record call{};
};

// Runs reversed call 97 or 98 naming slot with a decoded parameter (or none).
TkError run_reversed(int32_t procedure, uint32_t slot, bool with_param, Reversed& r) {
  r.call.procedure = static_cast<uint32_t>(procedure);
  r.call.callback_slot = slot;
  if (procedure == 98) {
    // The room is filled whether or not a parameter is passed. The pointer on the next line alone
    // decides, so a handler that took the room directly would be caught.
    r.action_args.param_room.type = 3;
    r.action_args.param = with_param ? &r.action_args.param_room : nullptr;
    r.action_args.status = -4;
    r.call.args = &r.action_args;
  } else {
    r.filter_args.param_room.type = 3;
    r.filter_args.param = with_param ? &r.filter_args.param_room : nullptr;
    r.call.args = &r.filter_args;
  }
  rpc_reply_record* reply =
      procedure == 98 ? call_TkParameterAction_func(&r.call) : call_TkParameterFilter_func(&r.call);
  EXPECT_NE(reply, nullptr);
  EXPECT_EQ(reply->reply_flag, 0);
  EXPECT_EQ(reply->procedure, 0u);
  // The status is copied out here, so callers do not hold on to the reply.
  return static_cast<const call_TkParameter_func_result*>(reply->result)->status;
}

TEST(ReversedHandlers, RunTheSlotsFunctionWithItsDataAndAnswerItsResult) {
  Seen seen_f, seen_a;
  callback_slot_field f = 0, a = 0;
  register_visit_callback(fn(filter_fn), &f, &seen_f);
  register_visit_callback(fn(action_fn), &a, &seen_a);

  Reversed rf, ra;
  EXPECT_EQ(run_reversed(97, static_cast<uint32_t>(f), true, rf), 17);
  EXPECT_EQ(seen_f.calls, 1);
  EXPECT_EQ(seen_f.param, &rf.filter_args.param_room);
  EXPECT_EQ(seen_f.data, &seen_f);

  EXPECT_EQ(run_reversed(98, static_cast<uint32_t>(a), true, ra), -23);
  EXPECT_EQ(seen_a.calls, 1);
  EXPECT_EQ(seen_a.param, &ra.action_args.param_room);
  EXPECT_EQ(seen_a.status, -4);
  EXPECT_EQ(seen_a.data, &seen_a);

  // A zero presence word hands the function a null parameter.
  Reversed none;
  // A missing parameter is not an error: the function still runs, its result -23 comes back, and
  // the marker in seen_a.param is replaced by null.
  EXPECT_EQ(run_reversed(98, static_cast<uint32_t>(a), false, none), -23);
  EXPECT_EQ(seen_a.param, nullptr);
  EXPECT_EQ(run_reversed(97, static_cast<uint32_t>(f), false, none), 17);
  EXPECT_EQ(seen_f.param, nullptr);

  release_callback_slot(a);
  release_callback_slot(f);
}

TEST(ReversedHandlers, SlotWithoutFunctionIsAnsweredCommErrorAndRunsNothing) {
  Seen seen;
  callback_slot_field held = 0, released = 0;
  register_visit_callback(fn(action_fn), &held, &seen);
  register_visit_callback(fn(filter_fn), &released, &seen);
  release_callback_slot(released);  // its visit has ended: the data may be gone

  // Read as a signed number, 0xFFFFFFFF is -1. The slot count is the first index past the end, and
  // the released slot is inside the table but no longer registered.
  const struct {
    const char* what;
    uint32_t slot;
  } cases[] = {
      {"slot -1", 0xFFFFFFFFu},
      {"out of range", static_cast<uint32_t>(callback_slot_count())},
      {"far out of range", 0x7FFFFFF0u},
      {"released slot", static_cast<uint32_t>(released)},
  };
  for (const auto& c : cases) {
    for (int32_t procedure : {97, 98}) {
      SCOPED_TRACE(std::string(c.what) + " in reversed call " + std::to_string(procedure));
      Reversed r;
      EXPECT_EQ(run_reversed(procedure, c.slot, true, r), TK_COMM_ERROR);
    }
  }
  // The held and the released slot share this record, so a stray call into either of them would be
  // counted.
  EXPECT_EQ(seen.calls, 0);
  release_callback_slot(held);
}

}  // namespace
