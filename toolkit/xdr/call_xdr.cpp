#include "toolkit/xdr/call_xdr.h"

#include <algorithm>

#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

namespace {

constexpr uint32_t kHostTextMax = 256;
// The binding table the layer above installed at the wiring point; read only. Wiring, so
// not in the layer's record (xdr_state.h).
const xdr_binding_table* g_bindings = nullptr;

struct split_word {
  int32_t type_index;
  int32_t procedure;
};

// Type index in bits 16-23; the procedure number is what remains once it is removed, so
// stray high bits leave a number outside every table.
split_word split_procedure_word(uint32_t word) {
  int32_t type_index = static_cast<int32_t>((word >> 16) & 0xFF);
  uint32_t rest = word - (static_cast<uint32_t>(type_index) << 16);
  return {type_index, static_cast<int32_t>(rest)};
}

// Allocates a zero-filled data buffer on decode when the record has none; never smaller
// than the largest record the table's routines fill.
bool ensure_data(XDR* xdrs, void** data, uint32_t entry_size, proc_xdr_table_id table, const char* caller,
                 const char* what) {
  if (xdrs->x_op != XDR_DECODE || *data != nullptr) return true;
  size_t size = std::max<size_t>(entry_size, proc_xdr_largest_record(table));
  comm_log_printf(caller, what, static_cast<int>(size));
  *data = getmem(size);
  if (*data == nullptr) {
    comm_log_error(caller, "Memory allocation failed");
    return false;
  }
  return true;
}

// Step 1 of every head: a null record pointer. Returns 1 to go on, 0 or 2 to stop with
// result 0 or 1.
template <typename Record>
int null_record(XDR* xdrs, Record** record, const char* caller, const char* what) {
  if (*record != nullptr) return 1;
  switch (xdrs->x_op) {
    case XDR_DECODE:
      comm_log_printf(caller, what, static_cast<int>(sizeof(Record)));
      *record = static_cast<Record*>(getmem(sizeof(Record)));
      if (*record == nullptr) {
        comm_log_error(caller, "Memory allocation failed");
        return 0;
      }
      return 1;
    case XDR_ENCODE:
      comm_log_error(caller, "Cannot encode into null");
      return 0;
    case XDR_FREE:
      comm_log_printf(caller, "nothing to free");
      return 2;
  }
  return 0;
}

template <typename Record>
void free_record(Record** record, void** data, const char* caller, const char* done) {
  getmem_free_and_clear(data);
  getmem_free(*record);
  *record = nullptr;
  comm_log_printf(caller, "%s", done);
}

// Runs a procedure's dispatcher. When decoding fails part-way, what the procedure's routine
// had already allocated (texts, arrays, optional records) is released at once: the data
// buffer may be a caller's own zero-filled record (a stub's result) that nobody runs the
// free mode over. The routines clear every pointer they release, so a later free of the
// same record finds nothing to release twice.
bool_t run_procedure(xdr_proc_dispatcher dispatch, XDR* xdrs, void* data, int32_t procedure) {
  if (dispatch(xdrs, data, procedure)) return TRUE;
  if (xdrs->x_op == XDR_DECODE) {
    XDR release{};
    release.x_op = XDR_FREE;
    dispatch(&release, data, procedure);
  }
  return FALSE;
}

bool_t code_call_head(XDR* xdrs, rpc_call_record* call) {
  int32_t word = static_cast<int32_t>(call->procedure);
  if (!xdr_bounded_string(xdrs, &call->host, kHostTextMax) || !xdr_u_int(xdrs, &call->rpc_number) ||
      !xdr_u_int(xdrs, &call->header1) || !xdr_u_int(xdrs, &call->header2) || !xdr_u_int(xdrs, &call->header3) ||
      !xdr_int(xdrs, &word))
    return FALSE;
  call->procedure = static_cast<uint32_t>(word);
  return TRUE;
}

// The two call heads: request (application to host) and reversed call (host to application).
bool_t code_call_body(XDR* xdrs, rpc_call_record* call, bool reversed, const char* caller) {
  if (!code_call_head(xdrs, call)) return FALSE;
  if (reversed && !xdr_u_int(xdrs, &call->callback_slot)) return FALSE;
  split_word split = split_procedure_word(call->procedure);
  comm_log_printf(caller, "simple_func_num is %d", split.procedure);
  const xdr_type_binding* binding = xdr_binding_for_type(split.type_index);
  if (binding == nullptr) return FALSE;
  xdr_proc_dispatcher dispatch = reversed ? binding->revcall_args : binding->call_args;
  if (dispatch == nullptr) return FALSE;
  if (!ensure_data(xdrs, &call->args, reversed ? binding->revcall_args_size : binding->args_size,
                   reversed ? kRevcallArgsTable : kProcArgsTable, caller,
                   reversed ? "going to get %d bytes" : "going to get %d bytes of memory for data"))
    return FALSE;
  return run_procedure(dispatch, xdrs, call->args, split.procedure);
}

bool_t code_call(XDR* xdrs, rpc_call_record** record, bool reversed, const char* caller) {
  if (record == nullptr) return FALSE;
  switch (null_record(xdrs, record, caller,
                      reversed ? "going to get %d bytes of memory for objp" : "going to get %d bytes")) {
    case 0:
      return FALSE;
    case 2:
      return TRUE;
  }
  bool_t ok = code_call_body(xdrs, *record, reversed, caller);
  if (xdrs->x_op == XDR_FREE) {
    // The record and its buffers go whatever the procedure's routine reported.
    xdr_bounded_string(xdrs, &(*record)->host, kHostTextMax);
    free_record(record, &(*record)->args, caller, reversed ? "XDR_FREE used" : "XDR_FREE used\n");
  }
  return ok;
}

}  // namespace

