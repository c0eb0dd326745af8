/*
 * Encodes and decodes the host's packets: a header, followed by a payload for the data kinds that
 * carry one. The header goes first because its kind decides whether the payload callback runs, and
 * that callback receives the header to choose its record.
 */
#include "sim/host/host_packet.h"

namespace simhost {

bool_t xdr_packet_header(XDR* xdrs, PacketHeader* h) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (!xdr_int(xdrs, &h->comm_version) || !xdr_int(xdrs, &h->reserved) || !xdr_int(xdrs, &h->interface_number) ||
      !xdr_int(xdrs, &h->function) || !xdr_int(xdrs, &h->interface_version) || !xdr_int(xdrs, &h->data_kind))
    return FALSE;
  // The id travels just from version 2 on. A decoded version 1 header gets id 0, so no stale value
  // remains.
  if (h->comm_version >= 2) {
    if (!xdr_int(xdrs, &h->id)) return FALSE;
  } else if (xdrs->x_op == XDR_DECODE) {
    h->id = 0;
  }
  return xdr_int(xdrs, &h->may_return_callback) && simwire::xdr_channel_address(xdrs, &h->request_address) &&
         simwire::xdr_channel_address(xdrs, &h->mm_address) && simwire::xdr_session_id(xdrs, &h->session);
}

namespace {
bool_t put_raw(XDR* xdrs, const std::string& raw) {
  // Whole 4-byte units only; a short tail is padded with zero bytes.
  std::string padded = raw;
  while (padded.size() % 4 != 0) padded.push_back('\0');
  // A 5-byte text goes out as 8 bytes, keeping the stream on XDR's 4-byte boundary.
  return xdr_opaque(xdrs, padded.data(), static_cast<u_int>(padded.size()));
}
}  // namespace

bool_t xdr_host_packet(XDR* xdrs, PacketIo* io) {
  if (io == nullptr) return FALSE;
  // Raw bytes replace header and payload together, and just when encoding.
  if (xdrs->x_op == XDR_ENCODE && io->raw != nullptr) return put_raw(xdrs, *io->raw);
  if (xdrs->x_op != XDR_FREE) {
    if (!xdr_packet_header(xdrs, &io->header)) return FALSE;
    // Set before the payload is decoded, so after a failure the caller can tell whether the header
    // is usable.
    if (xdrs->x_op == XDR_DECODE) io->header_done = true;
  }
  const int32_t kind = io->header.data_kind;
  // Other kinds end after the header. When freeing, this relies on the kind left in the header by
  // the earlier decode.
  if (kind != kQuestion && kind != kAckWithReply && kind != kReplyTransfer) return TRUE;
  if (io->payload == nullptr) return TRUE;
  return io->payload(xdrs, io->context, io->header);
}

const char* data_kind_name(int32_t kind) {
  switch (kind) {
    case kQuestion: return "QUESTION";
    case kAckWithReply: return "ACK_WITH_REPLY";
    case kAck: return "ACK";
    case kReplyTransfer: return "REPLY_TRANSFER";
    case kAckAborted: return "ACK_ABORTED";
    case kSkip: return "SKIP";
  }
  return "UNDEFINED";
}

}  // namespace simhost
