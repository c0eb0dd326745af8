// Peer bytes into the session transport packet decoder, with channel addresses, session
// ids and call payloads, then the free pass. Byte 0 picks the setting: bit 0 IPv6
// address mode, bit 1 an answer to a call being awaited, bit 2 a call on top of the
// session stack waiting for its reply, bit 3 no current session. The rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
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
  while (pop_session_stack(nullptr)) {
  }
  g.expecting_answer = 0;
  return 0;
}
