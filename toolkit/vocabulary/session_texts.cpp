/*
 * Turns codes, ids and addresses into text. Fixed names are constant strings, while composed text
 * goes into a static buffer, one per function. A composed result therefore holds only until that
 * function composes another, so a caller needing two at once copies the first.
 */
#include "toolkit/vocabulary/session_texts.h"

#include <arpa/inet.h>

#include <cstdio>

const char* com_ses_status_name(int status) {
  static const char* const kNames[] = {"SUCCESS",          "COM_SES_APPL_ERR", "COM_SES_PROTO_ERR",
                                       "COM_SES_TRANSP_ERR", "COM_SES_ADDR_ERR", "COM_SES_PROC_ERR",
                                       "COM_SES_TIMEOUT_ERR", "COM_SES_UNKNOWN_ERR"};
  static char text[40];
  if (status >= 0 && status < 8) return kNames[status];
  std::snprintf(text, sizeof text, "Invalid status %d", status);
  return text;
}

const char* sm_reason_name(int reason) {
  static const char* const kNames[] = {"SM_REASON_NULL",   "SM_REJECT_DEADLOCK", "SM_ABORT_ERROR",  "SM_ABORT_NO_PROC",
                                       "SM_ABORT_PROC_DIED", "SM_ABORT_USER_REQ", "SM_CANCEL_PROTO", "SM_REJECT_PROTO"};
  static char text[40];
  if (reason >= 0 && reason < 8) return kNames[reason];
  std::snprintf(text, sizeof text, "Invalid reason %d", reason);
  return text;
}

const char* session_id_text(const Session_Id& id) {
  // Four numbers of at most 11 characters, three dots and the terminator take 48 bytes.
  static char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", id.serial, id.process_id, id.host_number,
                static_cast<int>(id.microseconds));
  return text;
}

const char* channel_address_text(const PeerChannelAddress& address) {
  static char text[INET6_ADDRSTRLEN + 32];
  switch (address.address_type) {
    case 0:
      return "UNINITIALIZED";
    case 1: {
      // Stays empty when the length is neither 4 nor 16, so number 322 and version 1 then print as
      // ":322.1".
      char host[INET6_ADDRSTRLEN] = {};
      if (address.netaddr_length == 4) {
        inet_ntop(AF_INET, address.netaddr, host, sizeof host);
      } else if (address.netaddr_length == 16) {
        inet_ntop(AF_INET6, address.netaddr, host, sizeof host);
      }
      std::snprintf(text, sizeof text, "%s:%d.%d", host, address.rpcnum, address.rpcversion);
      return text;
    }
    case 2:
      return "ANONPIPES";
    default:
      return "UNKNOWN TYPE";
  }
}
