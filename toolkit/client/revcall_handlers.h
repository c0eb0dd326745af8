// Handlers of the calls the host makes to the application. Each takes the decoded
// reversed-call record and returns its reply record (owned by the handler).
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/rpc_records.h"

using revcall_handler = rpc_reply_record* (*)(rpc_call_record* call);

rpc_reply_record* call_TkParameterFilter_func(rpc_call_record* call);  // reversed procedure 97
rpc_reply_record* call_TkParameterAction_func(rpc_call_record* call);  // reversed procedure 98

// One of the host's system calls (initialise, terminate, version and toolkit data, the
// go-ahead of a prod-mode call, exits, ping): its reverse-call procedure number and its
// handler. Their handlers and their one list belong to the connection layer (connect/),
// which sits above this one; set_system_revcall_handlers is the one hook through which it
// hands them down. Until the list is installed these procedures have no handler and the
// host's calls of them are refused.
struct system_revcall {
  int32_t procedure;
  revcall_handler handler;
};
// Enters the handlers of the list (count entries) in the reverse-call table, after taking
// away those of the list installed before: installing again replaces the list, and an
// empty list (nullptr, 0) leaves the system calls without handlers. Entries whose
// procedure is outside the table are ignored.
void set_system_revcall_handlers(const system_revcall* calls, int32_t count);
