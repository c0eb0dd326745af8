// Text forms of session statuses and session-message reasons, used in log lines.
#pragma once

// "SUCCESS", "COM_SES_APPL_ERR", ... or "Invalid status %d".
const char* com_ses_status_name(int status);
// "SM_REASON_NULL", "SM_REJECT_DEADLOCK", ... or "Invalid reason %d".
const char* sm_reason_name(int reason);
