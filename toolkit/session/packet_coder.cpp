// The packet's coders: the header (fields 1 to 11) and the whole packet with its payload,
// whose routine the payload-coder table (payload_coders.h) gives. Decoding
// also places the packet: its session, its sender in the peer database and, for a
// REPLY_TRANSFER, the call it answers.
#include <rpc/rpc.h>

#include <cstdint>

#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/packet.h"
#include "toolkit/session/packet_internal.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/vocabulary/tk_types.h"

namespace packet_detail {

// ---- payload routines from the payload-coder table -----------------------------------

xdr_record_routine payload_routine(bool request, int32_t interface, int32_t version, int32_t function,
                                   const char* side) {
  xdr_routine_getter getter =
      request ? get_xdr_gen_fcn_req(interface, version) : get_xdr_gen_fcn_reply(interface, version);
  if (getter == nullptr) {
    comm_log_error("xdr_comm17_packet",
                   "%s data - unknown product interface number/version (compatibility mismatch?) %d / %d - "
                   "recovering...",
                   side, interface, version);
    return nullptr;
  }
  xdr_record_routine routine = getter(function);
  if (routine == nullptr) {
    comm_log_error("xdr_comm17_packet", "%s data - unknown function (compatibility mismatch?) %d - recovering...",
                   side, function);
  }
  return routine;
}

}  // namespace packet_detail

using namespace packet_detail;

namespace {

constexpr const char* kXdrTag = "xdr_session_transmit_data";

bool_t code_payload(XDR* xdrs, comm17_packet* packet, bool request) {
  const comm17_header& h = packet->header;
  xdr_record_routine routine =
      payload_routine(request, h.interface, h.interface_version, h.function, request ? "Request" : "Reply");
  if (routine == nullptr) return FALSE;
  void* data = request ? packet->request_data : packet->reply_data;
  // No record to code into or from: a serve run has no reply record, and an answer is
  // never decoded into the argument record.
  if (data == nullptr) {
    comm_log_error("xdr_comm17_packet", "no %s record for data_kind %d", request ? "request" : "reply", h.data_kind);
    return FALSE;
  }
  if (!routine(xdrs, data)) {
    if (xdrs->x_op != XDR_FREE) {
      comm_log_error("xdr_comm17_packet", request ? "case QUESTION - application xdr failed\n"
                                                  : "case ACK_REPLY or REPLY - application xdr failed\n");
    }
    return FALSE;
  }
  return TRUE;
}

// The sender of a decoded packet: by its message-module address when it has one, else by
// its request address. Found senders become the current caller and take the packet's
// comm version.
// The lookup makes no call: a decoder runs inside the RPC call whose answer it reads, and
// asking the sender's module whether it is alive could drop (destroy) that very client.
peer_handle note_sender(const comm17_header& h) {
  peer_handle sender = kNoPeer;
  const bool found = h.msg_module_address.address_type != kAddressTypeNone
                         ? find_peer_by_mm_address(&h.msg_module_address, &sender) != 0
                         : get_peer_by_req_address(&h.request_address, &sender) != 0;
  if (!found) return kNoPeer;
  set_current_caller_handle(sender);
  set_peer_comm_version(sender, h.comm_version);
  return sender;
}

// A REPLY_TRANSFER belongs to the call on top of the session stack: that entry waits for
// its reply and names the interface and function. A sender the peer database does not
// know (a peer may name its module by another address of its machine) is taken; one known
// as another peer than the entry's is not.
bool reply_transfer_expected(const comm17_header& h, const peer_handle& sender) {
  session_stack_entry top{};
  if (!top_session_stack_entry(&top)) return false;
  return top.cb_state == CALLBACK_WAITING_FOR_CALLBACK && top.prod == h.interface && top.request_func == h.function &&
         (sender.array_index == -1 || same_peer_handle(sender, top.peer));
}

}  // namespace

// ---- XDR ----------------------------------------------------------------------------------

