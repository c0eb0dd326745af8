// The host's system calls to the application besides the initialise call: terminate,
// version query, toolkit data, the prod-mode go-ahead, client exit, host exit and ping.
// Their handlers, with user_initialize, reach the client core's reverse-call table
// through its one hook (set_system_revcall_handlers); connect_install_system_calls puts
// them there and must run before the connect call. The list of their procedure numbers
// is connect_install_system_calls' own.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/rpc_records.h"

// Enters the handlers of the host's system calls in the reverse-call table (replacing any
// installed before) and registers the initialise handler's record in the handler table.
void connect_install_system_calls();

rpc_reply_record* user_terminate(rpc_call_record* call);
rpc_reply_record* tkdev_get_frnpgm_version(rpc_call_record* call);
rpc_reply_record* tkdev_send_tkdevdat_info(rpc_call_record* call);
rpc_reply_record* reverse_mode_prod(rpc_call_record* call);
rpc_reply_record* tk_client_exit(rpc_call_record* call);
rpc_reply_record* tk_host_exit(rpc_call_record* call);
rpc_reply_record* ping_async_pdev(rpc_call_record* call);

// n + 1, wrapping at the int32 range instead of overflowing.
int32_t ping_reply_value(int32_t n);
// The client-exit hook: does nothing and answers 1.
int32_t client_exit_hook();

