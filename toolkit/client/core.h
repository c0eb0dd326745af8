// Entry points of the async client core that the request stubs call.
//
// How the client layer says success or failure (all its headers):
// - calls, predicates and setters answer int32_t 1 for success or yes and 0 for failure
//   or no: the form the request stubs and the reverse-call records carry;
// - lookups and registrations that hand out a place answer its index or slot id, -1 when
//   there is none;
// - setup_serverside_rpc answers kSetupOk (1) or one of its kSetup* failure codes;
// - the outcome of a call to the host stays in the last comm status (core_state.h): 0
//   success, 1 retry, 2 no peer, else the session engine's status;
// - nothing throws.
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
