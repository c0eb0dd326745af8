// The RPC table, the comm app interface table, the reverse-call services and the XDR of
// the connect request; what the session and XDR layers read of the tables once the
// wiring has handed them over.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_network.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/core_state.h"
#include "toolkit/transport/channel_state.h"
#include "platform/kit.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

// Drives setup_serverside_rpc over a fake network and reads back what it filled: the RPC table,
// the interface registry, the coder bindings and the reverse-call services. Setting up product 0
// covers the ids 0 and 10 together, product 1 covers 1 and 11, and the lookups then answer from
// that shared state, so the fixture resets it around each test. ReverseCallService adds a small
// handler table and follows a request from generator to handler to release. The remaining tests
// need no setup: they check the reverse-call table and the wire form of the connect request.
constexpr int32_t kMmRpcNumber = 0x40000077;
constexpr int32_t kCbackRpcNumber = 0x40000011;

// The defaults install the full reverse-call table of 325 entries. ReverseCallService passes its
// own table of 8 instead, and the coders and record sizes stay the same for both.
int32_t setup(int32_t type_index, const reverse_call_entry* table = get_reverse_call_table(),
              int32_t count = get_reverse_call_count()) {
  return setup_serverside_rpc(type_index, table, count, xdr_call_args, xdr_call_result, xdr_revcall_args,
                              xdr_revcall_result, max_args_record_size(), max_result_record_size(),
                              kRevcallArgsRecordSize, kRevcallResultRecordSize, kRpcNumberUnassigned, 0);
}

// Compares whole entries byte by byte. The reference is static, so its padding is zeroed as well
// as its fields. The index must be 0 to 20, because the lookup answers null outside that range and
// memcmp would then read through it.
bool entry_is_zero(int32_t i) {
  static const rpc_table_entry zero{};
  return std::memcmp(get_rpc_table_entry16(i), &zero, sizeof zero) == 0;
}

// The fake is a member, so it exists before SetUp runs and is still there while TearDown resets
// the tables.
class RpcTable : public ::testing::Test {
 protected:
  void SetUp() override {
    install_lower_layer_tables();
    // An earlier test in the same process may have left entries behind, and several tests expect
    // to start from an empty table.
    reset_rpc_tables();
    // The two addresses carry different RPC numbers, so a test can tell from an entry's rpc_number
    // which of them setup picked.
    PeerChannelAddress mm = loopback_channel_address(static_cast<int32_t>(kMmRpcNumber));
    PeerChannelAddress cback = loopback_channel_address(static_cast<int32_t>(kCbackRpcNumber));
    set_msg_module_address("test", &mm);
    register_cback_service_address("test", &cback);
  }
  void TearDown() override {
    reset_rpc_tables();
    // Undoes the set_comm_mode(0) of the test without the message module, which would otherwise
    // change the RPC number that later tests see.
    reset_comm_mode();
  }
  FakeNetwork fake;
};

