// The shapes of the routines that serve a call a peer makes to this process and code its
// payload. The session engine calls them; the comm app interface table of the client
// layer supplies them.
#pragma once

#include <cstdint>

#include "toolkit/xdr/call_xdr.h"

// A release closure {function, context}, invoked as release(closure, data).
struct service_release;
using service_release_fn = void (*)(service_release* closure, void* data);
struct service_release {
  service_release_fn release;
  void* context;
};

// Serves one call: request_slot holds the decoded request record; arg_release releases
// the engine's bookkeeping of the arguments; the function leaves its result in *out_data
// and a closure that releases what it decoded in *out_release. 1 ok, 0 failure.
using service_function = int32_t (*)(void** request_slot, service_release* arg_release, void** out_data,
                                     service_release** out_release);
// Generators and getters take a function number; none when it is unknown.
using service_fcn_gen = service_function (*)(int32_t function_number);
using xdr_routine_getter = xdr_record_routine (*)(int32_t function_number);
