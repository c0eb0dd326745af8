// The pattern every request stub follows: a zero-filled result buffer, a call record that
// names the procedure and points at the argument record, and one exchange through the
// client core (prod_client when the prod-client flag of type index 0 is on).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "toolkit/vocabulary/proc_records.h"

// The result buffer of one call: kStubResultBufferBytes for the older procedures, the
// record's own size for the newer ones; zero-filled when constructed (one per exchange).
template <class Record, int32_t Procedure>
class stub_result_buffer {
 public:
  static_assert(std::is_trivially_copyable_v<Record>);
  static constexpr size_t kBytes =
      Procedure < kFirstNewerProcedure ? std::max(kStubResultBufferBytes, sizeof(Record)) : sizeof(Record);

  stub_result_buffer() : record_(new (bytes_) Record()) {}
  Record* record() { return record_; }
  void* data() { return bytes_; }

 private:
  alignas(std::max_align_t) unsigned char bytes_[kBytes] = {};
  Record* record_;
};

// One exchange with the host through the client core, type index 0. args may be null.
// True when the reply was received and decoded into result. On failure whatever the
// reply had already allocated in result is released (result must start zero-filled).
// always_call_client skips prod_client whatever the prod-client flag says (the toolkit's
// own hand-shake calls).
bool stub_exchange(int32_t procedure, void* args, void* result, bool always_call_client = false);
