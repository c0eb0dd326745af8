// Callback marks for test payload-coder tables: a product whose functions are marked
// answers each of their calls inside the acknowledgement instead of with a later reply.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/session/payload_coders.h"

constexpr int32_t kMaxMarkedFunctions = 1024;

// Marks the function numbers 0 to count - 1 (count at most kMaxMarkedFunctions) on every
// product of the table; with marked false the table holds no marks. The marks live for the
// whole process, as the table's pointers need.
inline void mark_every_function(payload_coder_table* table, bool marked, int32_t count) {
  static const std::array<callback_mark, kMaxMarkedFunctions> marks = [] {
    std::array<callback_mark, kMaxMarkedFunctions> all{};
    for (int32_t i = 0; i < kMaxMarkedFunctions; ++i) all[i] = callback_mark{i, 1};
    return all;
  }();
  if (count > kMaxMarkedFunctions) count = kMaxMarkedFunctions;
  for (int32_t product = 0; product < kPayloadProductCount; ++product) {
    table->callback_marks[product] = marked ? marks.data() : nullptr;
    table->callback_mark_count[product] = marked ? count : 0;
  }
}
