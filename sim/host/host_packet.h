// The transport packet as the simulated host sends and receives it: the packet header,
// the payload hooks that code the toolkit records behind it, and the XDR routine that the
// host's RPC calls and its callback service use.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>

#include "sim/common/mm_wire.h"

namespace simhost {

enum DataKind : int32_t {
  kQuestion = 0,
  kAckWithReply = 1,
  kAck = 2,
  kReplyTransfer = 3,
  kAckAborted = 4,
  kSkip = 5,
};

struct PacketHeader {
  int32_t comm_version = 2;
  int32_t reserved = 0;
  int32_t interface_number = 0;
  int32_t function = 0;
  int32_t interface_version = 0;
  int32_t data_kind = kQuestion;
  int32_t id = 0;  // on the wire only when comm_version >= 2
  int32_t may_return_callback = 0;
  simwire::ChannelAddress request_address;
  simwire::ChannelAddress mm_address;
  simwire::SessionId session;
};

// Codes the payload that follows the header (encode, decode or free). The payload kind is
// chosen by the caller from the header it expects or has read.
using payload_routine = bool_t (*)(XDR* xdrs, void* context, const PacketHeader& header);

struct PacketIo {
  PacketHeader header;
  payload_routine payload = nullptr;  // nullptr: nothing follows the header
  void* context = nullptr;
  // Decode only: true once the header decoded (the payload may still have failed).
  bool header_done = false;
  // Encode only: when set, the packet is replaced by these raw bytes (garbage answers).
  const std::string* raw = nullptr;
};

bool_t xdr_packet_header(XDR* xdrs, PacketHeader* header);
// The whole packet: header, then the payload for data kinds 0, 1 and 3.
bool_t xdr_host_packet(XDR* xdrs, PacketIo* io);

const char* data_kind_name(int32_t kind);

}  // namespace simhost
