// The client core driven through a fake session layer: what reaches the engine, which
// peer is called, the retry loop, the reversed call and the small helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_session.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include <rpc/xdr.h>

#include <vector>

#include "platform/kit.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

constexpr peer_handle kHost{0, 4242};
constexpr peer_handle kCaller{1, 4343};
constexpr int32_t kRpcNumber = 0x40000123;

int32_t status_now() {
  int32_t s = -99;
  get_last_comm_status(&s);
  return s;
}

class ClientCore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_rpc_tables();
    fake.mm_address.rpcnum = kRpcNumber;
    ASSERT_EQ(setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                   xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                   max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                   kRpcNumberUnassigned, 0),
              kSetupOk);
    fake.peer(kHost).comm_version = 1;
    fake.peer(kCaller).comm_version = 1;
    set_default_peer_handle(kHost, 0);
    set_default_peer_handle(kHost, 1);
    set_default_peer_handle(kHost, 2);
  }
  void TearDown() override { reset_rpc_tables(); }

  // A stub's call record: procedure word and arguments set, the rest left as garbage that
  // the core must clear.
  rpc_call_record stub_call(uint32_t procedure) {
    rpc_call_record c{};
    c.host = garbage_host;
    c.rpc_number = 0xDEAD;
    c.header1 = c.header2 = c.header3 = 0xBEEF;
    c.procedure = procedure;
    c.args = &args;
    return c;
  }

  FakeSession fake;
  char garbage_host[8] = "garbage";
  int args = 0;
  int result_buffer[4] = {};
  rpc_reply_record reply{7, 0, result_buffer};
};

TEST_F(ClientCore, CallCompletesTheRecordForEachTypeIndex) {
  struct Case {
    int32_t type_index;
    int32_t procedure;
    uint32_t word;
  } cases[] = {{0, 1241, 1241}, {1, 1241, 1241 + 65536}, {2, 598, 598 + 2 * 65536}};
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
    fake.calls.clear();
    rpc_call_record call = stub_call(static_cast<uint32_t>(c.procedure));
    reply.reply_flag = 7;
    EXPECT_EQ(call_client(c.type_index, c.procedure, &call, &reply, 0), 1);
    ASSERT_EQ(fake.calls.size(), 1u);
    const auto& seen = fake.calls[0];
    EXPECT_EQ(seen.procedure_word, c.word);              // payload: p + 65536 * t
    EXPECT_EQ(seen.function_number, c.procedure);        // engine: p unchanged
    EXPECT_EQ(seen.interface_number, c.type_index);
    EXPECT_EQ(seen.interface_version, 0);
    EXPECT_EQ(seen.rpc_number, static_cast<uint32_t>(kRpcNumber));
    EXPECT_EQ(seen.host, "");
    EXPECT_EQ(seen.header1 | seen.header2 | seen.header3, 0u);
    EXPECT_EQ(call.args, &args);
    EXPECT_EQ(reply.reply_flag, 0);
    EXPECT_EQ(reply.result, result_buffer);  // the stub's own buffer is kept
    EXPECT_EQ(status_now(), 0);
  }
}

TEST_F(ClientCore, CommVersionZeroPeerGetsHostNameAndHeaderWords) {
  set_default_peer_enabled(1);
  fake.peer(kHost).comm_version = 0;
  rpc_call_record call = stub_call(357);
  ASSERT_EQ(call_client(0, 357, &call, &reply, 0), 1);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].host, std::string(local_host_name()));
  EXPECT_EQ(fake.calls[0].header1, 1u);
  EXPECT_EQ(fake.calls[0].header2, 1u);  // 0 * 65536 + 1
  EXPECT_EQ(fake.calls[0].header3, 0u);

  ASSERT_EQ(setup_serverside_rpc(2, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                 xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                 max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                 kRpcNumberUnassigned, 0),
            kSetupOk);
  call = stub_call(357);
  ASSERT_EQ(call_client(2, 357, &call, &reply, 0), 1);
  EXPECT_EQ(fake.calls[1].header2, 2u * 65536 + 1);
}