// One setup call for product 0 must write the entries 0 and 10 with identical bytes, start the
// communication layer once and leave the other entries zero.
TEST_F(RpcTable, SetupFillsEntriesZeroAndTenAlike) {
  ASSERT_EQ(setup(0), kSetupOk);
  EXPECT_EQ(fake.comm_layer_starts, 1);
  const rpc_table_entry* e0 = get_rpc_table_entry16(0);
  const rpc_table_entry* e10 = get_rpc_table_entry16(10);
  EXPECT_EQ(std::memcmp(e0, e10, sizeof *e0), 0);
  EXPECT_EQ(e0->magic, 321);
  EXPECT_EQ(e0->reverse_calls, get_reverse_call_table());
  EXPECT_EQ(e0->reverse_call_count, 325);
  EXPECT_EQ(e0->request_xdr, &xdr_call_args);
  EXPECT_EQ(e0->reply_xdr, &xdr_call_result);
  EXPECT_EQ(e0->revcall_request_xdr, &xdr_revcall_args);
  EXPECT_EQ(e0->revcall_reply_xdr, &xdr_revcall_result);
  EXPECT_EQ(e0->request_size, 2392u);
  EXPECT_EQ(e0->reply_size, 2264u);
  EXPECT_EQ(e0->revcall_request_size, 1832u);
  EXPECT_EQ(e0->revcall_reply_size, 1096u);
  EXPECT_EQ(e0->rpc_number, kMmRpcNumber);  // the message module's number, not 322
  EXPECT_EQ(e0->comm_type, 1);
  EXPECT_EQ(e0->prod_client_flag, 0);
  // A write to a wrong index would show up here, since each entry apart from the pair 0 and 10
  // must still be all zero.
  for (int32_t i = 0; i < kRpcTableSize; ++i) {
    if (i != 0 && i != 10) {
      EXPECT_TRUE(entry_is_zero(i)) << i;
    }
  }
  EXPECT_EQ(rpc_table_entry_ready(0), 1);
  EXPECT_EQ(rpc_table_entry_ready(10), 1);
  EXPECT_EQ(rpc_table_entry_ready(1), 0);

  // The call-head coders get the entry's dispatchers and sizes from the installed table.
  const xdr_type_binding* b = xdr_binding_for_type(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->call_args, &xdr_call_args);
  EXPECT_EQ(b->revcall_result, &xdr_revcall_result);
  EXPECT_EQ(b->args_size, 2392u);
  EXPECT_EQ(b->result_size, 2264u);
  EXPECT_EQ(b->revcall_args_size, 1832u);
  EXPECT_EQ(b->revcall_result_size, 1096u);
  // The binding lookup follows the ready entries: 0 and 10 have one after setup(0), while 1 has
  // none until its own product is set up.
  EXPECT_NE(xdr_binding_for_type(10), nullptr);
  EXPECT_EQ(xdr_binding_for_type(1), nullptr);
}

TEST_F(RpcTable, ReplyCoderFindsTheEntryOnlyOnceItIsSetUp) {
  // Reply flag 0, procedure word 358, its int32 status.
  std::vector<uint8_t> wire{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x66, 0xFF, 0xFF, 0xFF, 0xF5};
  // Each call opens a fresh stream at the start of wire, so the same bytes can be decoded before
  // and after setup. The record already points at the caller's status, which is where the decoded
  // value lands.
  auto decode = [&](int32_t* status) {
    rpc_reply_record record{-1, 0, status};
    rpc_reply_record* p = &record;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), wire.size(), XDR_DECODE);
    const bool_t ok = xdr_server_to_client_out16(&x, &p);
    xdr_destroy(&x);
    return ok;
  };
  int32_t status = 0;
  EXPECT_FALSE(decode(&status));  // no entry for type index 0 yet
  // The refused decode must leave the caller's status alone. The second attempt reads the last
  // word, 0xFFFFFFF5, as -11.
  EXPECT_EQ(status, 0);
  ASSERT_EQ(setup(0), kSetupOk);
  EXPECT_TRUE(decode(&status));
  EXPECT_EQ(status, -11);
}

TEST_F(RpcTable, SetupRegistersTheInterfacesOfTheProduct) {
  // What the session layer codes and serves with, read through its lookups.
  ASSERT_EQ(setup(0), kSetupOk);
  // The two ids of a product take opposite directions. Id 10 gets the client-to-server coders and
  // a service generator, while id 0 gets the server-to-client coders and serves nothing, so its
  // generator is null.
  EXPECT_EQ(get_xdr_gen_fcn_req(10, 0), &xdr_client_to_server_in16top);
  EXPECT_EQ(get_xdr_gen_fcn_reply(10, 0), &xdr_client_to_server_out16top);
  EXPECT_EQ(service_fcn_generator(10, 0), &reverse_call_service_gen_10);
  EXPECT_EQ(get_xdr_gen_fcn_req(0, 0), &xdr_server_to_client_in16top);
  EXPECT_EQ(get_xdr_gen_fcn_reply(0, 0), &xdr_server_to_client_out16top);
  EXPECT_EQ(service_fcn_generator(0, 0), nullptr);

  // A second product can be set up next to the first. It registers the ids 1 and 11 with its own
  // service generator.
  ASSERT_EQ(setup(1), kSetupOk);
  EXPECT_EQ(service_fcn_generator(11, 0), &reverse_call_service_gen_11);
  EXPECT_EQ(get_xdr_gen_fcn_req(1, 0), &xdr_server_to_client_in16top);
  EXPECT_EQ(rpc_table_entry_ready(11), 1);

  // Other versions and products not set up have no row.
  EXPECT_EQ(get_xdr_gen_fcn_req(10, 1), nullptr);
  EXPECT_EQ(get_xdr_gen_fcn_reply(2, 0), nullptr);
}

