/*
 * Codes the message-module records to and from XDR, and names, prints and compares them. One coder
 * serves both directions: the stream's x_op says whether fields are written or read, so the order
 * of the calls is the wire format and must match on both ends. The request and reply coders code a
 * type word first, then the part that type selects, through the coders for session messages, ids
 * and addresses. Address size on the wire follows the IP mode, so both ends must run in the same
 * one.
 */
#include "sim/common/mm_wire.h"

#include <cstdio>
#include <cstring>

#include "platform/net_mode.h"

namespace simwire {

namespace {

bool_t code_int(XDR* xdrs, int32_t* value) { return xdr_int32_t(xdrs, value); }

bool_t code_uint(XDR* xdrs, uint32_t* value) { return xdr_uint32_t(xdrs, value); }

}  // namespace

const char* msg_type_name(int32_t type) {
  static const char* const names[] = {"NULL", "REQUEST", "ACCEPT", "REJECT", "CANCEL", "ABORT"};
  // The type can come straight off the wire, so both ends of the range are checked before
  // indexing.
  return type >= 0 && type <= 5 ? names[type] : "INVALID";
}

const char* request_type_name(int32_t type) {
  static const char* const names[] = {"NULL",     "MESSAGE",    "ARE_YOU_ALIVE", "GET_NEXT", "GET_NEXT_SESSION",
                                      "PEEK",     "DELETE",     "INITIALIZE",    "ERROR",    "SHUTDOWN",
                                      "VERSION1", "VERSION",    "GET_NEXT_REQUEST_ID"};
  return type >= 0 && type <= 12 ? names[type] : "INVALID";
}

// Type and procedure numbers agree up to 7, then part: type 8 is the error reply, so procedure 8
// maps to type 9 and 9 to 10, until 11 and 12 agree again. Procedures 0, 10 and 99 give -1.
int32_t request_type_for_procedure(uint32_t procedure) {
  switch (procedure) {
    case kProcMessage: return kTypeMessage;
    case kProcAreYouAlive: return kTypeAreYouAlive;
    case kProcGetNext: return kTypeGetNext;
    case kProcGetNextSession: return kTypeGetNextSession;
    case kProcPeekRequests: return kTypePeekRequests;
    case kProcDelete: return kTypeDelete;
    case kProcInitialize: return kTypeInitialize;
    case kProcShutdown: return kTypeShutdown;
    case kProcVersionFirst: return kTypeVersionFirst;
    case kProcVersion: return kTypeVersion;
    case kProcGetNextRequestId: return kTypeGetNextRequestId;
    default: return -1;
  }
}

int wire_netaddr_bytes() { return ipv4_mode() ? 8 : 16; }

bool_t xdr_channel_address(XDR* xdrs, ChannelAddress* address) {
  if (address == nullptr) return FALSE;
  // The record holds no heap memory, so there is nothing to release.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!code_int(xdrs, &address->address_version) || !code_int(xdrs, &address->address_type)) return FALSE;
  // These types end after two words. On decode the remaining fields keep what they held before.
  if (address->address_type == 0 || address->address_type == 2) return TRUE;
  if (address->address_type != 1) return FALSE;
  if (!code_int(xdrs, &address->rpcnum) || !code_int(xdrs, &address->rpcversion)) return FALSE;
  // Set by the mode, not by netaddr_length. With four integers ahead, a type 1 address takes 16 +
  // 8 * 4 = 48 bytes in IPv4 mode and 16 + 16 * 4 = 80 in IPv6 mode.
  const int n = wire_netaddr_bytes();
  if (xdrs->x_op == XDR_DECODE) {
    std::memset(address->netaddr, 0, sizeof address->netaddr);
    // The length is not on the wire and is derived here. In IPv4 mode 8 bytes are read but 4
    // count, so the last 4 are stored yet ignored by address_match.
    address->netaddr_length = ipv4_mode() ? 4 : 16;
  }
  // One XDR char (a 4-byte unit) per byte.
  for (int i = 0; i < n; ++i) {
    // The copy serves both directions: encoding sends it and stores the same value back, decoding
    // fills it.
    char c = static_cast<char>(address->netaddr[i]);
    if (!xdr_char(xdrs, &c)) return FALSE;
    address->netaddr[i] = static_cast<uint8_t>(c);
  }
  return TRUE;
}

bool_t xdr_session_id(XDR* xdrs, SessionId* id) {
  if (id == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;
  return code_int(xdrs, &id->serial) && code_int(xdrs, &id->process_id) && code_int(xdrs, &id->host_number) &&
         code_uint(xdrs, &id->microseconds);
}

bool_t xdr_session_message(XDR* xdrs, SessionMessage* message) {
  if (message == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;
  // With two type 1 addresses this comes to 128 bytes in IPv4 mode and 192 in IPv6 mode. The chain
  // stops at the first failure, which on decode leaves the message partly filled.
  return code_int(xdrs, &message->msg_type) && xdr_session_id(xdrs, &message->session) &&
         code_int(xdrs, &message->request_id) && xdr_channel_address(xdrs, &message->request_address) &&
         xdr_channel_address(xdrs, &message->mm_address) && code_int(xdrs, &message->reason) &&
         code_int(xdrs, &message->incarnation);
}

bool_t xdr_queued_message(XDR* xdrs, QueuedMessage* queued) {
  if (queued == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!code_int(xdrs, &queued->queue_id)) return FALSE;
  // On decode the message keeps its earlier contents, so callers must test queue_id before reading
  // it.
  if (queued->queue_id == 0) return TRUE;
  return xdr_session_message(xdrs, &queued->message);
}

bool_t xdr_mm_request(XDR* xdrs, MmRequest* request) {
  if (request == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!code_int(xdrs, &request->type)) return FALSE;
  switch (request->type) {
    case kTypeMessage: return xdr_session_message(xdrs, &request->message);
    case kTypeGetNextSession: return xdr_session_id(xdrs, &request->session);
    case kTypeDelete: return code_int(xdrs, &request->queue_id);
    case kTypeInitialize:
      return code_int(xdrs, &request->init_flag) && code_int(xdrs, &request->init_incarnation) &&
             code_int(xdrs, &request->init_comm_version);
    case kTypeShutdown: {
      // xdr_bool needs a bool_t, while the field is an int32_t that may hold any non-zero value;
      // it is brought to 0 or 1 in both directions.
      bool_t flag = request->shutdown_flag != 0;
      if (!xdr_bool(xdrs, &flag)) return FALSE;
      request->shutdown_flag = flag ? 1 : 0;
      return TRUE;
    }
    case kTypeVersion: return code_int(xdrs, &request->comm_version);
    case kTypeGetNextRequestId: return code_int(xdrs, &request->request_id);
    // Types without arguments are just the type word. Unknown types succeed too, so a server has
    // to check the type itself.
    default: return TRUE;
  }
}

bool_t xdr_mm_reply(XDR* xdrs, MmReply* reply) {
  if (reply == nullptr) return FALSE;
  if (xdrs->x_op == XDR_FREE) {
    // The list is the one member that owns heap memory.
    reply->list.clear();
    return TRUE;
  }
  if (!code_int(xdrs, &reply->type)) return FALSE;
  switch (reply->type) {
    case kTypeMessage:
    case kTypeAreYouAlive:
    case kTypeInitialize:
    case kTypeError:
    case kTypeVersionFirst:
    case kTypeVersion:
      return code_int(xdrs, &reply->value);
    case kTypeGetNext:
    case kTypeGetNextSession:
    case kTypeGetNextRequestId:
      return xdr_queued_message(xdrs, &reply->queued);
    case kTypePeekRequests: {
      int32_t count = 0;
      if (xdrs->x_op == XDR_ENCODE) {
        // Tested ahead of the cast to int32_t, and against the same limit the decoder applies.
        if (reply->list.size() > static_cast<size_t>(kMaxListEntries)) return FALSE;
        count = reply->wire_count != -2 ? reply->wire_count : static_cast<int32_t>(reply->list.size());
        if (!code_int(xdrs, &count)) return FALSE;
        // A count of 0 or below is sent alone, even when the list has entries. A wire_count of 5
        // with 2 entries sends 5 and then the 2.
        if (count <= 0) return TRUE;
        for (QueuedMessage& entry : reply->list) {
          if (!xdr_queued_message(xdrs, &entry)) return FALSE;
        }
        return TRUE;
      }
      if (!code_int(xdrs, &count)) return FALSE;
      reply->list.clear();
      // Both mean an empty list, and the reply does not keep which of them arrived.
      if (count == -1 || count == 0) return TRUE;
      // Bounded before anything is allocated.
      if (count < -1 || count > kMaxListEntries) return FALSE;
      reply->list.resize(static_cast<size_t>(count));
      for (QueuedMessage& entry : reply->list) {
        if (!xdr_queued_message(xdrs, &entry)) {
          // A stream that ends early must not leave a list padded with default entries.
          reply->list.clear();
          return FALSE;
        }
      }
      return TRUE;
    }
    default:
      return TRUE;
  }
}

std::string session_id_text(const SessionId& id) {
  char text[64];
  // The longest text is three 11-character numbers, one of 10 and three dots, 46 in all, so it
  // fits.
  std::snprintf(text, sizeof text, "%d.%d.%d.%u", id.serial, id.process_id, id.host_number, id.microseconds);
  return text;
}

std::string address_text(const ChannelAddress& address) {
  char text[160];
  int used = std::snprintf(text, sizeof text, "%d/%d/%d/%d/", address.address_version, address.address_type,
                           address.rpcnum, address.rpcversion);
  int n = address.netaddr_length;
  if (n < 0) n = 0;
  if (n > kNetAddrBytes) n = kNetAddrBytes;
  for (int i = 0; i < n && used > 0 && used + 3 < static_cast<int>(sizeof text); ++i) {
    used += std::snprintf(text + used, sizeof text - used, "%02X", address.netaddr[i]);
  }
  return text;
}

bool address_match(const ChannelAddress& a, const ChannelAddress& b) {
  if (a.address_version != b.address_version || a.address_type != b.address_type || a.rpcnum != b.rpcnum ||
      a.rpcversion != b.rpcversion || a.netaddr_length != b.netaddr_length) {
    return false;
  }
  int n = a.netaddr_length;
  // Lengths are equal by now; one outside the array matches nothing, not even itself, and keeps
  // memcmp in bounds.
  if (n < 0 || n > kNetAddrBytes) return false;
  return std::memcmp(a.netaddr, b.netaddr, static_cast<size_t>(n)) == 0;
}

bool session_id_equal(const SessionId& a, const SessionId& b) {
  return a.serial == b.serial && a.process_id == b.process_id && a.host_number == b.host_number &&
         a.microseconds == b.microseconds;
}

}  // namespace simwire
