/*
 * Plays the host's end of the conversation while the real session layer runs over FakeNetwork. A
 * live FakeHost is published through g_host, and every packet the network records is passed to
 * host_answers, which logs it, uses up the front turn, runs that turn's callback if it has one and
 * returns the scripted bytes. Such a callback can build a call with reversed_head and push it
 * through host_calls_back, which decodes, serves and encodes it with the toolkit's own tables.
 * set_up_toolkit_road needs the FakeHost first, because it takes the module address and default
 * peer from it.
 */
#include "tests/support/fake_host.h"

#include <cstring>

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

// Dereferenced without a check by host_answers and fake_host(), so a FakeHost must be alive
// whenever either runs.
FakeHost* g_host = nullptr;

constexpr size_t kStreamBytes = 8192;
constexpr int32_t kHostProgram = 0x40000200;

// The peer whose call program the packet went to.
peer_handle peer_of(const FakeNetwork::Packet& p) {
  // Slot -1 starts the walk, and the array_index of each peer found resumes it.
  peer_handle h{-1, -1};
  for (int32_t slot = -1; next_peer_in_use(slot, &h); slot = h.array_index) {
    PeerChannelAddress a{};
    if (get_peer_out_request_address(h, &a) && a.rpcnum == p.program) return h;
  }
  // After a miss, h may still hold the last peer visited, so a fresh "no peer" value is returned
  // instead.
  return peer_handle{-1, -1};
}

FakeNetwork::Answer host_answers(const FakeNetwork::Packet& p) {
  FakeHost& h = *g_host;
  // Logged before the turn is looked up, so a call without a script still shows in sent.
  h.sent.push_back({peer_of(p), p.header.interface, p.header.function, p.payload});
  FakeNetwork::Answer a;
  if (h.turns.empty()) {
    ADD_FAILURE() << "no scripted reply for function " << p.header.function;
    a.rpc = RPC_CANTRECV;
    return a;
  }
  // The turn is moved out and erased before its callback runs, because the callback may make calls
  // of its own that use up the following turns and shift the vector.
  FakeHost::Turn turn = std::move(h.turns.front());
  h.turns.erase(h.turns.begin());
  if (turn.during) {
    // Limited to this block, so the host peer is off the session stack again before the reply is
    // returned.
    FakeNetwork::Serving serving(h.sent.back().peer);
    turn.during();
  }
  a.reply = std::move(turn.reply);
  return a;
}

}  // namespace