// With communication mode 0 setup falls back to the address given to
// register_cback_service_address, and both entries of the pair take its number.
TEST_F(RpcTable, WithoutMessageModuleTheCallbackServiceNumberIsUsed) {
  set_comm_mode(0);
  ASSERT_EQ(setup(0), kSetupOk);
  EXPECT_EQ(get_rpc_table_entry16(0)->rpc_number, kCbackRpcNumber);
  EXPECT_EQ(get_rpc_table_entry16(10)->rpc_number, kCbackRpcNumber);
}

TEST_F(RpcTable, FailedCommLayerLeavesTheTablesUnchanged) {
  // A result of 0 makes the start of the communication layer fail. Setup must find that out before
  // it writes, so no entry, interface row or binding may remain.
  fake.comm_layer_result = 0;
  EXPECT_EQ(setup(0), kSetupCommLayerFailed);
  EXPECT_TRUE(entry_is_zero(0));
  EXPECT_TRUE(entry_is_zero(10));
  EXPECT_EQ(find_comm_app_interface(10, 0), -1);
  EXPECT_EQ(xdr_binding_for_type(0), nullptr);
}

TEST_F(RpcTable, UnknownProductIsRefusedWithoutStoppingTheProcess) {
  // The numbers 11 and 20 are valid table positions and still no products, so a range check
  // against the table size would not be enough. The refusal comes before the communication layer
  // is started.
  for (int32_t a : {3, 11, 20, -1}) {
    EXPECT_EQ(setup(a), kSetupUnknownProduct) << a;
  }
  EXPECT_EQ(fake.comm_layer_starts, 0);
  for (int32_t i = 0; i < kRpcTableSize; ++i) EXPECT_TRUE(entry_is_zero(i)) << i;
}

// The last valid index is 20. From 21 on, and below 0, the lookups answer null, and the ready and
// mode functions answer 0 instead of touching memory.
TEST_F(RpcTable, EntryLookupBounds) {
  EXPECT_EQ(get_rpc_table_entry16(20), get_rpc_table_entry16(0) + 20);
  EXPECT_EQ(get_rpc_table_entry16(21), nullptr);
  EXPECT_EQ(get_rpc_table_entry16(-1), nullptr);
  EXPECT_EQ(rpc_table_entry_by_type(21), nullptr);
  EXPECT_EQ(rpc_table_entry_ready(21), 0);
  EXPECT_EQ(set_prod_client_mode(21, 1), 0);
  EXPECT_EQ(get_prod_client_mode(21), 0);
}

TEST_F(RpcTable, ProdClientFlag) {
  EXPECT_EQ(get_prod_client_mode(0), 0);
  // The setter returns the value it replaces, not the new one: 0 on the first call, then 1 when
  // the flag is cleared again. The flag can be set without a preceding setup.
  EXPECT_EQ(set_prod_client_mode(0, 1), 0);
  EXPECT_EQ(get_prod_client_mode(0), 1);
  EXPECT_EQ(set_prod_client_mode(0, 0), 1);
}

TEST_F(RpcTable, SmallAnswers) {
  EXPECT_EQ(comm_type_for_mode(0), 1);
  EXPECT_EQ(comm_type_for_mode(1), 2);
  EXPECT_EQ(comm_type_for_mode(2), 0);
  EXPECT_EQ(async_server_index_in_use(0), 0);
  EXPECT_EQ(max_args_record_size(), 2392u);
  EXPECT_EQ(max_result_record_size(), 2264u);
}

