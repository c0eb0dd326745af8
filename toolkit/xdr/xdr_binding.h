// What the call-head coders need of each type index: the four per-procedure dispatchers
// and the record sizes used when decoding without a buffer, as one table of data.
//
// The table's storage belongs to the layer above (its RPC table set-up fills a type
// index's row); the one wiring point hands this layer the table's address once
// (xdr_set_bindings) and the coders only read it. Tests install a table of their own.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

using xdr_proc_dispatcher = bool_t (*)(XDR* xdrs, void* data, int32_t procedure);

// Type indexes 0..20.
constexpr int32_t kXdrTypeIndexCount = 21;

struct xdr_type_binding {
  xdr_proc_dispatcher call_args;       // application-to-host arguments
  xdr_proc_dispatcher call_result;     // application-to-host results
  xdr_proc_dispatcher revcall_args;    // host-to-application arguments
  xdr_proc_dispatcher revcall_result;  // host-to-application results
  uint32_t args_size;                  // largest argument record
  uint32_t result_size;                // largest result record
  uint32_t revcall_args_size;          // 1832
  uint32_t revcall_result_size;        // 1096
};

// The bindings by type index; a row counts only while its set_up flag is true.
struct xdr_binding_table {
  xdr_type_binding entries[kXdrTypeIndexCount];
  bool set_up[kXdrTypeIndexCount];
};

// Hands the coders the table they read from now on; the table is not copied and stays its
// owner's (it must outlive every use); nullptr takes it away.
void xdr_set_bindings(const xdr_binding_table* table);
// The binding of a type index; nullptr when no table is installed, the index is outside
// 0..20, or its row is not set up.
const xdr_type_binding* xdr_binding_for_type(int32_t type_index);
