/*
 * Takes the place of the client core's call functions, so that code under test runs without a
 * server. A test queues answers with script(), runs its code, and then reads what was asked
 * through calls(). Both call functions go through run(), which uses up one scripted reply per
 * call, in order. Everything sits in one unlocked process-wide state, so reset() is needed between
 * tests.
 */
#include "tests/support/fake_core/fake_core.h"

#include <deque>
#include <map>

#include "toolkit/client/core.h"

namespace fake_core {
namespace {

// long_state is the latest pair set and is copied into each recorded call; long_states keeps the
// full history of the settings.
struct State {
  int32_t prod_mode = 0;
  std::map<int32_t, size_t> args_sizes;
  std::deque<ScriptedReply> scripts;
  std::vector<RecordedCall> calls;
  std::vector<std::pair<int32_t, int32_t>> long_states;
  std::pair<int32_t, int32_t> long_state{0, 0};
};

State& state() {
  static State s;
  return s;
}

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

int32_t run(bool prod, int32_t type_index, int32_t procedure, rpc_call_record* call, rpc_reply_record* reply,
            int32_t allocate_reply) {
  State& s = state();
  RecordedCall rec;
  rec.type_index = type_index;
  rec.procedure = procedure;
  rec.via_prod_client = prod;
  rec.allocate_reply = allocate_reply;
  rec.long_call_state = s.long_state;
  if (call != nullptr) {
    rec.procedure_word = call->procedure;
    rec.args_null = call->args == nullptr;
    // The argument's size cannot be told from its pointer, so the bytes are copied only for
    // procedures registered with set_args_size(); for others args stays empty.
    auto size = s.args_sizes.find(procedure);
    if (call->args != nullptr && size != s.args_sizes.end()) {
      const auto* a = static_cast<const unsigned char*>(call->args);
      rec.args.assign(a, a + size->second);
    }
  }
  ScriptedReply script;
  if (!s.scripts.empty()) {
    script = std::move(s.scripts.front());
    s.scripts.pop_front();
  } else {
    // With no script left the call fails, so an unexpected extra call shows up as an error.
    script.fail = true;
  }
  if (reply != nullptr) rec.reply_procedure = reply->procedure;
  // Checked before anything is written to the result, over as many bytes as the script would copy;
  // an empty script result counts as zero-filled.
  if (reply != nullptr && reply->result != nullptr)
    rec.result_zero_filled = all_zero(reply->result, script.result.size());
  // Recorded before the script acts, so failing calls are listed too and a during callback already
  // finds its own call in calls().
  s.calls.push_back(rec);
  if (script.during) script.during(call);
  if (script.fail || reply == nullptr || reply->result == nullptr) return 0;
  // An answer callback fills the reply itself; the flag, procedure and bytes below are then not
  // set.
  if (script.answer) return script.answer(reply) ? 1 : 0;
  reply->reply_flag = 0;
  reply->procedure = static_cast<uint32_t>(procedure);
  // The caller's result buffer must hold at least the scripted number of bytes.
  std::memcpy(reply->result, script.result.data(), script.result.size());
  return 1;
}

}  // namespace

void reset() { state() = State{}; }
void set_prod_mode(int32_t mode) { state().prod_mode = mode; }
void set_args_size(int32_t procedure, size_t bytes) { state().args_sizes[procedure] = bytes; }
void script(ScriptedReply reply) { state().scripts.push_back(std::move(reply)); }
const std::vector<RecordedCall>& calls() { return state().calls; }
const std::vector<std::pair<int32_t, int32_t>>& long_call_states() { return state().long_states; }

}  // namespace fake_core

int32_t call_client(int32_t type_index, int32_t procedure, rpc_call_record* call, rpc_reply_record* reply,
                    int32_t allocate_reply) {
  return fake_core::run(false, type_index, procedure, call, reply, allocate_reply);
}

int32_t prod_client(int32_t type_index, int32_t procedure, rpc_call_record* call, rpc_reply_record* reply,
                    int32_t allocate_reply) {
  return fake_core::run(true, type_index, procedure, call, reply, allocate_reply);
}

// The mode set by a test applies to type index 0 only; other indexes report 0.
int32_t get_prod_client_mode(int32_t type_index) { return type_index == 0 ? fake_core::state().prod_mode : 0; }

// Stays in force for the calls that follow until it is set again or reset() clears it.
void set_long_call_state(int32_t long_call, int32_t busy) {
  auto& s = fake_core::state();
  s.long_state = {long_call, busy};
  s.long_states.emplace_back(long_call, busy);
}