TEST_F(RpcTable, ProcedureMayCallBack) {
  ASSERT_EQ(setup(0), kSetupOk);
  // With no marks installed the answer is 1 for each interface and function tried, including
  // numbers far beyond the 325 table entries.
  for (int32_t iface : {0, 1, 2, 4, 10, 12, 14}) {
    for (int32_t fn : {0, 3, 97, 324, 8542}) EXPECT_EQ(procedure_may_call_back(iface, fn), 1);
  }
  // A product with callback marks: a marked function never calls back.
  const callback_mark marks[3] = {{0, 0}, {1, 1}, {7, 1}};  // 2 is marked under the wrong number
  payload_coder_table& coders = client_globals().coders;
  // The coder table keeps a pointer to this local array, so the marks have to be dropped before
  // the test returns. The reset further down does that.
  coders.callback_marks[0] = marks;
  coders.callback_mark_count[0] = 3;
  // The interfaces 10 and 0 belong to the same product and share its marks, so the answer is 0 for
  // both.
  EXPECT_EQ(procedure_may_call_back(10, 1), 0);
  EXPECT_EQ(procedure_may_call_back(0, 1), 0);
  EXPECT_EQ(procedure_may_call_back(4, 1), 1);   // the connect interface always may
  EXPECT_EQ(procedure_may_call_back(10, 0), 1);
  EXPECT_EQ(procedure_may_call_back(10, 2), 1);
  EXPECT_EQ(procedure_may_call_back(10, 3), 1);  // beyond the marks
  EXPECT_EQ(procedure_may_call_back(10, -1), 1);
  EXPECT_EQ(procedure_may_call_back(1, 1), 1);   // another product
  reset_rpc_tables();
  EXPECT_EQ(procedure_may_call_back(10, 1), 1) << "the reset drops the marks";
}

TEST_F(RpcTable, RegistrationNeverOverwritesAndTheTableHoldsTwelve) {
  // The two pointers serve as distinguishable values to store and compare. They are not called
  // here.
  const auto first = reinterpret_cast<xdr_routine_getter>(&xdr_server_to_client_in16top);
  const auto second = reinterpret_cast<xdr_routine_getter>(&xdr_client_to_server_in16top);
  // A slot keeps its first value: the second registration answers 0 and the lookup still returns
  // the first pointer.
  EXPECT_EQ(register_xdr_gen_fcn_req(4, 0, first), 1);
  EXPECT_EQ(register_xdr_gen_fcn_req(4, 0, second), 0);
  EXPECT_EQ(get_xdr_gen_fcn_req(4, 0), first);
  // The other slots of the same entry are still free.
  EXPECT_EQ(register_xdr_gen_fcn_reply(4, 0, second), 1);
  EXPECT_EQ(find_comm_app_interface(4, 0), 0);

  // The pair (4, 0) holds one row and the ids 100 to 110 take eleven more, which makes twelve.
  // Each further new pair is refused, with -1 from the add function and 0 from the register
  // functions.
  for (int32_t id = 100; id < 111; ++id) EXPECT_EQ(register_svc_gen_fcn(id, 0, reverse_call_service_gen_10), 1);
  EXPECT_EQ(add_comm_app_interface(200, 0), -1);
  EXPECT_EQ(register_xdr_gen_fcn_req(200, 0, first), 0);
  EXPECT_EQ(register_svc_gen_fcn(200, 1, reverse_call_service_gen_10), 0);
  EXPECT_EQ(find_comm_app_interface(200, 0), -1);
  EXPECT_EQ(get_xdr_gen_fcn_req(200, 0), nullptr);
  EXPECT_EQ(service_fcn_generator(200, 0), nullptr);
  // Same app id, other sub id: a different pair.
  EXPECT_EQ(find_comm_app_interface(4, 1), -1);
  // Existing pairs can still be completed.
  EXPECT_EQ(register_svc_gen_fcn(4, 0, reverse_call_service_gen_10), 1);

  // initialize_comm_app_interface goes on past a refused slot.
  reset_comm_app_interfaces();
  // Takes the request slot in advance, so the call below is refused for that slot and must still
  // fill the reply and service slots.
  EXPECT_EQ(register_xdr_gen_fcn_req(7, 0, first), 1);
  initialize_comm_app_interface(7, second, second, reverse_call_service_gen_11);
  EXPECT_EQ(get_xdr_gen_fcn_req(7, 0), first);
  EXPECT_EQ(get_xdr_gen_fcn_reply(7, 0), second);
  EXPECT_EQ(service_fcn_generator(7, 0), &reverse_call_service_gen_11);
}

