#include "tests/support/fake_host.h"

#include <cstring>

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include "platform/clock.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

FakeHost* g_host = nullptr;
char g_channel_token = 0;

constexpr size_t kStreamBytes = 8192;

int32_t last_caller(peer_handle* out) {
  if (!g_host->serving) return 0;
  *out = g_host->host_peer;
  return 1;
}

int32_t peer_comm_version(peer_handle, int32_t* version) {
  *version = g_host->comm_version;
  return 1;
}

int32_t comm_type(peer_handle, int32_t* type) {
  *type = 1;
  return 1;
}

void call_peer(peer_handle peer, int32_t interface_number, int32_t function_number, int32_t, void* request_data,
               void* reply_data, time_value, int32_t* status) {
  FakeHost& h = *g_host;
  *status = h.coding_failure_status;
  xdr_routine_getter request_getter = get_xdr_gen_fcn_req(interface_number, 0);
  xdr_routine_getter reply_getter = get_xdr_gen_fcn_reply(interface_number, 0);
  ASSERT_NE(request_getter, nullptr);
  ASSERT_NE(reply_getter, nullptr);

  uint8_t out[kStreamBytes] = {};
  XDR enc{};
  xdrmem_create(&enc, reinterpret_cast<char*>(out), sizeof out, XDR_ENCODE);
  const bool_t encoded = request_getter(function_number)(&enc, request_data);
  h.sent.push_back({peer, interface_number, function_number, Bytes(out, out + xdr_getpos(&enc))});
  xdr_destroy(&enc);
  if (!encoded) return;

  ASSERT_FALSE(h.turns.empty()) << "no scripted reply for function " << function_number;
  FakeHost::Turn turn = std::move(h.turns.front());
  h.turns.erase(h.turns.begin());
  if (turn.retry) {
    *status = 1;
    return;
  }
  if (turn.during) {
    const bool was_serving = h.serving;
    h.serving = true;
    turn.during();
    h.serving = was_serving;
  }

  XDR dec{};
  xdrmem_create(&dec, reinterpret_cast<char*>(turn.reply.data()), static_cast<u_int>(turn.reply.size()),
                XDR_DECODE);
  if (reply_getter(function_number)(&dec, reply_data)) *status = turn.status_on_success;
  xdr_destroy(&dec);
}

int32_t pump(time_value, time_value) {
  ++g_host->pumps;
  if (g_host->on_pump) {
    const bool was_serving = g_host->serving;
    g_host->serving = true;
    g_host->on_pump();
    g_host->serving = was_serving;
  }
  return 1;
}

int32_t prod_peer(peer_handle) {
  ++g_host->prods;
  return 0;
}
// The fake serves the host's calls back whatever the host's comm version.
int32_t calls_served(peer_handle) { return 1; }
// The 5 seconds the core sleeps out after a pump round are not waited for: the scripted
// host answers "retry" only a given number of times, so no loop can spin for long.
void no_sleep(int64_t) {}
int32_t mm_mode_on() { return 1; }
int32_t mm_channel(void** client) {
  *client = &g_channel_token;
  return 0;
}
int32_t mm_send(void*, const Session_Id*, int32_t, int32_t, int32_t* reply_type) {
  *reply_type = 1;  // the message module accepted the session request
  return kMmReplied;
}
int32_t comm_layer_up(int32_t) { return 1; }
void stored_mm_address(PeerChannelAddress* out) { *out = g_host->mm_address; }

}  // namespace

Wire& Wire::i32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  b.insert(b.end(), {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)});
  return *this;
}

Wire& Wire::le64(uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

Wire& Wire::raw(std::initializer_list<uint8_t> bytes) {
  b.insert(b.end(), bytes);
  return *this;
}

Wire& Wire::narrow(const std::string& text) {
  u32(static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return *this;
}

Wire& Wire::wide(const std::u16string& text) {
  i32(static_cast<int32_t>(text.size() + 1));
  for (char16_t c : text) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  b.insert(b.end(), {0, 0});
  while (b.size() % 4 != 0) b.push_back(0);
  return *this;
}

Wire& Wire::request_head(uint32_t rpc_number, uint32_t procedure_word) {
  return narrow("").u32(rpc_number).u32(0).u32(0).u32(0).u32(procedure_word);
}

FakeHost::FakeHost() {
  g_host = this;
  client_session_ops ops = default_client_session_ops();
  ops.get_handle_to_last_caller = last_caller;
  ops.get_peer_comm_version = peer_comm_version;
  ops.get_peer_comm_type = comm_type;
  ops.call_peer = call_peer;
  ops.pump_service_requests = pump;
  ops.prod_peer = prod_peer;
  ops.peer_calls_served = calls_served;
  ops.msg_module_mode_on = mm_mode_on;
  ops.get_msg_module_channel = mm_channel;
  ops.mm_send_session_message = mm_send;
  ops.comm_layer_initialize = comm_layer_up;
  ops.get_msg_module_address = stored_mm_address;
  set_client_session_ops(ops);
  set_sleep_function(no_sleep);
}

FakeHost::~FakeHost() {
  set_client_session_ops(default_client_session_ops());
  set_sleep_function(nullptr);
  g_host = nullptr;
}

FakeHost& fake_host() { return *g_host; }

bool set_up_toolkit_road(FakeHost& host) {
  host.mm_address.address_version = 0;
  host.mm_address.address_type = 1;
  host.mm_address.rpcnum = static_cast<int32_t>(kMmRpcNumber);
  host.mm_address.rpcversion = 2;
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
  if (!decoded || serve == nullptr) {
    XDR release{};
    release.x_op = XDR_FREE;
    decode_getter(served_as)(&release, &request);
    return -1;
  }

  // The engine's bookkeeping of the arguments: released with no data, the request stays.
  static int bookkeeping_releases = 0;
  bookkeeping_releases = 0;
  service_release arg_release{[](service_release*, void* data) {
                                EXPECT_EQ(data, nullptr);
                                ++bookkeeping_releases;
                              },
                              nullptr};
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

uint64_t slot_field_at(const Bytes& request, size_t from_end) {
  uint64_t v = 0;
  const size_t at = request.size() - from_end;
  for (int i = 7; i >= 0; --i) v = (v << 8) | request[at + i];
  return v;
}

Wire reversed_head(uint32_t procedure_word, uint32_t slot) {
  return std::move(Wire{}.narrow("ostd").u32(kMmRpcNumber).u32(1).u32(0xA0001).u32(0).u32(procedure_word).u32(slot));
}
