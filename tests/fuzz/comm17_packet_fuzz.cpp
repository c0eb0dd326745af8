// Peer bytes into the session transport packet decoder, with channel addresses, session
// ids and call payloads, then the free pass. Byte 0 picks the setting: bit 0 IPv6
// address mode, bit 1 an answer to a call being awaited, bit 2 a call on top of the
// session stack waiting for its reply, bit 3 no current session. The rest is the packet.
//
// The packet is decoded as the transport does (new argument record, then the free pass),
// and once more into records kept for the process. There a packet that decodes must
// encode again and make the round trip to the same header and payload values and bytes;
// a packet marked SKIP (never sent) must be one of another session or a reply transfer,
// and a packet of another session is always skipped unless it answers the call being
// sent, which must then be an acknowledgement of that call in its own session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "round_trip.h"
#include "platform/kit.h"
#include "platform/net_mode.h"
#include "tests/support/loopback_address.h"
#include "toolkit/vocabulary/rpc_records.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

constexpr Session_Id kSid{4, 4242, 7, 123456};
constexpr int32_t kHostMmProgram = 0x40000011;
constexpr int32_t kCalledProcedure = 598;

// The call heads of interfaces 0 and 10, version 0; no services.
const payload_coder_table kCoders = {
    .interfaces = {{1, 0, 0, xdr_server_to_client_in16top, xdr_server_to_client_out16top, nullptr},
                   {1, 10, 0, xdr_client_to_server_in16top, xdr_client_to_server_out16top, nullptr}},
    .callback_marks = {},
    .callback_mark_count = {},
};

peer_handle host_peer() {
  static peer_handle peer = [] {
    PeerChannelAddress mm = loopback_channel_address(kHostMmProgram);
    peer_handle h{-1, -1};
    add_peer_entry("fuzz host", kCommTypeRpc, 2, &mm, kPeerWithMsgModule, &h);
    return h;
  }();
  return peer;
}

// Buffers of the round trip: the sizes the decoding allocates when it is given none.
constexpr size_t kArgsBytes = 2056;
constexpr size_t kResultBytes = 2056;

void describe_header(value_writer& w, const comm17_header& h) {
  const int32_t fields[] = {h.comm_version, h.reserved, h.interface, h.function, h.interface_version,
                            h.data_kind, h.id, h.may_return_callback};
  for (int32_t field : fields) w.name("h"), w.i32(field);
  describe_address(w, h.request_address);
  describe_address(w, h.msg_module_address);
  describe_session_id(w, h.session_id);
}

// Interface 10 carries the host's calls to the application and their answers.
bool host_to_application(const comm17_header& h) { return h.interface == 10; }

struct kept_packet {
  comm17_packet packet;
  rpc_call_record* call;
  rpc_reply_record* reply;
  bool skipped;
};

kept_packet& kept() {
  static kept_packet* k = [] {
    auto* p = static_cast<kept_packet*>(lasting_block(0, sizeof(kept_packet)));
    p->call = static_cast<rpc_call_record*>(lasting_block(1, sizeof(rpc_call_record)));
    p->call->args = lasting_block(2, kArgsBytes);
    p->reply = static_cast<rpc_reply_record*>(lasting_block(3, sizeof(rpc_reply_record)));
    p->reply->result = lasting_block(4, kResultBytes);
    return p;
  }();
  return *k;
}

void release_payloads(kept_packet& k) {
  const bool reversed = host_to_application(k.packet.header);
  release_call_head(k.call, reversed, kArgsBytes);
  release_reply_head(k.reply, reversed, kResultBytes, kCalledProcedure);
}