TEST(ReverseCallTable, HandlersAndSizes) {
  const reverse_call_entry* t = get_reverse_call_table();
  ASSERT_EQ(get_reverse_call_count(), 325);
  // These procedures have no handler and zero sizes, yet their coder is not null. It can be called
  // with null arguments and reports success.
  for (int32_t i : {0, 1, 88}) {
    EXPECT_EQ(t[i].handler, nullptr) << i;
    EXPECT_EQ(t[i].args_size, 0) << i;
    EXPECT_EQ(t[i].result_size, 0) << i;
    EXPECT_EQ(t[i].args_xdr(nullptr, nullptr, i), 1) << i;  // codes nothing, succeeds
  }
  EXPECT_EQ(t[97].handler, &call_TkParameterFilter_func);
  EXPECT_EQ(t[98].handler, &call_TkParameterAction_func);
  // Having a coder does not imply having a handler. Entry 2 carries the same coders and sizes as
  // 97 and 98, and ReverseCallService relies on that when it copies it.
  for (int32_t i : {2, 97, 98, 324}) {
    EXPECT_EQ(t[i].args_xdr, &xdr_revcall_args) << i;
    EXPECT_EQ(t[i].args_size, 1832) << i;
    EXPECT_EQ(t[i].result_xdr, &xdr_revcall_result) << i;
    EXPECT_EQ(t[i].result_size, 1096) << i;
  }
}

// Both handlers do the same. What matters is that their addresses differ, so the test can see
// which list filled an entry.
rpc_reply_record* system_handler_a(rpc_call_record*) { return nullptr; }
rpc_reply_record* system_handler_b(rpc_call_record*) { return nullptr; }

// A system-call list replaces the one installed before: procedures only the old list named
// lose their handler, the application's own handlers stay, and procedures outside the
// table are ignored.
TEST(ReverseCallTable, ASystemCallListReplacesTheInstalledOne) {
  const reverse_call_entry* t = get_reverse_call_table();
  // The valid procedures run from 0 to 324, so 325 and -1 are the nearest numbers outside on
  // either side.
  const system_revcall first[] = {{2, system_handler_a}, {127, system_handler_a}, {325, system_handler_a},
                                  {-1, system_handler_a}};
  set_system_revcall_handlers(first, 4);
  EXPECT_EQ(t[2].handler, &system_handler_a);
  EXPECT_EQ(t[127].handler, &system_handler_a);
  const system_revcall second[] = {{3, system_handler_b}, {127, system_handler_b}};
  // After this call procedure 2 has lost its handler, 3 has gained one and 127 has changed from
  // the first handler to the second.
  set_system_revcall_handlers(second, 2);
  EXPECT_EQ(t[2].handler, nullptr);
  EXPECT_EQ(t[3].handler, &system_handler_b);
  EXPECT_EQ(t[127].handler, &system_handler_b);
  EXPECT_EQ(t[97].handler, &call_TkParameterFilter_func);
  // An empty list removes what the last one installed. The table outlives the test, and
  // ReverseCallService copies entry 2 expecting it to have no handler, so nothing may stay behind.
  set_system_revcall_handlers(nullptr, 0);
  EXPECT_EQ(t[3].handler, nullptr);
  EXPECT_EQ(t[127].handler, nullptr);
  EXPECT_EQ(t[98].handler, &call_TkParameterAction_func);
}

// A small reverse-call table whose handler records what it was given.
rpc_call_record* g_handled = nullptr;
rpc_reply_record g_handler_reply{};
// Returns a global reply, so the reply does not depend on the lifetime of the request and can
// still be read after the request was released.
rpc_reply_record* recording_handler(rpc_call_record* call) {
  g_handled = call;
  return &g_handler_reply;
}
rpc_reply_record* null_handler(rpc_call_record*) { return nullptr; }

int g_arg_releases = 0;
// The service takes over the request itself, so the release it calls for the arguments must be
// given null data. Otherwise the request could be freed twice.
void count_arg_release(service_release*, void* data) {
  EXPECT_EQ(data, nullptr);
  ++g_arg_releases;
}