Wire& Wire::i32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  b.insert(b.end(), {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
  return *this;
}

// Least significant byte first: 0x0102 becomes 02 01 followed by six zero bytes.
Wire& Wire::le64(uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

Wire& Wire::raw(std::initializer_list<uint8_t> bytes) {
  b.insert(b.end(), bytes);
  return *this;
}

// Padding is measured on the whole record, so the text has to start on a 4-byte boundary. "abc"
// gives length 3, three bytes and one zero.
Wire& Wire::narrow(const std::string& text) {
  u32(static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return *this;
}

// The count includes the terminator: "ab" writes 3, then six bytes of units and two bytes of
// padding.
Wire& Wire::wide(const std::u16string& text) {
  i32(static_cast<int32_t>(text.size() + 1));
  for (char16_t c : text) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  b.insert(b.end(), {0, 0});
  while (b.size() % 4 != 0) b.push_back(0);
  return *this;
}

// An empty narrow text is just its zero length, so the head takes 24 bytes.
Wire& Wire::request_head(uint32_t rpc_number, uint32_t procedure_word) {
  return narrow("").u32(rpc_number).u32(0).u32(0).u32(0).u32(procedure_word);
}

FakeHost::FakeHost() {
  g_host = this;
  install_lower_layer_tables();
  net = std::make_unique<FakeNetwork>();
  host_peer = net->add_peer("Host", kHostProgram, 1);
  net->on_packet = host_answers;
  // Asked once per new session. A retry turn at the front is used up here, so the next packet
  // meets the turn behind it; any other front turn stays for the packet itself.
  net->refuse_session = [this] {
    if (turns.empty() || !turns.front().retry) return false;
    turns.erase(turns.begin());
    return true;
  };
}

FakeHost::~FakeHost() {
  net.reset();
  g_host = nullptr;
}

FakeHost& fake_host() { return *g_host; }

bool set_up_toolkit_road(FakeHost& host) {
  // Changed before it is registered, so the session layer is given kMmRpcNumber instead of the
  // number the FakeNetwork constructor chose.
  host.net->own_module_address.rpcnum = static_cast<int32_t>(kMmRpcNumber);
  set_msg_module_address("fake host", &host.net->own_module_address);
  reset_rpc_tables();
  if (setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args, xdr_call_result,
                           xdr_revcall_args, xdr_revcall_result, max_args_record_size(), max_result_record_size(),
                           1832, 1096, 322, 0) != 1)
    return false;
  set_prod_client_mode(0, 1);
  set_default_peer_handle(host.host_peer, 0);
  set_default_peer_enabled(1);
  set_last_comm_status(0);
  return true;
}

void tear_down_toolkit_road() {
  reset_rpc_tables();
  set_default_peer_handle(peer_handle{}, 0);
  set_default_peer_enabled(0);
}

int32_t serve_host_call(int32_t served_as, const Bytes& call_bytes, Bytes* answer) {
  xdr_routine_getter decode_getter = get_xdr_gen_fcn_req(10, 0);
  xdr_routine_getter answer_getter = get_xdr_gen_fcn_reply(10, 0);
  service_fcn_gen generator = service_fcn_generator(10, 0);
  EXPECT_NE(decode_getter, nullptr);
  EXPECT_NE(answer_getter, nullptr);
  EXPECT_NE(generator, nullptr);
  if (decode_getter == nullptr || answer_getter == nullptr || generator == nullptr) return -1;

  // The engine asks the generator for the packet's function number and decodes the payload
  // with the routine of the interface; the payload names its procedure itself.
  service_function serve = generator(served_as);
  Bytes in = call_bytes;
  rpc_call_record* request = nullptr;
  XDR dec{};
  xdrmem_create(&dec, reinterpret_cast<char*>(in.data()), static_cast<u_int>(in.size()), XDR_DECODE);
  const bool_t decoded = decode_getter(served_as)(&dec, &request);
  xdr_destroy(&dec);
  // A decode that fails halfway may already have allocated parts of the record; the same routine
  // run with XDR_FREE releases them. This path also covers a function number without a service.
  if (!decoded || serve == nullptr) {
    XDR release{};
    release.x_op = XDR_FREE;
    decode_getter(served_as)(&release, &request);
    return -1;
  }

  // The engine's bookkeeping of the arguments: released with no data, the request stays.
  static int bookkeeping_releases = 0;
  // A lambda without captures can still reach a static local, so the counter is static and must be
  // zeroed for each call.
  bookkeeping_releases = 0;
  service_release arg_release{[](service_release*, void* data) {
                                EXPECT_EQ(data, nullptr);
                                ++bookkeeping_releases;
                              },
                              nullptr};
  // Passed by address so that the service can clear it, which the refusal branch checks.
  void* request_slot = request;
  void* out_data = nullptr;
  service_release* out_release = nullptr;
  const int32_t served = serve(&request_slot, &arg_release, &out_data, &out_release);
  EXPECT_EQ(bookkeeping_releases, 1);
  if (served != 1) {
    // A refused call leaves nothing to release behind.
    EXPECT_EQ(request_slot, nullptr);
    EXPECT_EQ(out_release, nullptr);
    return served;
  }
  EXPECT_NE(out_data, nullptr);
  EXPECT_NE(out_release, nullptr);
  if (out_data != nullptr && answer != nullptr) {
    uint8_t out[kStreamBytes] = {};
    XDR enc{};
    xdrmem_create(&enc, reinterpret_cast<char*>(out), sizeof out, XDR_ENCODE);
    EXPECT_TRUE(answer_getter(served_as)(&enc, &out_data));
    answer->assign(out, out + xdr_getpos(&enc));
    xdr_destroy(&enc);
  }
  // Comes after the encoding, which still reads out_data.
  if (out_release != nullptr) out_release->release(out_release, out_data);
  return served;
}

Bytes host_calls_back(int32_t procedure, const Bytes& call_bytes) {
  Bytes answer;
  EXPECT_EQ(serve_host_call(procedure, call_bytes, &answer), 1) << "reversed call " << procedure << " not served";
  return answer;
}

Wire status_only_reply(uint32_t procedure_word, int32_t status) {
  Wire w;
  w.i32(0).u32(procedure_word).i32(status);
  return w;
}

// Reads from the highest byte down. With two trailing fields, 16 selects the first and 8 the last;
// from_end must lie between 8 and the request's size.
uint64_t slot_field_at(const Bytes& request, size_t from_end) {
  uint64_t v = 0;
  const size_t at = request.size() - from_end;
  for (int i = 7; i >= 0; --i) v = (v << 8) | request[at + i];
  return v;
}

Wire reversed_head(uint32_t procedure_word, uint32_t slot) {
  return std::move(Wire{}.narrow("ostd").u32(kMmRpcNumber).u32(1).u32(0xA0001).u32(0).u32(procedure_word).u32(slot));
}
