// The transport packet: the record of one call, acknowledgement or reply exchanged with a
// peer, its coding, and sending and receiving it over the peer's channel. The coders are
// in packet_coder.cpp, the version-1 framing of comm version 0 peers in packet_ver1.cpp,
// the I/O in packet.cpp.
//
// Results: XDR routines answer 1 or 0; send_data, send_ack and receive_data leave a
// transp_status in their status record.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

// Kinds of packet (field data_kind).
enum comm17_data_kind : int32_t {
  QUESTION = 0,        // a call; payload: its arguments
  ACK_WITH_REPLY = 1,  // the reply inside the acknowledgement of the call
  ACK = 2,             // a bare acknowledgement
  REPLY_TRANSFER = 3,  // the reply sent later as a call of its own
  ACK_ABORTED = 4,     // answered with an RPC system error, never on the wire
  SKIP = 5,            // set by the decoder on a packet of another session; never sent
};

// How the reply to a QUESTION comes back (field may_return_callback).
enum comm17_reply_mode : int32_t {
  MRC_REPLY_LATER = 0,      // ACK now, REPLY_TRANSFER later
  MRC_REPLY_IN_ACK = 1,     // ACK_WITH_REPLY
  MRC_NO_REPLY = 2,         // ACK now, nothing later (a terminating call)
  MRC_NO_ACK_NO_REPLY = 3,  // neither
};

// Transport statuses.
enum transp_status : int32_t {
  TRANSP_STATUS_OK = 0,
  TRANSP_STATUS_SYSERR = 1,
  TRANSP_STATUS_RPCERR = 2,
  TRANSP_STATUS_SVCERR = 3,
  TRANSP_STATUS_ENCODE = 4,  // encoding failure on the pipe transport (unnamed in the logs)
  TRANSP_STATUS_INTERNAL = 5,
};
// "TRANSP_STATUS_OK" ...; 4 and unknown values give "UNDEFINED".
const char* transp_status_name(int32_t status);

struct transp_status_record {
  int32_t status;
  rpc_err rpc_error;  // of a failed RPC call (TRANSP_STATUS_RPCERR)
};

// Packet fields 1 to 11, in wire order.
struct comm17_header {
  int32_t comm_version;  // 1 or 2 on the wire
  int32_t reserved;
  int32_t interface;
  int32_t function;
  int32_t interface_version;
  int32_t data_kind;
  int32_t id;  // on the wire only for comm_version 2 or more
  int32_t may_return_callback;
  PeerChannelAddress request_address;     // the sender's callback service
  PeerChannelAddress msg_module_address;  // the sender's message module (type 0: none)
  Session_Id session_id;
};

// A whole packet: the header and where its payload is coded from or into. request_data
// takes a QUESTION's arguments, reply_data the results of ACK_WITH_REPLY and
// REPLY_TRANSFER; the payload routines come from the payload-coder table
// (payload_coders.h). A null target refuses the payload that would go there.
struct comm17_packet {
  comm17_header header;
  void* reply_data;
  void* request_data;
};

// Most sockets a receive serves at once.
constexpr int32_t kTranspChannelSockets = 64;

// The channel of one exchange, by use: the peer's RPC client (sending a call), the RPC
// service transport of the call being answered (acknowledging), or the sockets to serve
// (receiving); pipes for comm type 2.
struct transp_channel {
  CLIENT* client;
  SVCXPRT* transport;
  int32_t socket_count;
  int sockets[kTranspChannelSockets];
  int pipe_read;
  int pipe_write;
};

// The transport record of one send or receive.
struct Session_transp_data {
  comm17_header header;
  comm17_header answer_header;  // the header as last sent or as answered by the peer
  void* reply_data;
  void* request_data;
  // The call's time-out (a QUESTION's): with VER_1 the peer's "retry" answers are
  // repeated until it has passed (or the connect deadline, when earlier).
  time_value call_timeout;
  int32_t comm_version;  // 0 VER_1, 1 and 2 VER_2_0
  int32_t comm_type;     // 1 ONC RPC over TCP, 2 pipes
  transp_channel channel;
  PeerChannelAddress temp_client_address;  // VER_1: where a reply sent as a call goes
  int32_t received;                        // 1 once a dispatch stored an incoming packet
  peer_handle expected_peer;
};

// Fields 1-11 (nothing to do in free mode).
bool_t xdr_session_transmit_data(XDR* xdrs, comm17_packet* packet);
// The whole packet. Decoding checks the session id and, for a REPLY_TRANSFER, the request
// id (a mismatch decodes as SKIP without payload), finds the sender in the peer
// database, refuses comm versions outside 1..2 and unknown data kinds.
bool_t xdr_comm17_packet(XDR* xdrs, comm17_packet* packet);

// Sends the record's packet; for VER_2_0 the peer's answer header is left in the record.
// seconds: the RPC time-out (a REPLY_TRANSFER always uses 30).
void send_data(Session_transp_data* record, transp_status_record* status, int32_t seconds);
// Answers the call held in the record (its RPC service transport).
void send_ack(Session_transp_data* record, transp_status_record* status);
// Serves the record's sockets once; an incoming packet is left in the record (received 1).
void receive_data(Session_transp_data* record, transp_status_record* status);
// Dispatch routine of the callback service for VER_2_0 packets.
void peer_dispatch_sunrpc_VER_2_0(svc_req* request, SVCXPRT* transport);
// A TCP client of the address's RPC program and version, connected within the connect
// time limit; nullptr when it cannot be made.
CLIENT* client_create(const PeerChannelAddress* address);
// A call waiting for its answer on this service transport (received, not yet acknowledged).
bool transport_answer_pending(const SVCXPRT* transport);
// Gives up the answer of a call that expects none (its transport is served again).
void transport_forget_call(SVCXPRT* transport);
