// Peer bytes into the four call-record heads. The first byte picks the head and the
// host's word size; the rest is the record. Each head is decoded as the call layer does
// (a new record, then the free pass), and once more into records kept for the process,
// where a head that decodes must encode again and make the round trip to the same values
// and bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "round_trip.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/word_size.h"

namespace {

// Procedures with a result record, for replies decoded into a caller's exact-size buffer.
const std::vector<int32_t>& result_procedures() {
  static const std::vector<int32_t> all = [] {
    std::vector<int32_t> p;
    for (int32_t n = 0; n < kProcXdrTableSize; ++n) {
      const proc_xdr_entry* entry = proc_xdr_table_entry(kProcResultTable, n);
      if (entry != nullptr && entry->xdr != nullptr) p.push_back(n);
    }
    return p;
  }();
  return all;
}

// Buffers of the round trips: the records the decoding allocates when it is given none.
constexpr size_t kArgsBytes = 2056;
constexpr size_t kResultBytes = 2056;
constexpr size_t kRevcallArgsBytes = kRevcallArgsRecordSize;
constexpr size_t kRevcallResultBytes = kRevcallResultRecordSize;

rpc_call_record** lasting_call(uint64_t key, size_t args_size) {
  auto** slot = static_cast<rpc_call_record**>(lasting_block(key, sizeof(rpc_call_record*)));
  if (*slot == nullptr) {
    *slot = static_cast<rpc_call_record*>(lasting_block(key + 1, sizeof(rpc_call_record)));
    (*slot)->args = lasting_block(key + 2, args_size);
  }
  return slot;
}

rpc_reply_record** lasting_reply(uint64_t key, size_t result_size) {
  auto** slot = static_cast<rpc_reply_record**>(lasting_block(key, sizeof(rpc_reply_record*)));
  if (*slot == nullptr) {
    *slot = static_cast<rpc_reply_record*>(lasting_block(key + 1, sizeof(rpc_reply_record)));
    (*slot)->result = lasting_block(key + 2, result_size);
  }
  return slot;
}

// A stub's call: the reply must be for the called procedure and fit its result record.
void reply_into_buffer(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int32_t procedure = result_procedures()[data[0] % result_procedures().size()];
  const proc_xdr_entry* entry = proc_xdr_table_entry(kProcResultTable, procedure);
  void* result = std::calloc(1, entry->record_size);
  rpc_reply_record reply{0, static_cast<uint32_t>(procedure), result};
  rpc_reply_record* record = &reply;
  fuzz_decode(data + 1, size - 1, [&](XDR* x) { return xdr_server_to_client_out16(x, &record); });
  // What the result holds is released by the procedure's routine; the buffer is the caller's.
  fuzz_free([&](XDR* x) { return xdr_call_result(x, result, procedure); });
  std::free(result);

  // The same into a result buffer of the procedure's own size, kept for the process.
  rpc_reply_record** kept = lasting_reply(0x100000000ull * 10 + 3 * static_cast<uint64_t>(procedure),
                                          entry->record_size);
  check_round_trip(data + 1, size - 1,
                   reply_head_codec(kept, false, entry->record_size, static_cast<uint32_t>(procedure)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  const uint8_t selector = data[0];
  set_wordsize_mode((selector & 0x10) ? 1 : 2);
  data += 1;
  size -= 1;
  if (selector & 0x4) {
    reply_into_buffer(data, size);
    return 0;
  }
  switch (selector & 0x3) {
    case 0: {
      rpc_reply_record* reply = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_server_to_client_out16(x, &reply); });
      check_round_trip(data, size, reply_head_codec(lasting_reply(0, kResultBytes), false, kResultBytes, 0));
      break;
    }
    case 1: {
      rpc_call_record* call = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_client_to_server_in16(x, &call); });
      check_round_trip(data, size, call_head_codec(lasting_call(3, kRevcallArgsBytes), true, kRevcallArgsBytes));
      break;
    }
    case 2: {
      rpc_call_record* call = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_server_to_client_in16(x, &call); });
      check_round_trip(data, size, call_head_codec(lasting_call(6, kArgsBytes), false, kArgsBytes));
      break;
    }
    case 3: {
      rpc_reply_record* answer = nullptr;
      fuzz_decode_and_free(data, size, [&](XDR* x) { return xdr_client_to_server_out16(x, &answer); });
      check_round_trip(data, size,
                       reply_head_codec(lasting_reply(9, kRevcallResultBytes), true, kRevcallResultBytes, 0));
      break;
    }
  }
  return 0;
}
