// Text forms of session statuses and session-message reasons, used in log lines.
#pragma once

#include "toolkit/vocabulary/peer_types.h"

// "SUCCESS", "COM_SES_APPL_ERR", ... or "Invalid status %d".
const char* com_ses_status_name(int status);
// "SM_REASON_NULL", "SM_REJECT_DEADLOCK", ... or "Invalid reason %d".
const char* sm_reason_name(int reason);
// "%d.%d.%d.%d" of the four fields.
const char* session_id_text(const Session_Id& id);
// "host:rpcnum.rpcversion" for sockets, "ANONPIPES", "UNINITIALIZED" or "UNKNOWN TYPE".
const char* channel_address_text(const PeerChannelAddress& address);
