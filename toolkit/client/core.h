// Entry points of the async client core that the request stubs call.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/rpc_records.h"

// One call to the host: 1 when the reply was received and decoded, else 0.
int32_t call_client(int32_t type_index, int32_t procedure, rpc_call_record* call, rpc_reply_record* reply,
                    int32_t allocate_reply);
// The same, counting nested calls and retrying while the last comm status says "retry".
int32_t prod_client(int32_t type_index, int32_t procedure, rpc_call_record* call, rpc_reply_record* reply,
                    int32_t allocate_reply);
// Non-zero when the request stubs of this type index go through prod_client.
int32_t get_prod_client_mode(int32_t type_index);
// Marks a long-running request (regenerate) around its exchange.
void set_long_call_state(int32_t long_call, int32_t busy);
