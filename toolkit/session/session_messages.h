// The session-message layer: agreeing a session with a peer through the message modules
// (request, accept, reject, cancel, abort), serving the requests other processes queue
// for this one, the caches of cancelled requests and aborted sessions, the request-id
// counters and the shut-down sequence of the communication layer.
//
// Results: session operations answer a com_ses_result (COM_SES_SUCCESS 0, else 1-7 as
// named in the enum); accessors and predicates answer 1/0 or bool. Nothing throws. The
// declarations live in the session layer's internal header, which the session pieces
// share.
#pragma once

#include "toolkit/session/session_internal.h"