// Sets up product 0 with eight entries, of which 5 has a handler that replies and 6 one that
// returns null. The RPC table refers to this member array, and TearDown resets it before the array
// is destroyed.
class ReverseCallService : public RpcTable {
 protected:
  void SetUp() override {
    RpcTable::SetUp();
    // Entry 2 supplies working coders and sizes without a handler, so the entries not changed
    // below are in range but cannot be served.
    for (auto& e : table) e = get_reverse_call_table()[2];
    table[5].handler = recording_handler;
    table[6].handler = null_handler;
    ASSERT_EQ(setup(0, table, 8), kSetupOk);
    g_handled = nullptr;
    g_arg_releases = 0;
    g_handler_reply = rpc_reply_record{};
  }
  // A decoded request as the reversed-call decoder leaves it.
  static rpc_call_record* decoded_request(uint32_t procedure) {
    auto* r = static_cast<rpc_call_record*>(getmem(sizeof(rpc_call_record)));
    r->procedure = procedure;
    r->args = getmem(kRevcallArgsRecordSize);
    return r;
  }
  reverse_call_entry table[8] = {};
};

TEST_F(ReverseCallService, GeneratorRefusesBadNumbersAndEntriesWithoutHandler) {
  struct Case {
    int32_t function_number;
    bool found;
  } cases[] = {{-1, false}, {8, false}, {1000, false}, {7, false}, {0, false}, {5, true}, {6, true}};
  // The generator checks the range and whether a handler is present. Index 8 is the first one
  // outside, 7 and 0 are inside without a handler, and 6 is found although its handler will return
  // no reply.
  for (const Case& c : cases) {
    EXPECT_EQ(reverse_call_service_gen_10(c.function_number) != nullptr, c.found) << c.function_number;
  }
  // Entries 11 and 12 are not set up: nothing is served for them.
  EXPECT_EQ(reverse_call_service_gen_11(5), nullptr);
  EXPECT_EQ(reverse_call_service_gen_12(5), nullptr);
  // The system table: procedures 1 and 88 have no handler.
  reset_rpc_tables();
  ASSERT_EQ(setup(0), kSetupOk);
  EXPECT_EQ(reverse_call_service_gen_10(1), nullptr);
  EXPECT_EQ(reverse_call_service_gen_10(88), nullptr);
  EXPECT_EQ(reverse_call_service_gen_10(325), nullptr);
  EXPECT_NE(reverse_call_service_gen_10(97), nullptr);
}

TEST_F(ReverseCallService, ServesTheRememberedProcedureAndReleasesTheRequestAfterwards) {
  // The lookup takes two steps: the interface (10, 0) yields the generator, and the generator
  // yields the service function for procedure 5. That function has no parameter for the procedure
  // number.
  const service_function serve = service_fcn_generator(10, 0)(5);
  ASSERT_NE(serve, nullptr);
  // The procedure word holds 5 in its lower half and 10 in its upper half: 5 + 10 * 65536 =
  // 655365.
  rpc_call_record* request = decoded_request(5 + (10u << 16));
  void* slot = request;
  service_release arg_release{count_arg_release, nullptr};
  void* out = nullptr;
  service_release* out_release = nullptr;
  ASSERT_EQ(serve(&slot, &arg_release, &out, &out_release), 1);
  EXPECT_EQ(g_arg_releases, 1);
  EXPECT_EQ(g_handled, request);
  EXPECT_EQ(out, &g_handler_reply);
  // The handler returned a reply with procedure 0, as SetUp left it, so the service must have
  // copied the request's word into it. The request is still alive at this point, since its release
  // is handed back for later.
  EXPECT_EQ(g_handler_reply.procedure, request->procedure);
  ASSERT_NE(out_release, nullptr);
  EXPECT_EQ(out_release->release, &free_callback_service_args);
  // The engine invokes the release after sending the reply: the request record and its
  // arguments go (the sanitizer build reports a leak otherwise, once nothing here still
  // points at them); the reply is untouched.
  g_handled = nullptr;
  request = nullptr;
  slot = nullptr;
  out_release->release(out_release, out);
  EXPECT_EQ(g_handler_reply.procedure, 5 + (10u << 16));
  free_callback_service_args(nullptr, nullptr);  // nothing to release
}

TEST_F(ReverseCallService, HandlerWithoutReplyFailsAndFreesTheRequest) {
  const service_function serve = reverse_call_service_gen_10(6);
  ASSERT_NE(serve, nullptr);
  void* slot = decoded_request(6);
  void* out = nullptr;
  service_release* out_release = nullptr;
  // Without a reply there is nothing to send, so no release is handed back. The service frees the
  // request itself and nulls the slot, which leaves the caller nothing to free. A null argument
  // release is accepted.
  EXPECT_EQ(serve(&slot, nullptr, &out, &out_release), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(out_release, nullptr);
}

// ---- connect request ------------------------------------------------------------------

std::vector<uint8_t> encode_connect(connect_request r, bool* ok) {
  std::vector<uint8_t> buf(512, 0xAA);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE);
  connect_request* p = &r;
  *ok = xdr_connect_request(&x, &p) != 0;
  buf.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buf;
}