round_trip_codec packet_codec() {
  return round_trip_codec{
      [](XDR* x) -> bool_t {
        kept_packet& k = kept();
        if (x->x_op == XDR_FREE) {
          release_payloads(k);
          return TRUE;
        }
        k.packet.request_data = &k.call;
        k.packet.reply_data = &k.reply;
        if (!xdr_comm17_packet(x, &k.packet)) return FALSE;
        if (x->x_op == XDR_DECODE && k.packet.header.data_kind == SKIP) {
          // Decoded, but never carried on: there is nothing to send again.
          k.skipped = true;
          return FALSE;
        }
        return TRUE;
      },
      [](value_writer& w) {
        const kept_packet& k = kept();
        describe_header(w, k.packet.header);
        const bool reversed = host_to_application(k.packet.header);
        switch (k.packet.header.data_kind) {
          case QUESTION:
            describe_call_record(w, *k.call, reversed);
            break;
          case ACK_WITH_REPLY:
          case REPLY_TRANSFER:
            describe_reply_record(w, *k.reply, reversed);
            break;
          default:
            break;
        }
      },
      [] {
        kept_packet& k = kept();
        release_payloads(k);
        std::memset(&k.packet, 0, sizeof k.packet);
      }};
}

// The round trip, and what the decoder must decide about the packet's session.
void check_packet(const uint8_t* data, size_t size) {
  // The header alone, as it came (the decoder replaces the kind of a skipped packet).
  comm17_packet wire{};
  std::vector<char> bytes(data, data + size);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  const bool header_read = xdr_session_transmit_data(&x, &wire) != 0;
  xdr_destroy(&x);

  kept().skipped = false;
  const bool carried = check_round_trip(data, size, packet_codec());
  const bool skipped = kept().skipped;
  if (!header_read) {
    fuzz_check(!carried && !skipped, "a packet whose header does not decode is refused");
    return;
  }
  Session_Id reference{};
  get_current_session_id(&reference);
  const bool same_session = session_ids_equal(wire.header.session_id, reference);
  const bool answer = engine_globals().expecting_answer != 0;
  const int32_t kind = wire.header.data_kind;
  if (skipped) {
    fuzz_check(!answer && (!same_session || kind == REPLY_TRANSFER),
               "only a packet of another session or a reply transfer is skipped",
               [&] { return std::to_string(kind); });
  }
  if (!answer && !same_session) fuzz_check(skipped, "a packet of another session is skipped");
  if (carried) {
    fuzz_check(kind >= QUESTION && kind <= ACK_ABORTED, "only a kind that travels is carried",
               [&] { return std::to_string(kind); });
    if (answer) {
      fuzz_check((kind == ACK || kind == ACK_WITH_REPLY) && wire.header.interface == 0 &&
                     wire.header.function == kCalledProcedure && same_session,
                 "the answer to a call is an acknowledgement of that call in its session");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  set_payload_coders(&kCoders);
  const uint8_t flags = data[0];
  set_ipv6_mode((flags & 1) ? kIpv6Mode : kIpv4OnlyMode);
  const peer_handle peer = host_peer();
  if (flags & 8) {
    clear_current_session_id();
  } else {
    set_current_session_id(&kSid);
  }
  session_engine_globals& g = engine_globals();
  g.expecting_answer = (flags & 2) ? 1 : 0;
  g.answer_interface = 0;
  g.answer_function = kCalledProcedure;
  if (flags & 4) {
    session_stack_entry entry{};
    entry.prod = 0;
    entry.peer = peer;
    entry.request_func = kCalledProcedure;
    entry.cb_state = CALLBACK_WAITING_FOR_CALLBACK;
    entry.session_id = kSid;
    push_session_stack(&entry);
  }

  // The caller's reply record as call_client leaves it (the free pass releases it).
  void* argument_slot = nullptr;
  auto* reply_slot = static_cast<rpc_reply_record*>(getmem(sizeof(rpc_reply_record)));
  reply_slot->procedure = kCalledProcedure;
  reply_slot->result = getmem(max_result_record_size());
  comm17_packet packet{};
  fuzz_decode_and_free(data + 1, size - 1, [&](XDR* x) {
    packet.reply_data = &reply_slot;
    packet.request_data = &argument_slot;
    return xdr_comm17_packet(x, &packet);
  });
  if (reply_slot != nullptr) {
    getmem_free(reply_slot->result);
    getmem_free(reply_slot);
  }
  if (argument_slot != nullptr) {
    XDR release{};
    release.x_op = XDR_FREE;
    xdr_client_to_server_in16(&release, reinterpret_cast<rpc_call_record**>(&argument_slot));
  }
  check_packet(data + 1, size - 1);
  while (pop_session_stack(nullptr)) {
  }
  g.expecting_answer = 0;
  return 0;
}
