// The client core on the real session layer, with the network faked at the session
// layer's edge: what reaches the wire, which peer is called, the retry loop, the reversed
// call and the small helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rpc/xdr.h>

#include "platform/kit.h"
#include "tests/support/fake_network.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"

namespace {

constexpr int32_t kHostProgram = 0x40000200;
constexpr int32_t kCallerProgram = 0x40000300;
// Procedures whose records are small: 593 takes a handle and answers a status, 358 takes
// and answers one int.
constexpr int32_t kSave = 593;
constexpr int32_t kVersionInfo = 358;

int32_t status_now() {
  int32_t s = -99;
  get_last_comm_status(&s);
  return s;
}

using Bytes = std::vector<uint8_t>;

uint32_t word_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A call as the peer reads it: the packet's header and the call record's head.
struct SeenCall {
  int32_t program;
  int32_t interface_number, function_number, interface_version;
  std::string host;
  uint32_t rpc_number, header1, header2, header3, procedure_word;
  timeval timeout;
  Bytes args;  // the argument bytes after the head
};

SeenCall seen(const FakeNetwork::Packet& p) {
  SeenCall c{};
  c.program = p.program;
  c.interface_number = p.header.interface;
  c.function_number = p.header.function;
  c.interface_version = p.header.interface_version;
  c.timeout = p.timeout;
  const Bytes& b = p.payload;
  if (b.size() < 4) return c;
  const uint32_t length = word_at(b, 0);
  size_t at = 4 + ((length + 3) / 4) * 4;
  if (b.size() < at + 20) return c;
  c.host.assign(b.begin() + 4, b.begin() + 4 + length);
  c.rpc_number = word_at(b, at);
  c.header1 = word_at(b, at + 4);
  c.header2 = word_at(b, at + 8);
  c.header3 = word_at(b, at + 12);
  c.procedure_word = word_at(b, at + 16);
  c.args.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 20), b.end());
  return c;
}

// A reply of a status-only procedure: reply flag 0, the procedure word, status 0.
Bytes reply_for(uint32_t procedure_word) {
  Bytes r;
  for (uint32_t v : {0u, procedure_word, 0u}) r.insert(r.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  return r;
}

class ClientCore : public ::testing::Test {
 protected:
  void SetUp() override {
    install_lower_layer_tables();
    net = std::make_unique<FakeNetwork>();
    reset_client_state();
    ASSERT_EQ(setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                   xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                   max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                   kRpcNumberUnassigned, 0),
              kSetupOk);
    host = net->add_peer("Host", kHostProgram, 1);
    caller = net->add_peer("Caller", kCallerProgram, 1);
    ASSERT_TRUE(validate_peer_handle(host));
    ASSERT_TRUE(validate_peer_handle(caller));
    set_default_peer_handle(host, 0);
    set_default_peer_handle(host, 1);
    set_default_peer_handle(host, 2);
    // The peer answers each call in turn: 0 with its reply, 4 by breaking the connection.
    net->on_packet = [this](const FakeNetwork::Packet& p) {
      calls.push_back(seen(p));
      if (during_call) during_call();
      const size_t i = calls.size() - 1;
      const int32_t status = i < statuses.size() ? statuses[i] : statuses.back();
      FakeNetwork::Answer a;
      if (status == 0) {
        a.reply = reply_for(calls[i].procedure_word);
      } else {
        a.rpc = RPC_CANTRECV;
      }
      return a;
    };
  }
  void TearDown() override {
    reset_client_state();
    net.reset();
  }

  // A stub's call record: procedure word and arguments set, the rest left as garbage that
  // the core must clear.
  rpc_call_record stub_call(uint32_t procedure) {
    rpc_call_record c{};
    c.host = garbage_host;
    c.rpc_number = 0xDEAD;
    c.header1 = c.header2 = c.header3 = 0xBEEF;
    c.procedure = procedure;
    c.args = args;
    return c;
  }
  int32_t own_rpc_number() const { return net->own_module_address.rpcnum; }
  size_t sent_to(int32_t program) const {
    size_t n = 0;
    for (const SeenCall& c : calls) n += c.program == program ? 1 : 0;
    return n;
  }

  std::unique_ptr<FakeNetwork> net;
  peer_handle host{-1, -1}, caller{-1, -1};
  std::vector<SeenCall> calls;
  std::vector<int32_t> statuses{0};
  std::function<void()> during_call;
  char garbage_host[8] = "garbage";
  alignas(8) unsigned char args[kMaxArgsRecordSize] = {};
  alignas(8) unsigned char result_buffer[kMaxResultRecordSize] = {};
  rpc_reply_record reply{7, 0, result_buffer};
};

