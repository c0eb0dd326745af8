// Handlers of the calls the host makes to the application. Each takes the decoded
// reversed-call record and returns its reply record (owned by the handler).
#pragma once

#include "toolkit/vocabulary/rpc_records.h"

using revcall_handler = rpc_reply_record* (*)(rpc_call_record* call);

rpc_reply_record* call_TkParameterFilter_func(rpc_call_record* call);  // reversed procedure 97
rpc_reply_record* call_TkParameterAction_func(rpc_call_record* call);  // reversed procedure 98

// The host's system calls: 2 user_initialize, 3 user_terminate, 73 tkdev_get_frnpgm_version,
// 74 tkdev_send_tkdevdat_info, 75 reverse_mode_prod, 89 tk_client_exit, 107 tk_host_exit
// and 127 ping_async_pdev. Their handlers belong to the connection layer (connect/), which
// sits above this one; this is the one hook through which it hands them down. The
// connection layer installs them (connect_install_system_calls) before its connect call;
// until then these entries have no handler and the host's calls of them are refused.
struct system_revcall_handlers {
  revcall_handler user_initialize;           // 2
  revcall_handler user_terminate;            // 3
  revcall_handler get_frnpgm_version;        // 73
  revcall_handler send_tkdevdat_info;        // 74
  revcall_handler reverse_mode_prod;         // 75
  revcall_handler client_exit;               // 89
  revcall_handler host_exit;                 // 107
  revcall_handler ping_async_pdev;           // 127
};
// Enters the handlers in the reverse-call table (a null member leaves its entry without
// a handler). Installing again replaces them.
void set_system_revcall_handlers(const system_revcall_handlers& handlers);
