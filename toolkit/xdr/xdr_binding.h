// What the call-record coders need from the RPC table of a type index: the four
// per-procedure dispatchers and the record sizes used when decoding without a buffer.
// The client layer installs the provider when it sets its RPC table up; tests install
// their own.
#pragma once

#include <cstdint>

#include <rpc/xdr.h>

using xdr_proc_dispatcher = bool_t (*)(XDR* xdrs, void* data, int32_t procedure);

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

// Returns the binding of a type index, or nullptr when the index has no set-up entry.
using xdr_binding_provider = const xdr_type_binding* (*)(int32_t type_index);

void xdr_set_binding_provider(xdr_binding_provider provider);
// nullptr when no provider is installed, the index is outside 0..20, or the entry is not set up.
const xdr_type_binding* xdr_binding_for_type(int32_t type_index);