bool_t xdr_tkdev_fail() {
  report_serious_error("xdr_tkdev_fail", "Got a bad xdr call.");
  return FALSE;
}

bool_t xdr_noop(XDR*, void*) { return TRUE; }

void xdr_set_bindings(const xdr_binding_table* table) { g_bindings = table; }

const xdr_type_binding* xdr_binding_for_type(int32_t type_index) {
  if (g_bindings == nullptr || type_index < 0 || type_index >= kXdrTypeIndexCount) return nullptr;
  return g_bindings->set_up[type_index] ? &g_bindings->entries[type_index] : nullptr;
}

bool_t xdr_server_to_client_in16(XDR* xdrs, rpc_call_record** call) {
  return code_call(xdrs, call, false, "xdr_server_to_client_in16");
}

bool_t xdr_client_to_server_in16(XDR* xdrs, rpc_call_record** call) {
  return code_call(xdrs, call, true, "xdr_client_to_server_in16");
}

// Reply to a request. The reply flag is an XDR bool; only a reply with flag 0 carries the
// procedure word and the result. Decoding refuses a reply that carries no result, so the
// call fails instead of handing the stub its zero-filled buffer as the host's answer, and
// refuses a reply for another procedure than the one the record expects (the procedure
// word the caller left in the record, when not 0), so a result is only ever decoded into
// a buffer sized for it.
namespace {

bool_t code_reply_body(XDR* xdrs, rpc_reply_record* reply, const char* caller) {
  const uint32_t expected = reply->procedure;
  if (!xdr_bool(xdrs, &reply->reply_flag)) return FALSE;
  if (reply->reply_flag != 0) {
    if (xdrs->x_op != XDR_DECODE) return TRUE;
    comm_log_error(caller, "reply flag %d: the reply carries no result", reply->reply_flag);
    return FALSE;
  }
  int32_t word = static_cast<int32_t>(reply->procedure);
  if (!xdr_int(xdrs, &word)) return FALSE;
  split_word split = split_procedure_word(static_cast<uint32_t>(word));
  comm_log_printf(caller, "simple_func_num is %d\n", split.procedure);
  if (xdrs->x_op == XDR_DECODE) {
    if (expected != 0 && static_cast<uint32_t>(split.procedure) != expected) {
      comm_log_error(caller, "reply for procedure %d to a call of procedure %u", split.procedure, expected);
      return FALSE;
    }
    reply->procedure = static_cast<uint32_t>(split.procedure);
  }
  const xdr_type_binding* binding = xdr_binding_for_type(split.type_index);
  if (binding == nullptr || binding->call_result == nullptr) return FALSE;
  if (!ensure_data(xdrs, &reply->result, binding->result_size, kProcResultTable, caller,
                   "going to get %d bytes for data"))
    return FALSE;
  return run_procedure(binding->call_result, xdrs, reply->result, split.procedure);
}

bool_t code_answer_body(XDR* xdrs, rpc_reply_record* reply, const char* caller) {
  int32_t word = static_cast<int32_t>(reply->procedure);
  if (!xdr_int(xdrs, &reply->reply_flag) || !xdr_int(xdrs, &word)) return FALSE;
  reply->procedure = static_cast<uint32_t>(word);
  split_word split = split_procedure_word(reply->procedure);
  comm_log_printf(caller, "simple_func_num is %d", split.procedure);
  const xdr_type_binding* binding = xdr_binding_for_type(split.type_index);
  if (binding == nullptr || binding->revcall_result == nullptr) return FALSE;
  if (!ensure_data(xdrs, &reply->result, binding->revcall_result_size, kRevcallResultTable, caller,
                   "going to malloc %d bytes"))
    return FALSE;
  return run_procedure(binding->revcall_result, xdrs, reply->result, split.procedure);
}

bool_t code_reply(XDR* xdrs, rpc_reply_record** record, bool answer, const char* caller) {
  if (record == nullptr) return FALSE;
  switch (null_record(xdrs, record, caller,
                      answer ? "going to malloc %d bytes" : "going to get %d bytes of memory for objp")) {
    case 0:
      return FALSE;
    case 2:
      return TRUE;
  }
  bool_t ok = answer ? code_answer_body(xdrs, *record, caller) : code_reply_body(xdrs, *record, caller);
  if (xdrs->x_op == XDR_FREE)
    free_record(record, &(*record)->result, caller, answer ? "XDR_FREE used" : "XDR_FREE used\n");
  return ok;
}

}  // namespace