TEST_F(ClientCore, CompletedRecordGoesOnTheWireThroughTheEntrysCoders) {
  set_default_peer_enabled(1);
  tkdev_pass_version_info_args version{0x1A2B3C4D};
  rpc_call_record call = stub_call(358);
  call.args = &version;
  std::vector<uint8_t> wire;
  fake.during_call = [&] {
    std::vector<uint8_t> buf(64);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE);
    rpc_call_record* c = fake.calls.back().request;
    ASSERT_TRUE(xdr_server_to_client_in16(&x, &c));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    wire = buf;
  };
  ASSERT_EQ(call_client(0, 358, &call, &reply, 0), 1);
  const std::vector<uint8_t> expected{
      0x00, 0x00, 0x00, 0x00,  // host: empty text
      0x40, 0x00, 0x01, 0x23,  // rpc_number of entry 0
      0x00, 0x00, 0x00, 0x00,  // header words of a comm-version-1 peer
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x01, 0x66,  // procedure word 358, type index 0
      0x1A, 0x2B, 0x3C, 0x4D,  // the version argument
  };
  EXPECT_EQ(wire, expected);
}

TEST_F(ClientCore, TimeoutDependsOnCommType) {
  set_default_peer_enabled(1);
  struct Case {
    int32_t comm_type;
    int32_t seconds;
  } cases[] = {{1, get_rpc_client_timeout().seconds}, {2, 10000000}, {0, 10000000}};
  for (const Case& c : cases) {
    fake.calls.clear();
    fake.peer(kHost).comm_type = c.comm_type;
    rpc_call_record call = stub_call(1);
    call_client(0, 1, &call, &reply, 0);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].timeout.seconds, c.seconds) << "comm type " << c.comm_type;
    EXPECT_EQ(fake.calls[0].timeout.microseconds, 0);
  }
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
  EXPECT_EQ(call_client(0, 1, nullptr, &reply, 0), 0);
  EXPECT_EQ(status_now(), 4);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ClientCore, NoServedCallAndNoDefaultPeerGivesStatusTwo) {
  rpc_call_record call = stub_call(1);
  EXPECT_EQ(call_client(0, 1, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_TRUE(fake.calls.empty());

  // Through prod_client the same call reaches the default peer, which is enabled only
  // while prod_client runs.
  call = stub_call(1);
  int32_t enabled_during = -1;
  fake.during_call = [&] { enabled_during = default_peer_enabled(); };
  EXPECT_EQ(prod_client(0, 1, &call, &reply, 0), 1);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].peer.auth_key, kHost.auth_key);
  EXPECT_EQ(enabled_during, 1);
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

TEST_F(ClientCore, PeerLookupFailuresGiveStatusTwo) {
  // The default peer is unknown to the peer database.
  set_default_peer_handle(peer_handle{9, 9}, 0);
  rpc_call_record call = stub_call(1);
  EXPECT_EQ(prod_client(0, 1, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  // The caller of a served host call is stale.
  fake.serving.push_back(peer_handle{8, 8});
  call = stub_call(1);
  EXPECT_EQ(call_client(0, 1, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ClientCore, EngineStatusBecomesLastCommStatus) {
  set_default_peer_enabled(1);
  fake.statuses = {6};
  rpc_call_record call = stub_call(1);
  EXPECT_EQ(call_client(0, 1, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 6);
}

TEST_F(ClientCore, NestedCallGoesToTheCallerOfTheServedHostCall) {
  rpc_call_record outer = stub_call(1150);
  rpc_call_record inner = stub_call(1241);
  int32_t depth_inside = -1, enabled_after_inner = -1, inner_result = -1;
  fake.during_call = [&] {
    if (fake.calls.size() != 1) {
      depth_inside = prod_client_nesting_depth();
      return;
    }
    // The host calls the application back while the outer call waits; the handler makes
    // a toolkit call of its own.
    fake.serving.push_back(kCaller);
    inner_result = prod_client(0, 1241, &inner, &reply, 0);
    enabled_after_inner = default_peer_enabled();
    fake.serving.pop_back();
  };
  EXPECT_EQ(prod_client(0, 1150, &outer, &reply, 0), 1);
  EXPECT_EQ(inner_result, 1);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].peer.auth_key, kHost.auth_key);
  EXPECT_EQ(fake.calls[1].peer.auth_key, kCaller.auth_key);
  EXPECT_EQ(depth_inside, 2);
  EXPECT_EQ(enabled_after_inner, 1);  // still inside the outer call
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

TEST_F(ClientCore, RetryRunsThePumpAndResendsTheSameProcedureWord) {
  ASSERT_EQ(setup_serverside_rpc(1, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                 xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                 max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                 kRpcNumberUnassigned, 0),
            kSetupOk);
  fake.statuses = {1, 1, 0};
  rpc_call_record call = stub_call(598);
  EXPECT_EQ(prod_client(1, 598, &call, &reply, 0), 1);
  ASSERT_EQ(fake.calls.size(), 3u);
  for (const auto& c : fake.calls) EXPECT_EQ(c.procedure_word, 598u + 65536u);
  EXPECT_EQ(fake.pumps, 2);
  EXPECT_EQ(fake.pump_wait.seconds, 5);
  EXPECT_EQ(fake.pump_budget.seconds, 5);
  EXPECT_EQ(status_now(), 0);
}

TEST_F(ClientCore, RetryLoopStopsAtTheTimeout) {
  fake.statuses = {1};
  const int32_t timeout = get_rpc_client_timeout().seconds;
  // Should the loop outlive its time-out, the host stops saying "retry" well after it, so
  // that the test fails instead of hanging.
  fake.on_pump = [&] {
    fake.advance_seconds(5);
    if (fake.pumps > timeout / 5 + 10) fake.statuses = {0};
  };
  rpc_call_record call = stub_call(598);
  EXPECT_EQ(prod_client(0, 598, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  // Each pump lets 5 seconds pass: the rounds go on until the time-out is spent, no longer.
  EXPECT_LE(fake.pumps, timeout / 5 + 1);
  EXPECT_GE(fake.pumps, timeout / 5 - 1);
  EXPECT_GE(fake.calls.size(), 1u);
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
}

// Without the real pump (the default one returns at once) every round of the retry loop
// must still take its 5 seconds: the loop ends at the time-out after a bounded number of
// rounds instead of spinning. Should it spin, the host stops saying "retry" after many
// more rounds than the time-out allows, so that the test fails instead of hanging.
TEST_F(ClientCore, RetryLoopWaitsEvenWhenThePumpReturnsAtOnce) {
  client_session_ops ops = client_session();
  ops.pump_service_requests = nullptr;  // the default pump
  set_client_session_ops(ops);
  const int32_t rounds = get_rpc_client_timeout().seconds / 5;
  fake.statuses = {1};
  fake.during_call = [&] {
    if (fake.calls.size() > static_cast<size_t>(rounds) + 10) fake.statuses = {0};
  };
  rpc_call_record call = stub_call(598);
  EXPECT_EQ(prod_client(0, 598, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_LE(fake.calls.size(), static_cast<size_t>(rounds) + 2);
  EXPECT_EQ(fake.slept_us, int64_t{5000000} * fake.sleeps) << "each round sleeps out its whole wait";
  EXPECT_GE(fake.sleeps, rounds - 1);
}

TEST_F(ClientCore, RetriedCallWithAllocatedReplyLeavesOnlyTheLastBuffer) {
  // Each round takes a new result buffer; the refused rounds' buffers must not be lost
  // (the sanitizer build reports them otherwise).
  fake.statuses = {1, 1, 0};
  std::vector<void*> buffers;
  fake.during_call = [&] { buffers.push_back(fake.calls.back().reply->result); };
  rpc_call_record call = stub_call(598);
  rpc_reply_record r{5, 0, nullptr};
  EXPECT_EQ(prod_client(0, 598, &call, &r, 1), 1);
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_NE(buffers[2], nullptr);
  EXPECT_EQ(r.result, buffers[2]);
  getmem_free(r.result);
}

class ReversedCall : public ClientCore {
 protected:
  void SetUp() override {
    ClientCore::SetUp();
    fake.peer(kHost).comm_version = 0;
    // Prodded, the host calls reverse_mode_prod back during the next pump; its handler
    // performs the stored call from inside that host call.
    fake.on_pump = [this] {
      fake.serving.push_back(kHost);
      made = make_reversed_call();
      fake.serving.pop_back();
    };
  }
  int32_t made = -1;
};

TEST_F(ReversedCall, HostIsProddedAndTheStoredCallRunsInsideItsCallback) {
  rpc_call_record call = stub_call(1241);
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 1);
  ASSERT_EQ(fake.prodded.size(), 1u);
  EXPECT_EQ(fake.prodded[0].auth_key, kHost.auth_key);
  ASSERT_EQ(fake.mm_ids.size(), 1u);
  EXPECT_EQ(fake.mm_ids[0].serial, -1);
  EXPECT_EQ(fake.mm_ids[0].process_id, 1);
  EXPECT_EQ(fake.mm_ids[0].host_number, 0);
  EXPECT_EQ(fake.mm_ids[0].microseconds, 0u);
  EXPECT_EQ(fake.mm_types[0], 1);
  EXPECT_EQ(fake.mm_request_ids[0], 41);
  EXPECT_EQ(fake.pumps, 1);
  EXPECT_EQ(fake.pump_wait.seconds, 5);
  EXPECT_EQ(fake.pump_budget.seconds, 200000);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].function_number, 1241);
  EXPECT_EQ(fake.calls[0].header1, 1u);  // version-0 peer
  EXPECT_EQ(made, 1);
}

TEST_F(ReversedCall, ReturnsTheOutcomeOfTheStoredCall) {
  fake.statuses = {4};
  rpc_call_record call = stub_call(1241);
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 4);
  EXPECT_EQ(made, 0);
}

TEST_F(ReversedCall, FailedProdOrRefusedSessionGivesStatusTwo) {
  struct Case {
    int32_t prod_result;
    int32_t mm_reply_type;
  } cases[] = {{2, 1}, {7, 1}, {0, 8}, {0, 3}};
  for (const Case& c : cases) {
    fake.prod_result = c.prod_result;
    fake.mm_reply_type = c.mm_reply_type;
    rpc_call_record call = stub_call(1241);
    EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 0);
    EXPECT_EQ(status_now(), 2);
  }
  EXPECT_EQ(fake.pumps, 0);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ReversedCall, HostThatNeverProdsBackEndsAtTheTimeoutAndTheCallIsDropped) {
  // The pump only lets time pass; should the wait outlive its time-out, the host prods
  // back well after it, so that the test fails instead of hanging.
  const int32_t limit = get_rpc_client_timeout().seconds / 5 + 10;
  fake.on_pump = [&] {
    fake.advance_seconds(5);
    if (fake.pumps > limit) {
      fake.serving.push_back(kHost);
      made = make_reversed_call();
      fake.serving.pop_back();
    }
  };
  rpc_call_record call = stub_call(1241);
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_LE(fake.pumps, get_rpc_client_timeout().seconds / 5 + 1);
  // A prod arriving after the caller gave up must not run the call on its old records.
  fake.serving.push_back(kHost);
  EXPECT_EQ(make_reversed_call(), 0);
  EXPECT_TRUE(fake.calls.empty());
}

// A pump that returns at once without the host's prod: the wait for the reversed call
// still takes 5 seconds a round and ends at the time-out; a pump that served the prod
// ends the wait without sleeping.
TEST_F(ReversedCall, WaitDoesNotSpinWhenThePumpReturnsAtOnce) {
  const int32_t limit = get_rpc_client_timeout().seconds / 5 + 10;
  fake.on_pump = [&] {
    if (fake.pumps > limit) {
      fake.serving.push_back(kHost);
      made = make_reversed_call();
      fake.serving.pop_back();
    }
  };
  rpc_call_record call = stub_call(1241);
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_LE(fake.pumps, get_rpc_client_timeout().seconds / 5 + 1);
  EXPECT_EQ(fake.slept_us, int64_t{5000000} * fake.sleeps);
  EXPECT_TRUE(fake.calls.empty());

  fake.on_pump = [&] {
    fake.serving.push_back(kHost);
    made = make_reversed_call();
    fake.serving.pop_back();
  };
  fake.sleeps = 0;
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 1);
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_EQ(made, 1);
}

// Calls from a comm-version-0 peer are never served, so its reverse_mode_prod can never
// arrive: the request fails at once, without prodding the host or waiting.
TEST_F(ReversedCall, PeerWhoseCallsAreNotServedFailsAtOnce) {
  fake.calls_served = 0;
  rpc_call_record call = stub_call(1241);
  EXPECT_EQ(prod_client(0, 1241, &call, &reply, 0), 0);
  EXPECT_EQ(status_now(), 2);
  EXPECT_TRUE(fake.prodded.empty());
  EXPECT_TRUE(fake.mm_ids.empty());
  EXPECT_EQ(fake.pumps, 0);
  EXPECT_EQ(fake.sleeps, 0);
  EXPECT_TRUE(fake.calls.empty());
  fake.serving.push_back(kHost);
  EXPECT_EQ(make_reversed_call(), 0) << "nothing was stored for a late prod";
  fake.serving.pop_back();
}

TEST_F(ClientCore, FakeSessionRequestOutcomes) {
  struct Case {
    const char* what;
    int32_t mm_mode, channel_result;
    bool channel_null;
    int32_t send_result, reply_type, expected;
  } cases[] = {
      {"accepted", 1, 0, false, kMmReplied, 1, 1},
      {"message module off", 0, 0, false, kMmReplied, 1, 0},
      {"no channel", 1, -1, false, kMmReplied, 1, 0},
      {"null client", 1, 0, true, kMmReplied, 1, 0},
      {"message not built", 1, 0, false, kMmMessageNotBuilt, 1, 0},
      {"no reply", 1, 0, false, kMmNoReply, 1, 0},
      {"error reply", 1, 0, false, kMmReplied, 8, 0},
      {"unexpected reply", 1, 0, false, kMmReplied, 5, 0},
  };
  for (const Case& c : cases) {
    fake.mm_mode = c.mm_mode;
    fake.channel_result = c.channel_result;
    fake.channel_null = c.channel_null;
    fake.mm_send_result = c.send_result;
    fake.mm_reply_type = c.reply_type;
    EXPECT_EQ(fake_session_request(), c.expected) << c.what;
  }
}

TEST_F(ClientCore, AppSetCompatInfoMarksAVersionZeroCallerAsProdPeer) {
  struct Case {
    const char* what;
    bool serving;
    int32_t comm_version;
    int32_t set_type_result, set_compat_result, expected, peer_type;
  } cases[] = {
      {"version 0", true, 0, 1, 1, 1, 5},
      {"no last caller", false, 0, 1, 1, 0, 0},
      {"version 1: nothing to do", true, 1, 1, 1, 1, 0},
      {"set_peer_type fails", true, 0, 0, 1, 0, 0},
      {"set_peer_compat_info fails", true, 0, 1, 0, 0, 5},
  };
  for (const Case& c : cases) {
    fake.serving.clear();
    if (c.serving) fake.serving.push_back(kCaller);
    fake.peer(kCaller) = FakeSession::PeerInfo{};
    fake.peer(kCaller).comm_version = c.comm_version;
    fake.set_type_result = c.set_type_result;
    fake.set_compat_result = c.set_compat_result;
    EXPECT_EQ(app_set_compat_info(6123), c.expected) << c.what;
    EXPECT_EQ(fake.peer(kCaller).peer_type, c.peer_type) << c.what;
    if (c.expected == 1 && c.comm_version == 0) {
      EXPECT_EQ(fake.peer(kCaller).compat_flag, 1);
      EXPECT_EQ(fake.peer(kCaller).prod_port, 6123);
    }
  }
  fake.serving = {peer_handle{5, 5}};  // stale caller
  EXPECT_EQ(app_set_compat_info(1), 0);
}

using ClientCoreDeath = ClientCore;

TEST_F(ClientCoreDeath, TypeIndexOutsideZeroToTwoStopsTheProcess) {
  rpc_call_record call = stub_call(1);
  EXPECT_DEATH(call_client(3, 1, &call, &reply, 0), "");
}

TEST_F(ClientCore, AllocateReplyGivesAZeroedBufferOfTheEntrysReplySize) {
  set_default_peer_enabled(1);
  rpc_call_record call = stub_call(1);
  rpc_reply_record r{5, 0, result_buffer};
  ASSERT_EQ(call_client(0, 1, &call, &r, 1), 1);
  ASSERT_NE(r.result, nullptr);
  EXPECT_NE(r.result, static_cast<void*>(result_buffer));
  EXPECT_EQ(r.reply_flag, 0);
  const auto* bytes = static_cast<const unsigned char*>(r.result);
  unsigned sum = 0;
  for (uint32_t i = 0; i < max_result_record_size(); ++i) sum |= bytes[i];
  EXPECT_EQ(sum, 0u);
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
  rpc_call_record call = stub_call(1);
  EXPECT_EQ(prod_client(0, 1, &call, &reply, 0), 1);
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

TEST(DefaultSeam, WithoutTheSessionLayerCallsFailCleanly) {
  set_client_session_ops(default_client_session_ops());
  set_default_peer_handle(kHost, 0);
  rpc_call_record call{};
  rpc_reply_record r{};
  EXPECT_EQ(prod_client(0, 1, &call, &r, 0), 0);
  EXPECT_EQ(status_now(), 2);
  set_default_peer_enabled(1);
  EXPECT_EQ(call_client(0, 1, &call, &r, 0), 0);
  EXPECT_EQ(status_now(), 2);
  set_default_peer_enabled(0);
  EXPECT_EQ(fake_session_request(), 0);
}

}  // namespace