// Starting from a null pointer makes the coder allocate the record. A failed decode may still
// return one, so callers free whatever is not null. The bytes are gone on return, so the record
// cannot point into them.
connect_request* decode_connect(std::vector<uint8_t> bytes, bool* ok) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), bytes.size(), XDR_DECODE);
  connect_request* p = nullptr;
  *ok = xdr_connect_request(&x, &p) != 0;
  xdr_destroy(&x);
  return p;
}

// Free mode needs no stream memory, just the operation code. Success is reported as 1, and the
// caller's pointer is set to null.
void free_connect(connect_request** p) {
  XDR x{};
  x.x_op = XDR_FREE;
  EXPECT_EQ(xdr_connect_request(&x, p), 1);
  EXPECT_EQ(*p, nullptr);
}

TEST(ConnectRequest, ModeWithoutText) {
  char text[] = "ignored";
  bool ok = false;
  const auto bytes = encode_connect(connect_request{-1, text}, &ok);
  EXPECT_TRUE(ok);
  // Mode -1 is sent as a single word. The text is left out even though the record has one, so the
  // decoder has nothing to read and leaves text_path null.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

  connect_request* r = decode_connect({0xFF, 0xFF, 0xFF, 0xFF}, &ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, -1);
  EXPECT_EQ(r->text_path, nullptr);
  free_connect(&r);
}

TEST(ConnectRequest, ModesWithTextCarryTheTextPath) {
  char text[] = "C:\\t";
  for (int32_t mode : {-2, -3}) {
    // The modes differ in their last byte alone: -2 ends in 0xFE and -3 in 0xFD. The four text
    // bytes fill one XDR unit, so no padding follows them.
    const uint8_t m = static_cast<uint8_t>(mode & 0xFF);
    const std::vector<uint8_t> wire{0xFF, 0xFF, 0xFF, m, 0x00, 0x00, 0x00, 0x04, 'C', ':', '\\', 't'};
    bool ok = false;
    EXPECT_EQ(encode_connect(connect_request{mode, text}, &ok), wire) << mode;
    EXPECT_TRUE(ok);
    connect_request* r = decode_connect(wire, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r->mode, mode);
    ASSERT_NE(r->text_path, nullptr);
    EXPECT_EQ(std::string(r->text_path), "C:\\t");
    free_connect(&r);
  }
}

TEST(ConnectRequest, TooLongOrMissingTextFails) {
  // The limit is 260 characters, without the terminator: 260 encodes and 261 fails.
  std::string at_max(260, 'x');
  std::string too_long(261, 'x');
  bool ok = false;
  encode_connect(connect_request{-2, at_max.data()}, &ok);
  EXPECT_TRUE(ok);
  encode_connect(connect_request{-2, too_long.data()}, &ok);
  EXPECT_FALSE(ok);

  // A peer announcing 261 bytes is refused before anything is read.
  std::vector<uint8_t> wire{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x01, 0x05};
  // XDR pads 261 bytes to 264, so the announced text is present in full and the refusal must come
  // from the limit, not from a short stream.
  wire.resize(wire.size() + 264, 'x');
  connect_request* r = decode_connect(wire, &ok);
  EXPECT_FALSE(ok);
  if (r != nullptr) free_connect(&r);

  // Truncated input.
  r = decode_connect({0xFF, 0xFF}, &ok);
  EXPECT_FALSE(ok);
  if (r != nullptr) free_connect(&r);

  // Nothing to encode into, nothing to free.
  XDR x;
  char buf[8];
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  connect_request* none = nullptr;
  EXPECT_EQ(xdr_connect_request(&x, &none), 0);
  xdr_destroy(&x);
  XDR f{};
  f.x_op = XDR_FREE;
  // Freeing through a null record pointer answers 0, unlike free_connect above, where a record
  // exists and the answer is 1.
  EXPECT_EQ(xdr_connect_request(&f, &none), 0);
}

}  // namespace
