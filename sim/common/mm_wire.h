// Wire records of the message-module protocol as the simulated peers see them: channel
// addresses, session ids, session messages, and the request and reply unions of the
// message module's procedures, with their XDR coders (1 success, 0 failure).
//
// Integers are 4-byte XDR units; the protocol's "long" fields are 4 bytes on the wire
// too. Every list a peer sends is bounded before anything is allocated.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simwire {

constexpr int kNetAddrBytes = 32;

struct ChannelAddress {
  int32_t address_version = 0;
  int32_t address_type = 0;  // 0 none, 1 sockets, 2 anonymous pipes
  int32_t rpcnum = 0;
  int32_t rpcversion = 0;
  uint8_t netaddr[kNetAddrBytes] = {};
  int32_t netaddr_length = 0;  // 4 (IPv4) or 16 (IPv6); not sent
};

struct SessionId {
  int32_t serial = 0;
  int32_t process_id = 0;
  int32_t host_number = 0;
  uint32_t microseconds = 0;
};

// Session message kinds and reasons.
enum MsgType : int32_t { kMsgNull = 0, kMsgRequest = 1, kMsgAccept = 2, kMsgReject = 3, kMsgCancel = 4, kMsgAbort = 5 };
const char* msg_type_name(int32_t type);

struct SessionMessage {
  int32_t msg_type = kMsgNull;
  SessionId session;
  int32_t request_id = 0;  // negative: a request to open a new session
  ChannelAddress request_address;
  ChannelAddress mm_address;
  int32_t reason = 0;
  int32_t incarnation = 0;
};

// queue_id 0: nothing queued, and no message follows on the wire.
struct QueuedMessage {
  int32_t queue_id = 0;
  SessionMessage message;
};

// Request types (the type word of requests and replies).
enum RequestType : int32_t {
  kTypeNull = 0,
  kTypeMessage = 1,
  kTypeAreYouAlive = 2,
  kTypeGetNext = 3,
  kTypeGetNextSession = 4,
  kTypePeekRequests = 5,
  kTypeDelete = 6,
  kTypeInitialize = 7,
  kTypeError = 8,
  kTypeShutdown = 9,
  kTypeVersionFirst = 10,
  kTypeVersion = 11,
  kTypeGetNextRequestId = 12,
};
const char* request_type_name(int32_t type);

// Procedure numbers of the message module.
enum Procedure : uint32_t {
  kProcNull = 0,
  kProcMessage = 1,
  kProcAreYouAlive = 2,
  kProcGetNext = 3,
  kProcGetNextSession = 4,
  kProcPeekRequests = 5,
  kProcDelete = 6,
  kProcInitialize = 7,
  kProcShutdown = 8,
  kProcVersionFirst = 9,   // request type 10
  kProcModuleVersion = 10, // plain XDR int in and out
  kProcVersion = 11,
  kProcGetNextRequestId = 12,
  kProcControl = 99,       // simulator switches: XDR string "key=value" in, XDR int out
};
// The request type a procedure expects, -1 for procedures that take no request union.
int32_t request_type_for_procedure(uint32_t procedure);

struct MmRequest {
  int32_t type = kTypeNull;
  SessionMessage message;       // type 1
  SessionId session;            // type 4
  int32_t queue_id = 0;         // type 6
  int32_t init_flag = 0;        // type 7: application's argument,
  int32_t init_incarnation = 0; //   its local incarnation number,
  int32_t init_comm_version = 0;//   its comm version
  int32_t shutdown_flag = 0;    // type 9 (XDR bool)
  int32_t comm_version = 0;     // type 11
  int32_t request_id = 0;       // type 12
};

// The most entries a peek list may carry in either direction.
constexpr int32_t kMaxListEntries = 4096;

struct MmReply {
  int32_t type = kTypeNull;
  int32_t value = 0;        // types 1, 2: incarnation; 7: session number; 8: error; 10, 11: version
  QueuedMessage queued;     // types 3, 4, 12
  std::vector<QueuedMessage> list;  // type 5
  // Encode only: when not -2, the count sent ahead of the list instead of its size (the
  // entries that follow stay the real ones). Lets a test peer send a count that lies.
  int32_t wire_count = -2;
};

bool_t xdr_channel_address(XDR* xdrs, ChannelAddress* address);
bool_t xdr_session_id(XDR* xdrs, SessionId* id);
bool_t xdr_session_message(XDR* xdrs, SessionMessage* message);
bool_t xdr_queued_message(XDR* xdrs, QueuedMessage* queued);
bool_t xdr_mm_request(XDR* xdrs, MmRequest* request);
bool_t xdr_mm_reply(XDR* xdrs, MmReply* reply);

// Bytes of a network address on the wire: 8 in IPv4 mode, 16 in IPv6 mode.
int wire_netaddr_bytes();

// Text forms for logs: "a.b.c.d" for an id; "type/num/ver/addr" for an address.
std::string session_id_text(const SessionId& id);
std::string address_text(const ChannelAddress& address);
// Addresses match on version, type, number, version, length and the counted bytes.
bool address_match(const ChannelAddress& a, const ChannelAddress& b);
bool session_id_equal(const SessionId& a, const SessionId& b);

}  // namespace simwire