TEST_F(ClientCore, CallCompletesTheRecordForEachTypeIndex) {
  struct Case {
    int32_t type_index;
    int32_t procedure;
    uint32_t word;
  } cases[] = {{0, kSave, kSave}, {1, kSave, kSave + 65536}, {2, kSave, kSave + 2 * 65536}};
  for (int32_t t = 1; t <= 2; ++t) {
    ASSERT_EQ(setup_serverside_rpc(t, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                   xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                   max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                   kRpcNumberUnassigned, 0),
              kSetupOk);
  }
  set_default_peer_enabled(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_index);
    calls.clear();
    rpc_call_record call = stub_call(static_cast<uint32_t>(c.procedure));
    reply.reply_flag = 7;
    EXPECT_EQ(call_client(c.type_index, c.procedure, &call, &reply, 0), 1);
    ASSERT_EQ(calls.size(), 1u);
    const auto& seen = calls[0];
    EXPECT_EQ(seen.program, kHostProgram);
    EXPECT_EQ(seen.procedure_word, c.word);              // payload: p + 65536 * t
    EXPECT_EQ(seen.function_number, c.procedure);        // packet: p unchanged
    EXPECT_EQ(seen.interface_number, c.type_index);
    EXPECT_EQ(seen.interface_version, 0);
    EXPECT_EQ(seen.rpc_number, static_cast<uint32_t>(own_rpc_number()));
    EXPECT_EQ(seen.host, "");
    EXPECT_EQ(seen.header1 | seen.header2 | seen.header3, 0u);
    EXPECT_EQ(call.args, static_cast<void*>(args));
    EXPECT_EQ(reply.reply_flag, 0);
    EXPECT_EQ(reply.result, static_cast<void*>(result_buffer));  // the stub's own buffer is kept
    EXPECT_EQ(status_now(), 0);
  }
}

// A peer of comm version 0 speaks the old framing: its calls carry the local host name and
// the old header words in the record. The old framing's sends are not answered here (the
// call fails and the engine drops the peer); the record the core completed is the one
// that went out.
TEST_F(ClientCore, CommVersionZeroPeerGetsHostNameAndHeaderWords) {
  set_default_peer_enabled(1);
  for (int32_t t : {0, 2}) {
    SCOPED_TRACE(t);
    host = net->add_peer("Host", kHostProgram, 0);
    set_default_peer_handle(host, t);
    if (t == 2) {
      ASSERT_EQ(setup_serverside_rpc(2, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                     xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                     max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                     kRpcNumberUnassigned, 0),
                kSetupOk);
    }
    rpc_call_record call = stub_call(kSave);
    call_client(t, kSave, &call, &reply, 0);
    ASSERT_NE(call.host, nullptr);
    EXPECT_EQ(std::string(call.host), std::string(local_host_name()));
    EXPECT_EQ(call.header1, 1u);
    EXPECT_EQ(call.header2, static_cast<uint32_t>(t) * 65536 + 1);
    EXPECT_EQ(call.header3, 0u);
  }
}

TEST_F(ClientCore, CompletedRecordGoesOnTheWireThroughTheEntrysCoders) {
  set_default_peer_enabled(1);
  tkdev_pass_version_info_args version{0x1A2B3C4D};
  rpc_call_record call = stub_call(kVersionInfo);
  call.args = &version;
  ASSERT_EQ(call_client(0, kVersionInfo, &call, &reply, 0), 1);
  ASSERT_EQ(net->packets.size(), 1u);
  const uint32_t rpc = static_cast<uint32_t>(own_rpc_number());
  const Bytes expected{
      0x00, 0x00, 0x00, 0x00,  // host: empty text
      uint8_t(rpc >> 24), uint8_t(rpc >> 16), uint8_t(rpc >> 8), uint8_t(rpc),  // rpc_number of entry 0
      0x00, 0x00, 0x00, 0x00,  // header words of a comm-version-1 peer
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x01, 0x66,  // procedure word 358, type index 0
      0x1A, 0x2B, 0x3C, 0x4D,  // the version argument
  };
  EXPECT_EQ(net->packets[0].payload, expected);
}

