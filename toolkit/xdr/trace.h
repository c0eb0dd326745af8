// Call trace: when a debug switch is set in the environment, every call that crosses the
// wire is traced on standard output — a time-stamped line when a call or an answer is
// sent, one when a reply or a reversed call is received, optionally the coded values, and
// a line for every record that fails to code.
//
// Two flag words (in the layer's record, xdr_state.h), both 0 at start and after
// reset_xdr_state, and set once when the connection starts:
//   the call-trace word (calls to the host):       1 writes the lines, 2 adds the data dump;
//   the reversed-call word (calls from the host):  4 writes the lines, 8 adds the data dump.
// Both receive the same number, so one setting switches any combination on (15: all).
//
// A dispatcher makes one call before coding, one after it and one when the coding fails:
//   xdr_trace_before(direction, xdrs->x_op, procedure, data);
//   ... code ...
//   ok ? xdr_trace_after(direction, xdrs->x_op, procedure, data)
//      : xdr_trace_failed(direction, xdrs->x_op, procedure);
// An encoder writes its line before coding, a decoder after it; freeing writes none.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

// ---- switches ---------------------------------------------------------------------
// Reads TKDEV_OST_DEBUG or, when that is not set at all, HOSTTK_OST_DEBUG. A value that is
// present and not empty is parsed as a decimal integer into the call-trace word, copied
// into the reversed-call word and returned; otherwise returns 0 and changes nothing.
int32_t read_ost_debug_env();
// Stores the reversed-call word and returns it.
int32_t set_xdr_trace_flags(int32_t flags);
int32_t get_call_trace_flags();
int32_t get_revcall_trace_flags();

constexpr int32_t kTraceCallLines = 1;
constexpr int32_t kTraceCallData = 2;
constexpr int32_t kTraceRevcallLines = 4;
constexpr int32_t kTraceRevcallData = 8;

// ---- what the trace reads from the procedure tables ---------------------------------
// The print routine of a procedure table entry: (data pointer, label).
using xdr_print_routine = void (*)(void* data, const char* label);

enum class xdr_trace_direction {
  call_args,       // arguments of a call to the host
  call_result,     // result of a call to the host
  revcall_args,    // arguments of a call from the host
  revcall_result,  // result of a call from the host (the application's answer)
};

struct xdr_trace_print {
  xdr_print_routine print;  // nullptr: the record has no data dump
  const char* label;
};

// The name tables (indexed by procedure number; a null name is not traced) and the print
// routine of a procedure's record in a direction. Numbers outside a name table are traced
// by number. print_of may be null, and answers {nullptr, nullptr} for numbers outside
// its tables.
struct xdr_trace_tables {
  const char* const* proc_names;
  int32_t proc_name_count;
  const char* const* revcall_names;
  int32_t revcall_name_count;
  xdr_trace_print (*print_of)(xdr_trace_direction direction, int32_t procedure);
};

// Installs the tables the trace reads; nullptr goes back to the procedure tables of this build.
void xdr_set_trace_tables(const xdr_trace_tables* tables);

// ---- dispatcher calls --------------------------------------------------------------
// The side and action texts of each direction are fixed here:
//   direction        before coding                 after coding                   failure (encode / other)
//   call_args        "Foreign program" "Sending"   "Host" "Received"              "Foreign program" / "Host"
//   call_result      "Host" "Sending"              "Foreign program" "Received"   "Host" / "Foreign program"
//   revcall_args     "Host" "Sending"              "Foreign program" "Received"   "Host" / "Foreign program"
//   revcall_result   "Foreign program" "Sending"   "Host" "Receiving"             "Foreign program" / "Host"
void xdr_trace_before(xdr_trace_direction direction, enum xdr_op op, int32_t procedure, void* data);
void xdr_trace_after(xdr_trace_direction direction, enum xdr_op op, int32_t procedure, void* data);
void xdr_trace_failed(xdr_trace_direction direction, enum xdr_op op, int32_t procedure);

// ---- line writers -------------------------------------------------------------------
// (XDR operation, when, procedure number, data, side, action); when is 0 before the coding
// and 1 after it, and a line is written only when the operation equals when.
void trace_call_args(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                     const char* action);
void trace_call_result(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                       const char* action);
void xdr_trace_request(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                       const char* action);
void xdr_trace_reply(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                     const char* action);
// Failure lines: calls to the host, calls from the host.
void trace_xdr_failure(enum xdr_op op, int32_t procedure, const char* side);
void xdr_trace_failure(enum xdr_op op, int32_t procedure, const char* side);

// ---- data dumps ---------------------------------------------------------------------
// The print routine of an int32 field: "\t<label> (int) : [<value>]".
void trace_print_int(void* data, const char* label);
