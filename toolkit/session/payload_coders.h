// The payload coders of the session layer: what it codes a packet's application payload
// with and serves a peer's call with, as one table of data. Per interface number and
// interface version: the getter of the request routine, the getter of the reply routine
// and the generator of the service function; per product: the procedures whose reply
// comes inside the acknowledgement of the call.
//
// Only the layer above knows the application's payloads: it owns the table's storage and
// fills its rows (the comm app interface registrations and the RPC table's set-up). The
// one wiring point hands the session layer the table's address once
// (set_payload_coders); the session layer only reads it. No table, or no row for an
// interface, means no coder and no service.
#pragma once

#include <cstdint>

#include "toolkit/session/service_types.h"

// Rows of the table: interfaces 0..2 (calls to the host) and 10..12 (the host's calls
// back), the connect interface and room to spare.
constexpr int32_t kPayloadInterfaceCount = 12;
// Products whose procedures carry may-call-back marks: interface number % 10 in 0..2.
constexpr int32_t kPayloadProductCount = 3;

// The coders of one interface number and version (a row is used once in_use is 1).
struct payload_coder_entry {
  int32_t in_use;
  int32_t interface_number;
  int32_t interface_version;
  xdr_routine_getter request_getter;
  xdr_routine_getter reply_getter;
  service_fcn_gen service_generator;
};

// The mark of one function number: a set mark (mark != 0 and function_number equal to
// the index) says the call's reply comes inside the acknowledgement.
struct callback_mark {
  int32_t function_number;
  int32_t mark;
};

struct payload_coder_table {
  payload_coder_entry interfaces[kPayloadInterfaceCount];
  // Per product: marks indexed by function number, or null (every procedure may call back).
  const callback_mark* callback_marks[kPayloadProductCount];
  int32_t callback_mark_count[kPayloadProductCount];
};

// Hands the session layer the table it reads from now on; the table is not copied and
// stays its owner's (it must outlive every use); nullptr takes it away.
void set_payload_coders(const payload_coder_table* table);
const payload_coder_table* get_payload_coders();

// The first row in use for the ids, or nullptr (no table, or no such row).
const payload_coder_entry* find_payload_coders(int32_t interface_number, int32_t interface_version);
// The row's getters and generator, or nullptr when there is no row or it has none. The
// session layer codes and serves with them, and the layer that fills the rows reads
// them back through them too. service_fcn_generator also writes a comm-log line
// when there is no row.
xdr_routine_getter get_xdr_gen_fcn_req(int32_t interface_number, int32_t interface_version);
xdr_routine_getter get_xdr_gen_fcn_reply(int32_t interface_number, int32_t interface_version);
service_fcn_gen service_fcn_generator(int32_t interface_number, int32_t interface_version);

// 1 when a call of the function may be answered later by a call back (REPLY_TRANSFER), 0
// when its reply comes inside the acknowledgement. Interface 4, interfaces whose number
// % 10 is outside 0..2, a product without marks and function numbers outside its marks
// answer 1.
int32_t procedure_may_call_back(int32_t interface_number, int32_t function_number);