// A peer reached over ONC RPC on TCP gets the RPC client time-out: the call's RPC waits no
// longer. (Peers of other comm types, which get a time-out of 10000000 seconds, have no
// RPC channel that a fake network could show.)
TEST_F(ClientCore, TimeoutDependsOnCommType) {
  set_default_peer_enabled(1);
  rpc_call_record call = stub_call(kSave);
  ASSERT_EQ(call_client(0, kSave, &call, &reply, 0), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LE(calls[0].timeout.tv_sec, get_rpc_client_timeout().seconds);
  EXPECT_GE(calls[0].timeout.tv_sec, get_rpc_client_timeout().seconds - 2);
}

TEST(RpcClientTimeout, SettingValues) {
  struct Case {
    const char* value;
    int32_t seconds;
  } cases[] = {{nullptr, 2000}, {"30", 30},       {" 45s", 45},          {"abc", 0},
               {"", 0},         {"-7", -7},       {"99999999999", INT32_MAX}};
  for (const Case& c : cases) {
    const time_value t = rpc_client_timeout_from_setting(c.value);
    EXPECT_EQ(t.seconds, c.seconds) << (c.value ? c.value : "(absent)");
    EXPECT_EQ(t.microseconds, 0);
  }
  // Read once: every call returns the same value.
  const time_value a = get_rpc_client_timeout();
  const time_value b = get_rpc_client_timeout();
  EXPECT_EQ(a.seconds, b.seconds);
}

// The setting is read from the environment on the first use only; each case runs in a
// fresh process so that nothing read it before.
TEST(RpcClientTimeout, ReadFromTheSettingOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {{nullptr, "timeout 2000 2000"}, {"abc", "timeout 0 0"}, {"17", "timeout 17 17"}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value != nullptr) {
            setenv(kRpcClientTimeoutSetting, c.value, 1);
          } else {
            unsetenv(kRpcClientTimeoutSetting);
          }
          const int32_t first = get_rpc_client_timeout().seconds;
          setenv(kRpcClientTimeoutSetting, "99", 1);
          std::fprintf(stderr, "timeout %d %d\n", first, get_rpc_client_timeout().seconds);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.expected)
        << (c.value ? c.value : "(absent)");
  }
}

