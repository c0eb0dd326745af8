// A stand-in for the async client core: records every call a request stub makes and
// answers with a scripted reply written into the stub's result buffer, or a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolkit/vocabulary/rpc_records.h"

namespace fake_core {

struct RecordedCall {
  int32_t type_index = -1;
  int32_t procedure = -1;          // the procedure argument of the core call
  uint32_t procedure_word = 0;     // what the stub stored in the call record
  bool via_prod_client = false;
  int32_t allocate_reply = -1;
  bool args_null = true;
  std::vector<unsigned char> args;  // copy of the argument record (size set per procedure)
  bool result_zero_filled = false;  // the scripted reply's span of the buffer was zero on entry
  uint32_t reply_procedure = 0;     // the reply record's procedure word on entry
  std::pair<int32_t, int32_t> long_call_state;  // state when the call reached the core
};

struct ScriptedReply {
  bool fail = false;                   // the core returns 0 and writes nothing
  std::vector<unsigned char> result;   // bytes written at the start of the result buffer
  // Runs while the call is "in flight", before the reply is written (e.g. a reversed call).
  std::function<void(rpc_call_record* call)> during;
  // When set, writes the reply in place of result (e.g. decodes wire bytes into the
  // stub's reply record); false makes the exchange fail.
  std::function<bool(rpc_reply_record* reply)> answer;
};

template <class R>
ScriptedReply reply_with(const R& record) {
  static_assert(std::is_trivially_copyable_v<R>);
  ScriptedReply r;
  r.result.resize(sizeof(R));
  std::memcpy(r.result.data(), &record, sizeof(R));
  return r;
}
inline ScriptedReply failure() {
  ScriptedReply r;
  r.fail = true;
  return r;
}

// Forgets calls, scripts, argument sizes and long-call states; prod mode off.
void reset();
void set_prod_mode(int32_t mode);
// Number of argument bytes to copy for a procedure (0 = copy nothing).
void set_args_size(int32_t procedure, size_t bytes);
// Queues the reply of the next call; a call with nothing queued fails.
void script(ScriptedReply reply);
const std::vector<RecordedCall>& calls();
// Every set_long_call_state call, in order.
const std::vector<std::pair<int32_t, int32_t>>& long_call_states();

}  // namespace fake_core