// Reply to a request. The reply flag is an XDR bool; only a reply with flag 0 carries the
// procedure word and the result. Decoding refuses a reply that carries no result, so the
// call fails instead of handing the stub its zero-filled buffer as the host's answer, and
// refuses a reply for another procedure than the one the record expects (the procedure
// word the caller left in the record, when not 0), so a result is only ever decoded into
// a buffer sized for it.
bool_t xdr_server_to_client_out16(XDR* xdrs, rpc_reply_record** record) {
  return code_reply(xdrs, record, false, "xdr_server_to_client_out16");
}

// Answer to a reversed call: reply flag, procedure word and result, always all three.
bool_t xdr_client_to_server_out16(XDR* xdrs, rpc_reply_record** record) {
  return code_reply(xdrs, record, true, "xdr_client_to_server_out16");
}

// The getters hand out the heads as plain record routines.
namespace {
bool_t request_routine(XDR* xdrs, void* record) {
  return xdr_server_to_client_in16(xdrs, static_cast<rpc_call_record**>(record));
}
bool_t reply_routine(XDR* xdrs, void* record) {
  return xdr_server_to_client_out16(xdrs, static_cast<rpc_reply_record**>(record));
}
bool_t reversed_call_routine(XDR* xdrs, void* record) {
  return xdr_client_to_server_in16(xdrs, static_cast<rpc_call_record**>(record));
}
bool_t answer_routine(XDR* xdrs, void* record) {
  return xdr_client_to_server_out16(xdrs, static_cast<rpc_reply_record**>(record));
}
}  // namespace

xdr_record_routine xdr_server_to_client_in16top(int32_t) {
  comm_log_printf("xdr_server_to_client_in16top", "Entered");
  return &request_routine;
}

xdr_record_routine xdr_server_to_client_out16top(int32_t) {
  comm_log_printf("xdr_server_to_client_out16top", "Entered");
  return &reply_routine;
}

xdr_record_routine xdr_client_to_server_in16top(int32_t) {
  comm_log_printf("xdr_client_to_server_in16top", "Entered");
  return &reversed_call_routine;
}

xdr_record_routine xdr_client_to_server_out16top(int32_t) {
  comm_log_printf("xdr_client_to_server_out16top", "Entered");
  return &answer_routine;
}
