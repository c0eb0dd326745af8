// Handlers of the calls the host makes to the application. Each takes the decoded
// reversed-call record and returns its reply record (owned by the handler).
#pragma once

#include "toolkit/api/rpc_records.h"

using revcall_handler = rpc_reply_record* (*)(rpc_call_record* call);

rpc_reply_record* call_TkParameterFilter_func(rpc_call_record* call);  // reversed procedure 97
rpc_reply_record* call_TkParameterAction_func(rpc_call_record* call);  // reversed procedure 98