bool_t xdr_session_transmit_data(XDR* xdrs, comm17_packet* packet) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  comm17_header& h = packet->header;
  enum_t version = h.comm_version;
  if (!xdr_enum(xdrs, &version)) {
    comm_log_error(kXdrTag, "xdr_enum (comm_version) failed");
    return FALSE;
  }
  // Only versions 1 and 2 travel in this form; anything else is refused before it is stored.
  if (version < 1 || version > 2) {
    comm_log_error(kXdrTag, "comm_version %d refused", static_cast<int>(version));
    return FALSE;
  }
  h.comm_version = version;
  if (!xdr_int(xdrs, &h.reserved)) return comm_log_error(kXdrTag, "xdr_int (reserved) failed"), FALSE;
  if (!xdr_int(xdrs, &h.interface)) return comm_log_error(kXdrTag, "xdr_int 1 failed \n"), FALSE;
  if (!xdr_int(xdrs, &h.function)) return comm_log_error(kXdrTag, "xdr_int 2 failed \n"), FALSE;
  if (!xdr_int(xdrs, &h.interface_version)) return comm_log_error(kXdrTag, "xdr_int 3 failed \n"), FALSE;
  if (!xdr_int(xdrs, &h.data_kind)) return comm_log_error(kXdrTag, "xdr_int 4  failed \n"), FALSE;
  if (h.comm_version >= 2) {
    if (!xdr_int(xdrs, &h.id)) return comm_log_error(kXdrTag, "xdr_int of id  failed \n"), FALSE;
  } else {
    h.id = 0;
  }
  if (!xdr_int(xdrs, &h.may_return_callback)) return comm_log_error(kXdrTag, "xdr_int 5 failed \n"), FALSE;
  if (!xdr_PeerChannelAddress(xdrs, &h.request_address)) {
    return comm_log_error(kXdrTag, "xdr_PeerChannelAddress1 failed \n"), FALSE;
  }
  if (!xdr_PeerChannelAddress(xdrs, &h.msg_module_address)) {
    return comm_log_error(kXdrTag, "xdr_PeerChannelAddress2 failed \n"), FALSE;
  }
  if (!xdr_Session_Id(xdrs, &h.session_id)) return comm_log_error(kXdrTag, "xdr_Session_Id failed \n"), FALSE;
  return TRUE;
}

bool_t xdr_comm17_packet(XDR* xdrs, comm17_packet* packet) {
  constexpr const char* kTag = "xdr_comm17_packet";
  if (packet == nullptr) {
    if (xdrs->x_op == XDR_FREE) return TRUE;
    comm_log_error(kTag, "NULL packet");
    return FALSE;
  }
  if (xdrs->x_op != XDR_FREE && !xdr_session_transmit_data(xdrs, packet)) {
    comm_log_error(kTag, "xdr_session_transmit_data failed");
    return FALSE;
  }
  comm17_header& header = packet->header;
  const session_engine_globals& engine = engine_globals();
  const bool answer = xdrs->x_op == XDR_DECODE && engine.expecting_answer != 0;
  if (xdrs->x_op == XDR_DECODE) {
    Session_Id reference{};
    if (get_current_session_id(&reference)) {
      comm_log_printf(kTag, "non null SID");
    } else {
      comm_log_printf(kTag, "not in any session?!");
      report_serious_error(kTag, "data_channel input when not in any session!");
      reference = Session_Id{};
    }
    if (answer) {
      // The answer to the call being sent: an acknowledgement of that very call, in its session.
      if ((header.data_kind != ACK && header.data_kind != ACK_WITH_REPLY) ||
          header.interface != engine.answer_interface || header.function != engine.answer_function || !session_ids_equal(header.session_id, reference)) {
        comm_log_error(kTag, "answer refused: data_kind %d, interface %d, func %d", header.data_kind,
                       header.interface, header.function);
        return FALSE;
      }
    } else {
      if (!session_ids_equal(header.session_id, reference)) {
        header.data_kind = SKIP;
        comm_log_printf(kTag, "SID mismatch skipping record .. ");
        return TRUE;
      }
      if (header.data_kind == REPLY_TRANSFER && !verify_request_id(header.id)) {
        header.data_kind = SKIP;
        comm_log_printf(kTag, "ID mismatch skipping record .. ");
        return TRUE;
      }
    }
    const peer_handle sender = note_sender(header);
    if (!answer && header.data_kind == REPLY_TRANSFER && !reply_transfer_expected(header, sender)) {
      header.data_kind = SKIP;
      comm_log_printf(kTag, "no outstanding call for this reply, skipping record .. ");
      return TRUE;
    }
  }
  switch (header.data_kind) {
    case QUESTION:
      return code_payload(xdrs, packet, true);
    case ACK_WITH_REPLY:
    case REPLY_TRANSFER:
      return code_payload(xdrs, packet, false);
    case ACK:
    case ACK_ABORTED:
      return TRUE;
    default:
      // Not a kind that travels (SKIP included): the packet is refused, the process goes on.
      comm_log_error(kTag, "Unknown value of data_kind %d\n", header.data_kind);
      return FALSE;
  }
}