TEST_F(ClientCore, NullCallRecordLeavesStatusAlone) {
  set_last_comm_status(4);
  EXPECT_EQ(call_client(0, kSave, nullptr, &reply, 0), 0);
  EXPECT_EQ(status_now(), 4);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ClientCore, NoServedCallAndNoDefaultPeerGivesStatusTwo) {
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(call_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_TRUE(calls.empty());

  // Through prod_client the same call reaches the default peer, which is enabled only
  // while prod_client runs.
  call = stub_call(kSave);
  int32_t enabled_during = -1;
  during_call = [&] { enabled_during = default_peer_enabled(); };
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, kHostProgram);
  EXPECT_EQ(enabled_during, 1);
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

TEST_F(ClientCore, PeerLookupFailuresGiveStatusTwo) {
  // The default peer is unknown to the peer database.
  set_default_peer_handle(peer_handle{9, 9}, 0);
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  // The caller of a served host call is stale.
  {
    FakeNetwork::Serving serving(peer_handle{8, 8});
    call = stub_call(kSave);
    EXPECT_EQ(call_client(0, kSave, &call, &reply, 0), 0);
    EXPECT_EQ(status_now(), 2);
  }
  EXPECT_TRUE(calls.empty());
}

// The engine's status of a failed call becomes the last comm status: here a peer that
// breaks the connection instead of answering (transport failure, 4).
TEST_F(ClientCore, EngineStatusBecomesLastCommStatus) {
  set_default_peer_enabled(1);
  statuses = {4};
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(call_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 4);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ClientCore, NestedCallGoesToTheCallerOfTheServedHostCall) {
  rpc_call_record outer = stub_call(kVersionInfo);
  rpc_call_record inner = stub_call(kSave);
  int32_t depth_inside = -1, enabled_after_inner = -1, inner_result = -1;
  during_call = [&] {
    if (calls.size() != 1) {
      depth_inside = prod_client_nesting_depth();
      return;
    }
    // The caller calls the application while the outer call waits; the handler makes a
    // toolkit call of its own.
    FakeNetwork::Serving serving(caller);
    inner_result = prod_client(0, kSave, &inner, &reply, 0);
    enabled_after_inner = default_peer_enabled();
  };
  EXPECT_EQ(prod_client(0, kVersionInfo, &outer, &reply, 0), 1);
  EXPECT_EQ(inner_result, 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, kHostProgram);
  EXPECT_EQ(calls[1].program, kCallerProgram);
  EXPECT_EQ(depth_inside, 2);
  EXPECT_EQ(enabled_after_inner, 1);  // still inside the outer call
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

// The host's message module refuses the session twice ("retry"): the core runs the pump
// (5 seconds a round) and asks again with the same procedure word.
TEST_F(ClientCore, RetryRunsThePumpAndResendsTheSameProcedureWord) {
  ASSERT_EQ(setup_serverside_rpc(1, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                 xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                 max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                 kRpcNumberUnassigned, 0),
            kSetupOk);
  net->refuse_sessions = {true, true, false};
  const int64_t start = net->edge.now_us();
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(1, kSave, &call, &reply, 0), 1);
  EXPECT_EQ(net->sessions_decided, 3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].procedure_word, static_cast<uint32_t>(kSave) + 65536u);
  EXPECT_GE(net->edge.now_us() - start, int64_t{2} * 5000000) << "two pump rounds of 5 seconds";
  EXPECT_EQ(status_now(), 0);
}

