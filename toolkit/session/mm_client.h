// The message-module client: the message formats of the message-module protocol, one
// stub per procedure of the module (each call with the module call time-out), the queue
// wrappers at this process's own module and the lock shared with it.
//
// Results: stubs answer their own reply record (valid until their next call) or nullptr
// when the call failed; the queue wrappers answer 1 (got one), 0 (nothing) or -1
// (failure); delete_queued_request and send_shutdown 1 or 0; are_you_alive 1 alive,
// 0 not alive, -1 no answer, -2 no portmapper. Nothing throws. The declarations live in
// the session layer's internal header, which the session pieces share.
#pragma once

#include "toolkit/session/session_internal.h"