TEST_F(ClientCore, RetryLoopStopsAtTheTimeout) {
  net->refuse_every_session = true;
  const int64_t timeout_us = int64_t{get_rpc_client_timeout().seconds} * 1000000;
  // Should the loop outlive its time-out, the module accepts again well after it, so that
  // the test fails instead of hanging.
  net->edge.on_sleep = [&](int64_t) {
    if (net->edge.now_us() > int64_t{1800000000} * 1000000 + 2 * timeout_us) net->refuse_every_session = false;
  };
  const int64_t start = net->edge.now_us();
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  // The rounds go on until the time-out is spent, no longer (one round at most over it).
  EXPECT_GE(net->edge.now_us() - start, timeout_us);
  EXPECT_LE(net->edge.now_us() - start, timeout_us + int64_t{30} * 1000000);
  EXPECT_GE(net->sessions_decided, 2);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

// Every round of the retry loop takes its 5 seconds of pump time: the core sleeps out
// what the pump left of its wait, so the loop ends at the time-out after a bounded
// number of rounds instead of spinning.
TEST_F(ClientCore, RetryLoopWaitsEvenWhenThePumpReturnsAtOnce) {
  net->refuse_every_session = true;
  const int32_t rounds_at_most = get_rpc_client_timeout().seconds / 5;
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_LE(net->sessions_decided, rounds_at_most + 2);
  EXPECT_GE(net->edge.slept_us, int64_t{5000000} * (net->sessions_decided - 1)) << "each round waits its 5 seconds";
}

TEST_F(ClientCore, RetriedCallWithAllocatedReplyLeavesOnlyTheLastBuffer) {
  // Each round takes a new result buffer; the refused rounds' buffers must not be lost
  // (the sanitizer build reports them otherwise).
  net->refuse_sessions = {true, true, false};
  rpc_call_record call = stub_call(kSave);
  rpc_reply_record r{5, 0, nullptr};
  EXPECT_EQ(prod_client(0, kSave, &call, &r, 1), 1);
  EXPECT_EQ(net->sessions_decided, 3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(r.result, nullptr);
  getmem_free(r.result);
}

// A default peer of comm version 0 takes the reversed form (prod the host, ask the message
// module for a session, wait for the host's reverse_mode_prod). Calls from such a peer are
// never served, so that call back cannot arrive: the request fails at once, without
// prodding the host, asking the module or waiting, and nothing is stored for a late prod.
TEST_F(ClientCore, ReversedCallToAPeerWhoseCallsAreNotServedFailsAtOnce) {
  ASSERT_TRUE(set_peer_comm_version(host, 0));
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_TRUE(net->own_module_messages.empty());
  EXPECT_EQ(net->session_requests, 0);
  EXPECT_EQ(net->edge.sleeps, 0);
  EXPECT_TRUE(calls.empty());
  FakeNetwork::Serving serving(host);
  EXPECT_EQ(make_reversed_call(), 0) << "nothing was stored for a late prod";
}

// The session request on the host's behalf goes to this process's own message module.
TEST_F(ClientCore, FakeSessionRequestOutcomes) {
  struct Case {
    const char* what;
    int32_t comm_mode;  // 0: no message module
    bool own_module, module_fails;
    int32_t reply_type, expected;
  } cases[] = {
      {"accepted", 1, true, false, SM_TYPE_MESSAGE, 1},
      {"message module off", 0, true, false, SM_TYPE_MESSAGE, 0},
      {"no client to the module", 1, false, false, SM_TYPE_MESSAGE, 0},
      {"no reply", 1, true, true, SM_TYPE_MESSAGE, 0},
      {"error reply", 1, true, false, SM_TYPE_ERROR, 0},
      {"unexpected reply", 1, true, false, SM_TYPE_PEEK_REQUESTS, 0},
  };
  for (const Case& c : cases) {
    set_comm_mode(c.comm_mode);
    net->edge.has_own_module = c.own_module;
    net->own_module_fails = c.module_fails;
    net->own_module_reply_type = c.reply_type;
    net->own_module_messages.clear();
    EXPECT_EQ(fake_session_request(), c.expected) << c.what;
    const bool sent = c.comm_mode != 0 && c.own_module;
    ASSERT_EQ(net->own_module_messages.size(), sent ? 1u : 0u) << c.what;
    if (sent) {
      const mm_session_message& m = net->own_module_messages[0];
      EXPECT_EQ(m.msg_type, 1) << c.what;  // a session request
      EXPECT_EQ(m.session_id.serial, -1);
      EXPECT_EQ(m.session_id.process_id, 1);
      EXPECT_EQ(m.session_id.host_number, 0);
      EXPECT_EQ(m.session_id.microseconds, 0u);
      EXPECT_EQ(m.request_address.rpcnum, net->own_callback_address.rpcnum);
    }
  }
  reset_comm_mode();
}

TEST_F(ClientCore, AppSetCompatInfoMarksAVersionZeroCallerAsProdPeer) {
  struct Case {
    const char* what;
    bool serving;
    int32_t comm_version;
    int32_t expected, peer_type;
  } cases[] = {
      {"version 0", true, 0, 1, kPeerProdMode},
      {"no last caller", false, 0, 0, kPeerWithMsgModule},
      {"version 1: nothing to do", true, 1, 1, kPeerWithMsgModule},
  };
  for (const Case& c : cases) {
    invalidate_peer(caller);
    caller = net->add_peer("Caller", kCallerProgram, c.comm_version);
    std::unique_ptr<FakeNetwork::Serving> serving;
    if (c.serving) serving = std::make_unique<FakeNetwork::Serving>(caller);
    EXPECT_EQ(app_set_compat_info(6123), c.expected) << c.what;
    int32_t type = -1;
    ASSERT_TRUE(get_peer_type(caller, &type));
    EXPECT_EQ(type, c.peer_type) << c.what;
    peer_compat_info info{};
    ASSERT_TRUE(get_peer_compat_info(caller, &info));
    if (c.expected == 1 && c.comm_version == 0) {
      EXPECT_EQ(info.prod_flag, 1);
      EXPECT_EQ(info.prod_port, 6123);
    } else {
      EXPECT_EQ(info.prod_flag, 0) << c.what;
    }
  }
  FakeNetwork::Serving stale(peer_handle{5, 5});  // a caller the peer database does not know
  EXPECT_EQ(app_set_compat_info(1), 0);
}

using ClientCoreDeath = ClientCore;

TEST_F(ClientCoreDeath, TypeIndexOutsideZeroToTwoStopsTheProcess) {
  rpc_call_record call = stub_call(kSave);
  EXPECT_DEATH(call_client(3, kSave, &call, &reply, 0), "");
}

TEST_F(ClientCore, AllocateReplyGivesAZeroedBufferOfTheEntrysReplySize) {
  set_default_peer_enabled(1);
  rpc_call_record call = stub_call(kSave);
  rpc_reply_record r{5, 0, result_buffer};
  ASSERT_EQ(call_client(0, kSave, &call, &r, 1), 1);
  ASSERT_NE(r.result, nullptr);
  EXPECT_NE(r.result, static_cast<void*>(result_buffer));
  EXPECT_EQ(r.reply_flag, 0);
  const auto* bytes = static_cast<const unsigned char*>(r.result);
  unsigned sum = 0;
  for (uint32_t i = 0; i < max_result_record_size(); ++i) sum |= bytes[i];
  EXPECT_EQ(sum, 0u);  // the reply's status 0 is all that was written
  getmem_free(r.result);
}

TEST_F(ClientCore, BusyAndLongCallStateAroundALongCall) {
  set_long_call_state(1, 1);
  EXPECT_EQ(get_busy_hook_state(), 0);
  EXPECT_EQ(get_long_call_state(), 1);
  set_long_call_state(0, 0);
  EXPECT_EQ(get_busy_hook_state(), 1);
  EXPECT_EQ(get_long_call_state(), 0);

  // A worker request leaves the state as it found it.
  rpc_call_record call = stub_call(kSave);
  EXPECT_EQ(prod_client(0, kSave, &call, &reply, 0), 1);
  EXPECT_EQ(get_busy_hook_state(), 1);
  EXPECT_EQ(get_long_call_state(), 0);
}

TEST(LocalHostName, HostPartOfName) {
  const std::string name254(254, 'a');
  const std::string name255(255, 'b');
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {{"alpha.example.com", "alpha"}, {"plain", "plain"}, {".lead", ""},
               {name254.c_str(), name254},     {name255.c_str(), ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    char out[kLocalHostNameMax + 1] = "x";
    host_part_of_name(c.name, out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected);
  }
  // Looked up once and kept.
  const char* first = local_host_name();
  EXPECT_EQ(local_host_name(), first);
  EXPECT_EQ(std::strchr(first, '.'), nullptr);
}

TEST(ProcessFlags, ProgramPathIsKeptAsACopy) {
  char16_t transient[] = u"/opt/app/bin";
  EXPECT_EQ(set_program_path(transient), 1);
  transient[1] = u'X';  // the caller's buffer is reused
  EXPECT_EQ(std::u16string(get_program_path()), u"/opt/app/bin");
  std::u16string longer(kProgramPathMaxUnits + 10, u'p');
  set_program_path(longer.c_str());
  EXPECT_EQ(std::u16string(get_program_path()).size(), static_cast<size_t>(kProgramPathMaxUnits));
  set_program_path(nullptr);
  EXPECT_EQ(get_program_path(), nullptr);

  set_user_initialize_done(1);
  EXPECT_EQ(user_initialize_done(), 1);
  set_user_initialize_done(0);
}

TEST(CommStatus, Predicates) {
  EXPECT_EQ(comm_status_ok(0), 1);
  EXPECT_EQ(comm_status_ok(1), 0);
  EXPECT_EQ(comm_status_retry(1), 1);
  EXPECT_EQ(comm_status_retry(2), 0);
}

// Without a session layer that was set up (no message module marked alive, no peers)
// calls fail cleanly.
TEST(NoSessionLayer, CallsFailCleanly) {
  reset_client_state();
  set_default_peer_handle(peer_handle{0, 1}, 0);
  rpc_call_record call{};
  rpc_reply_record r{};
  EXPECT_EQ(prod_client(0, kSave, &call, &r, 0), 0);
  EXPECT_EQ(status_now(), 2);
  set_default_peer_enabled(1);
  EXPECT_EQ(call_client(0, kSave, &call, &r, 0), 0);
  EXPECT_EQ(status_now(), 2);
  set_default_peer_enabled(0);
  reset_client_state();
}

}  // namespace
