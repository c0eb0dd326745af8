// The toolkit road end to end inside the process: the real request stubs, client core, RPC
// table, call-record coders and callback registries, set up the way the connection road
// sets them up, on the real session layer. Only the network below it is a fake: the engine
// encodes every call with the real request head routine and decodes the host's reply with
// the real reply head routine. The expected bytes are written out by hand, so a disagreement between the
// layers on what a record looks like fails here even when each layer passes its own tests.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "platform/kit.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/xdr/word_size.h"

namespace {

// Handles as the host hands them out (pointer-sized, only the host interprets them).
const auto kModel = reinterpret_cast<model_handle>(uintptr_t{0x00007F0012345678});
const auto kOther = reinterpret_cast<model_handle>(uintptr_t{0x1122334455667788});
constexpr uint64_t kModelBits = 0x00007F0012345678;
constexpr uint64_t kOtherBits = 0x1122334455667788;

int32_t last_status() {
  int32_t s = -99;
  get_last_comm_status(&s);
  return s;
}

class ToolkitRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_up_toolkit_road(host_)); }
  void TearDown() override {
    set_wordsize_mode(0);
    tear_down_toolkit_road();
  }

  // Scripts the host's answer to the next call.
  void answer(const Bytes& reply, std::function<void()> during = {}) {
    host_.turns.push_back(FakeHost::Turn{reply, std::move(during)});
  }
  const Bytes& sent(size_t i = 0) {
    static const Bytes none;
    return i < host_.sent.size() ? host_.sent[i].bytes : none;
  }

  FakeHost host_;
};

// ---- requests and replies ------------------------------------------------------------

TEST_F(ToolkitRoad, CurrentModelRequestEndsAfterTheProcedureWordAndTheHandleLeadsTheReply) {
  answer(Wire{}.i32(0).u32(598).le64(kModelBits).i32(0).b);
  model_handle model = nullptr;
  EXPECT_EQ(TkMdlCurrentGet(&model), 0);
  EXPECT_EQ(model, kModel);
  EXPECT_EQ(last_status(), 0);

  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].interface_number, 0);
  EXPECT_EQ(host_.sent[0].function_number, 598);
  EXPECT_EQ(host_.sent[0].peer.array_index, host_.host_peer.array_index);
  EXPECT_EQ(host_.sent[0].peer.auth_key, host_.host_peer.auth_key);
  EXPECT_EQ(sent(), Wire{}.request_head(kMmRpcNumber, 598).b);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
  EXPECT_EQ(default_peer_enabled(), 0);
}

TEST_F(ToolkitRoad, HostStatusComesBackWithWhateverHandleTheReplyCarried) {
  answer(Wire{}.i32(0).u32(598).le64(0).i32(TK_E_NOT_FOUND).b);
  model_handle model = kOther;
  EXPECT_EQ(TkMdlCurrentGet(&model), TK_E_NOT_FOUND);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(last_status(), 0);
}

TEST_F(ToolkitRoad, ModelNameArrivesCountedIntoTheNameField) {
  struct Case {
    const char* what;
    std::u16string name;
  };
  const Case cases[] = {
      {"short name", u"GEAR"},
      {"179 units and the terminator fill the field", std::u16string(179, u'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.sent.clear();
    answer(Wire{}.i32(0).u32(7140).i32(0).wide(c.name).b);
    char16_t name[kWideModelNameUnits];
    std::fill(std::begin(name), std::end(name), u'X');
    EXPECT_EQ(TkMdlMdlnameGet(kOther, name), 0);
    EXPECT_EQ(std::u16string(name), c.name);
    EXPECT_EQ(last_status(), 0);
    EXPECT_EQ(sent(), Wire{}.request_head(kMmRpcNumber, 7140).le64(kOtherBits).b);
  }
}

TEST_F(ToolkitRoad, ModelNameAboveTheFieldFailsTheCallAndLeavesTheOutputAlone) {
  answer(Wire{}.i32(0).u32(7140).i32(0).wide(std::u16string(180, u'n')).b);  // 181 units
  char16_t name[kWideModelNameUnits];
  std::fill(std::begin(name), std::end(name), u'X');
  EXPECT_EQ(TkMdlMdlnameGet(kOther, name), TK_COMM_ERROR);
  EXPECT_TRUE(std::all_of(std::begin(name), std::end(name), [](char16_t c) { return c == u'X'; }));
  EXPECT_EQ(last_status(), host_.coding_failure_status);
}

TEST_F(ToolkitRoad, ModelListArrivesAsAToolkitArrayTheWorkerFrees) {
  answer(Wire{}.i32(0).u32(1137).i32(2).i32(2).le64(kModelBits).le64(kOtherBits).i32(0).b);
  model_handle* list = nullptr;
  int32_t count = -1;
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, &count), 0);
  EXPECT_EQ(sent(), Wire{}.request_head(kMmRpcNumber, 1137).i32(TK_MDL_PART).b);
  ASSERT_EQ(count, 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(xar_count_or_minus_one(list), 2);
  EXPECT_EQ(list[0], kModel);
  EXPECT_EQ(list[1], kOther);
  EXPECT_EQ(last_status(), 0);
  EXPECT_EQ(tk_array_free(&list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(ToolkitRoad, EmptyModelListCarriesNoArray) {
  answer(Wire{}.i32(0).u32(1137).i32(0).i32(0).b);
  model_handle* list = reinterpret_cast<model_handle*>(&host_);
  int32_t count = -1;
  EXPECT_EQ(TkSessionMdlList(TK_MDL_ASSEMBLY, &list, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(tk_array_free(&list), 0);
}

TEST_F(ToolkitRoad, ModelListWhoseTwoCountsDisagreeIsRefused) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  const Case cases[] = {
      {"result count 3, array of 2", Wire{}.i32(0).u32(1137).i32(3).i32(2).le64(kModelBits).le64(kOtherBits).i32(0).b},
      {"result count 1, array of 2", Wire{}.i32(0).u32(1137).i32(1).i32(2).le64(kModelBits).le64(kOtherBits).i32(0).b},
      {"result count 2, no array (-1)", Wire{}.i32(0).u32(1137).i32(2).i32(-1).i32(0).b},
      {"reply cut after the array: what was decoded is released",
       Wire{}.i32(0).u32(1137).i32(2).i32(2).le64(kModelBits).le64(kOtherBits).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.reply);
    model_handle* list = nullptr;
    int32_t count = -1;
    EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, &count), TK_COMM_ERROR);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(last_status(), host_.coding_failure_status);
  }
}

TEST_F(ToolkitRoad, ParameterInitSendsThePresenceMarkedOwnerAndTheCutName) {
  struct Case {
    const char* what;
    bool with_owner;
    std::u16string name;
    std::u16string sent_name;
  };
  const std::u16string forty(40, u'p');
  const std::u16string thirty(30, u'p');
  const Case cases[] = {
      {"owner item travels after its pointer", true, u"DIAMETER", u"DIAMETER"},
      {"null owner: eight zero bytes, no item; name cut to 31 units", false, forty, forty.substr(0, 31)},
      {"a surrogate pair at the cut is left out whole", false, thirty + u"\U0001F600" + u"qq", thirty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.sent.clear();
    const model_item owner{TK_MDL_PART, 7, kModel};
    const model_item* owner_ptr = c.with_owner ? &owner : nullptr;

    // The host answers a parameter owned by a model item, then the status.
    answer(Wire{}
               .i32(0)
               .u32(600)
               .i32(17)
               .wide(u"DIAMETER")
               .i32(1)
               .i32(TK_MDL_PART)
               .i32(7)
               .le64(kModelBits)
               .i32(0)
               .b);
    parameter_ref param{};
    EXPECT_EQ(TkParameterInit(owner_ptr, c.name.c_str(), &param), 0);
    EXPECT_EQ(last_status(), 0);

    Wire expected;
    expected.request_head(kMmRpcNumber, 600).ptr(owner_ptr);
    if (c.with_owner) expected.i32(TK_MDL_PART).i32(7).le64(kModelBits);
    expected.wide(c.sent_name);
    EXPECT_EQ(sent(), expected.b);

    EXPECT_EQ(param.type, 17);
    EXPECT_EQ(std::u16string(param.name), u"DIAMETER");
    EXPECT_EQ(param.owner.kind, 1);
    EXPECT_EQ(param.owner.who.item.type, TK_MDL_PART);
    EXPECT_EQ(param.owner.who.item.id, 7);
    EXPECT_EQ(param.owner.who.item.owner, kModel);
  }
}

TEST_F(ToolkitRoad, ScaledValueSetSendsParameterValueAndNoUnit) {
  parameter_ref param{};
  param.type = 17;
  std::memcpy(param.name, u"LEN", sizeof(u"LEN"));
  param.owner.kind = 0;
  param.owner.who.model = kOther;
  const Wire param_bytes = Wire{}.i32(17).wide(u"LEN").i32(0).le64(kOtherBits);

  struct Case {
    const char* what;
    TkParamvalue value;
    Bytes value_bytes;
  };
  TkParamvalue real{};
  const double twelve_and_a_half = 12.5;
  ASSERT_EQ(paramvalue_set(&real, &twelve_and_a_half, TK_PARAMVALUE_DOUBLE), 0);
  TkParamvalue text{};
  ASSERT_EQ(paramvalue_set(&text, u"steel", TK_PARAMVALUE_STRING), 0);
  const Case cases[] = {
      {"kind 50: a big-endian double", real,
       Wire{}.i32(50).raw({0x40, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}).b},
      {"kind 51: the text line counted wide", text, Wire{}.i32(51).wide(u"steel").b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.sent.clear();
    answer(status_only_reply(3658, 0).b);
    EXPECT_EQ(TkParameterScaledvalueSet(&param, &c.value, nullptr), 0);
    EXPECT_EQ(last_status(), 0);
    Wire expected;
    expected.request_head(kMmRpcNumber, 3658);
    expected.b.insert(expected.b.end(), param_bytes.b.begin(), param_bytes.b.end());
    expected.b.insert(expected.b.end(), c.value_bytes.begin(), c.value_bytes.end());
    expected.i32(0);  // no unit: XDR optional data "false"
    EXPECT_EQ(sent(), expected.b);
  }

  // A unit travels as XDR optional data "true", then its owner and counted wide name.
  host_.sent.clear();
  unit_item unit{};
  unit.owner = kModel;
  std::memcpy(unit.name, u"mm", sizeof(u"mm"));
  answer(status_only_reply(3658, -2).b);
  EXPECT_EQ(TkParameterScaledvalueSet(&param, &real, &unit), -2);
  Wire expected;
  expected.request_head(kMmRpcNumber, 3658);
  expected.b.insert(expected.b.end(), param_bytes.b.begin(), param_bytes.b.end());
  expected.i32(50).raw({0x40, 0x29, 0, 0, 0, 0, 0, 0}).i32(1).le64(kModelBits).wide(u"mm");
  EXPECT_EQ(sent(), expected.b);
}

// The other calls the worker makes, each with its record order on the wire.
TEST_F(ToolkitRoad, EveryOtherWorkerCallAgreesOnItsRecords) {
  // Runs one call against the host's reply and checks the request it sent.
  auto exchange = [this](const Bytes& request, const Bytes& reply, const std::function<TkError()>& call) {
    host_.sent.clear();
    answer(reply);
    const TkError rc = call();
    EXPECT_EQ(sent(), request);
    EXPECT_EQ(last_status(), 0);
    return rc;
  };
  const auto head = [](uint32_t procedure) { return Wire{}.request_head(kMmRpcNumber, procedure); };

  {
    SCOPED_TRACE("TkMdlTypeGet: the type, then the status");
    model_type_code type = 0;
    EXPECT_EQ(exchange(head(1046).le64(kOtherBits).b, Wire{}.i32(0).u32(1046).i32(TK_MDL_DRAWING).i32(-4).b,
                       [&] { return TkMdlTypeGet(kOther, &type); }),
              -4);
    EXPECT_EQ(type, TK_MDL_DRAWING);
  }
  {
    SCOPED_TRACE("TkMdlToModelitem: the item, then the status");
    model_item item{};
    EXPECT_EQ(exchange(head(1241).le64(kModelBits).b,
                       Wire{}.i32(0).u32(1241).i32(TK_MDL_PART).i32(5).le64(kModelBits).i32(-1).b,
                       [&] { return TkMdlToModelitem(kModel, &item); }),
              -1);
    EXPECT_EQ(item.type, TK_MDL_PART);
    EXPECT_EQ(item.id, 5);
    EXPECT_EQ(item.owner, kModel);
  }
  {
    SCOPED_TRACE("TkWindowCurrentGet: no arguments; the status, then the id");
    int32_t window = 0;
    EXPECT_EQ(exchange(head(1180).b, Wire{}.i32(0).u32(1180).i32(0).i32(42).b,
                       [&] { return TkWindowCurrentGet(&window); }),
              0);
    EXPECT_EQ(window, 42);
  }
  {
    SCOPED_TRACE("TkWindowCurrentSet");
    EXPECT_EQ(exchange(head(1181).i32(42).b, status_only_reply(1181, 0).b, [] { return TkWindowCurrentSet(42); }),
              0);
  }
  {
    SCOPED_TRACE("TkMdlDisplay");
    EXPECT_EQ(exchange(head(1331).le64(kModelBits).b, status_only_reply(1331, -1).b,
                       [] { return TkMdlDisplay(kModel); }),
              -1);
  }
  {
    SCOPED_TRACE("TkParameterScaledvalueGet: the parameter; the status, then the value");
    parameter_ref param{};
    param.type = 17;
    std::memcpy(param.name, u"N", sizeof(u"N"));
    param.owner.kind = 1;
    param.owner.who.item = model_item{TK_MDL_PART, 3, kModel};
    TkParamvalue value{};
    EXPECT_EQ(exchange(head(3657).i32(17).wide(u"N").i32(1).i32(TK_MDL_PART).i32(3).le64(kModelBits).b,
                       Wire{}.i32(0).u32(3657).i32(0).i32(52).i32(-7).b,
                       [&] { return TkParameterScaledvalueGet(&param, &value); }),
              0);
    EXPECT_EQ(value.kind, 52);
    EXPECT_EQ(value.value.i_val, -7);
  }
  {
    SCOPED_TRACE("TkHostConnectIdGet: no arguments; the status, then the id as a fixed narrow buffer");
    char id[kConnectIdBytes];
    std::memset(id, 'X', sizeof id);
    EXPECT_EQ(exchange(head(5798).b,
                       Wire{}.i32(0).u32(5798).i32(0).u32(10).raw({'s', 'e', 's', 's', 'i', 'o', 'n', '-', '1', 0, 0, 0}).b,
                       [&] { return TkHostConnectIdGet(id); }),
              0);
    EXPECT_STREQ(id, "session-1");
  }
  {
    SCOPED_TRACE("TkMdlDirectoryPathGet: the status, then the path counted wide");
    char16_t path[kWidePathUnits] = {};
    EXPECT_EQ(exchange(head(7166).le64(kModelBits).b, Wire{}.i32(0).u32(7166).i32(0).wide(u"/m/").b,
                       [&] { return TkMdlDirectoryPathGet(kModel, path); }),
              0);
    EXPECT_EQ(std::u16string(path), u"/m/");
  }
  {
    SCOPED_TRACE("TkMdlFiletypeLoad: path allocated wide, type, flag; the status, then the handle");
    model_handle model = nullptr;
    EXPECT_EQ(exchange(head(7194).wide(u"/m/a.prt").i32(3).i32(1).b,
                       Wire{}.i32(0).u32(7194).i32(0).le64(kOtherBits).b,
                       [&] { return TkMdlFiletypeLoad(u"/m/a.prt", 3, 1, &model); }),
              0);
    EXPECT_EQ(model, kOther);
  }
  {
    SCOPED_TRACE("TkIntf3DFileWriteWithDefaultProfile: handle, type, path allocated wide");
    EXPECT_EQ(exchange(head(7635).le64(kModelBits).i32(4).wide(u"/o/a.stp").b, status_only_reply(7635, 0).b,
                       [] { return TkIntf3DFileWriteWithDefaultProfile(kModel, 4, u"/o/a.stp"); }),
              0);
  }
}

TEST_F(ToolkitRoad, RegenerateRunsAsALongCallAndClearsItAfterwards) {
  int32_t long_call_during = -1;
  answer(status_only_reply(613, -1).b, [&] { long_call_during = get_long_call_state(); });
  EXPECT_EQ(TkSolidRegenerate(kModel, 1), TK_GENERAL_ERROR);
  EXPECT_EQ(sent(), Wire{}.request_head(kMmRpcNumber, 613).le64(kModelBits).i32(1).b);
  EXPECT_EQ(long_call_during, 1);
  EXPECT_EQ(get_long_call_state(), 0);
  EXPECT_EQ(get_busy_hook_state(), 1);
  EXPECT_EQ(last_status(), 0);

  // A failed exchange still clears the long-call state.
  answer(Wire{}.i32(1).b);
  EXPECT_EQ(TkSolidRegenerate(kModel, 0), TK_COMM_ERROR);
  EXPECT_EQ(get_long_call_state(), 0);
  EXPECT_EQ(get_busy_hook_state(), 1);
}

TEST_F(ToolkitRoad, RepliesThatCarryNoResultForTheCallFailItAndLeaveTheOutputAlone) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  const Case cases[] = {
      {"reply naming another procedure (1046 instead of 598)", Wire{}.i32(0).u32(1046).i32(2).i32(0).b},
      {"reply naming the procedure under type index 21", Wire{}.i32(0).u32((21u << 16) + 598).le64(kModelBits).i32(0).b},
      {"non-zero reply flag", Wire{}.i32(1).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.reply);
    model_handle model = kOther;
    EXPECT_EQ(TkMdlCurrentGet(&model), TK_COMM_ERROR);
    EXPECT_EQ(model, kOther);
    EXPECT_EQ(last_status(), host_.coding_failure_status);
  }
  // The next call goes through again.
  answer(Wire{}.i32(0).u32(598).le64(kModelBits).i32(0).b);
  model_handle model = nullptr;
  EXPECT_EQ(TkMdlCurrentGet(&model), 0);
  EXPECT_EQ(model, kModel);
  EXPECT_EQ(last_status(), 0);
}

TEST_F(ToolkitRoad, WithoutAPeerNothingIsSentAndTheStatusSaysSo) {
  host_.sent.clear();
  set_default_peer_enabled(0);
  // prod_client enables the default peer itself; call_client alone does not.
  set_prod_client_mode(0, 0);
  model_handle model = kOther;
  EXPECT_EQ(TkMdlCurrentGet(&model), TK_COMM_ERROR);
  EXPECT_EQ(model, kOther);
  EXPECT_EQ(last_status(), 2);
  EXPECT_TRUE(host_.sent.empty());
}

// A host that refuses the session ("retry") gets the record again after the pump ran: the
// record that goes out names the stub's procedure once, not once per round.
TEST_F(ToolkitRoad, RetriedCallSendsTheSameRecordAgain) {
  host_.turns.push_back(FakeHost::Turn{{}, {}, true});
  answer(Wire{}.i32(0).u32(1046).i32(TK_MDL_PART).i32(0).b);
  const int64_t start = host_.net->edge.now_us();
  model_type_code type = 0;
  EXPECT_EQ(TkMdlTypeGet(kModel, &type), 0);
  EXPECT_EQ(type, TK_MDL_PART);
  EXPECT_EQ(host_.net->sessions_decided, 2) << "one refused round, one answered";
  EXPECT_GE(host_.net->edge.now_us() - start, int64_t{5000000}) << "the pump ran its 5 seconds between the rounds";
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(sent(0), Wire{}.request_head(kMmRpcNumber, 1046).le64(kModelBits).b);
  EXPECT_EQ(last_status(), 0);
}

// With a 32-bit host, handles travel as one 32-bit word and the application's own pointers
// (presence words) as keys; the host's handles come back as they were sent.
TEST_F(ToolkitRoad, ThirtyTwoBitHostGetsHandlesAndSlotsAsSingleWords) {
  set_wordsize_mode(kWordsizeMode32);
  const auto small = reinterpret_cast<model_handle>(uintptr_t{0x00001234});
  const auto small2 = reinterpret_cast<model_handle>(uintptr_t{0x00005678});

  answer(Wire{}.i32(0).u32(1137).i32(2).i32(2).u32(0x1234).u32(0x5678).i32(0).b);
  model_handle* list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0], small);
  EXPECT_EQ(list[1], small2);
  EXPECT_EQ(tk_array_free(&list), 0);

  host_.sent.clear();
  answer(Wire{}.i32(0).u32(7140).i32(0).wide(u"P").b);
  char16_t name[kWideModelNameUnits] = {};
  EXPECT_EQ(TkMdlMdlnameGet(small, name), 0);
  EXPECT_EQ(sent(), Wire{}.request_head(kMmRpcNumber, 7140).u32(0x1234).b);

  // The visit: the owner pointer as a key, the item's handle as it is, two 4-byte slots.
  host_.sent.clear();
  const model_item owner{TK_MDL_PART, 9, small};
  answer(status_only_reply(690, 0).b);
  EXPECT_EQ(TkParameterVisit(&owner, nullptr, nullptr, nullptr), 0);
  const Bytes& request = sent();
  const Bytes head = Wire{}.request_head(kMmRpcNumber, 690).b;
  ASSERT_EQ(request.size(), head.size() + 4 + 12 + 8);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), request.begin()));
  const uint32_t key = (uint32_t{request[head.size()]} << 24) | (uint32_t{request[head.size() + 1]} << 16) |
                       (uint32_t{request[head.size() + 2]} << 8) | request[head.size() + 3];
  EXPECT_EQ(key & 0x66600001u, 0x66600001u) << std::hex << key;
  EXPECT_EQ(key & 0x99900000u, 0u) << std::hex << key;
  EXPECT_EQ(Bytes(request.begin() + head.size() + 4, request.end()),
            Wire{}.i32(TK_MDL_PART).i32(9).u32(0x1234).u32(0xFFFFFFFF).u32(0xFFFFFFFF).b);
  set_wordsize_mode(0);
}

// A host of comm version 0 would have to be prodded and call back with reverse_mode_prod,
// but calls from a peer of comm version 0 are never served: the request fails at once,
// nothing is sent and no session is asked for.
TEST_F(ToolkitRoad, VersionZeroHostFailsAtOnceSinceItsCallsBackAreNotServed) {
  ASSERT_TRUE(set_peer_comm_version(host_.host_peer, 0));
  answer(status_only_reply(593, 0).b);
  EXPECT_EQ(TkMdlSave(kModel), TK_COMM_ERROR);
  EXPECT_EQ(last_status(), 2);
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_EQ(host_.net->session_requests, 0);
  EXPECT_TRUE(host_.net->own_module_messages.empty());
  EXPECT_EQ(make_reversed_call(), 0) << "nothing was stored for a late go-ahead";
  host_.turns.clear();
}

// ---- the host calling back during a parameter visit --------------------------------------

struct VisitLog {
  int filter_calls = 0;
  int action_calls = 0;
  bool filter_param_null = false;
  parameter_ref action_param{};
  bool action_param_null = true;
  TkError action_status_in = 0;
  void* filter_data = nullptr;
  void* action_data = nullptr;
  // Runs inside the action (the worker's action makes toolkit calls of its own).
  std::function<void(parameter_ref*)> inside_action;
};

TkError visit_filter(parameter_ref* param, void* app_data) {
  auto* log = static_cast<VisitLog*>(app_data);
  ++log->filter_calls;
  log->filter_param_null = param == nullptr;
  log->filter_data = app_data;
  return 5;
}

TkError visit_action(parameter_ref* param, TkError status, void* app_data) {
  auto* log = static_cast<VisitLog*>(app_data);
  ++log->action_calls;
  log->action_param_null = param == nullptr;
  if (param != nullptr) log->action_param = *param;
  log->action_status_in = status;
  log->action_data = app_data;
  if (log->inside_action) log->inside_action(param);
  return TK_E_AMBIGUOUS;
}

constexpr uint64_t kHostParamPointer = 0x000001D0C0DE0040;

class ParameterVisit : public ToolkitRoad {
 protected:
  // Runs a visit in which the host, while the visit call waits, makes the reversed calls
  // that `calls_back` builds from the request bytes (so it can name the slots the stub
  // registered). Returns the visit's status.
  TkError visit(std::function<void(const Bytes& request)> calls_back) {
    answer(status_only_reply(690, 0).b, [this, calls_back] { calls_back(host_.sent.back().bytes); });
    return TkParameterVisit(&owner_, visit_filter, visit_action, &log_);
  }

  // The visit request up to its two slot fields: head, the owner pointer, the owner item.
  Wire visit_request_up_to_slots() const {
    return std::move(Wire{}.request_head(kMmRpcNumber, 690).ptr(&owner_).i32(TK_MDL_PART).i32(9).le64(kModelBits));
  }

  const model_item owner_{TK_MDL_PART, 9, kModel};
  VisitLog log_;
};

TEST_F(ParameterVisit, ActionRunsWithTheDecodedParameterAndItsAnswerGoesBack) {
  for (uint32_t type_index : {0u, 10u}) {
    SCOPED_TRACE(type_index);
    host_.sent.clear();
    log_ = VisitLog{};
    const uint32_t word = (type_index << 16) + 98;
    Bytes answer_bytes;
    uint64_t filter_slot = 0, action_slot = 0;
    const TkError rc = visit([&](const Bytes& request) {
      filter_slot = slot_field_at(request, 16);
      action_slot = slot_field_at(request, 8);
      const Bytes call = reversed_head(word, static_cast<uint32_t>(action_slot))
                             .le64(kHostParamPointer)
                             .i32(17)
                             .wide(u"MASS")
                             .i32(0)
                             .le64(kOtherBits)
                             .i32(TK_E_NOT_FOUND)
                             .b;
      answer_bytes = host_calls_back(98, call);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(last_status(), 0);

    // The visit request: the owner behind its pointer, then the two slots as 8-byte fields.
    EXPECT_EQ(sent(), visit_request_up_to_slots().le64(filter_slot).le64(action_slot).b);
    EXPECT_LT(filter_slot, 0xFFFFFFFFull);
    EXPECT_LT(action_slot, 0xFFFFFFFFull);
    EXPECT_NE(filter_slot, action_slot);

    // The answer: reply flag, the procedure word as the host sent it, the action's status.
    EXPECT_EQ(answer_bytes, Wire{}.i32(0).u32(word).i32(TK_E_AMBIGUOUS).b);
    EXPECT_EQ(log_.action_calls, 1);
    EXPECT_EQ(log_.filter_calls, 0);
    ASSERT_FALSE(log_.action_param_null);
    EXPECT_EQ(log_.action_param.type, 17);
    EXPECT_EQ(std::u16string(log_.action_param.name), u"MASS");
    EXPECT_EQ(log_.action_param.owner.kind, 0);
    EXPECT_EQ(log_.action_param.owner.who.model, kOther);
    EXPECT_EQ(log_.action_status_in, TK_E_NOT_FOUND);
    EXPECT_EQ(log_.action_data, &log_);

    // Both registrations are dropped once the visit returned.
    EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(filter_slot)), 0);
    EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(action_slot)), 0);
    EXPECT_EQ(callback_slot_function(static_cast<int32_t>(action_slot)), nullptr);
  }
}

TEST_F(ParameterVisit, ActionCallNamingNoSlotIsAnsweredAsACommError) {
  Bytes answer_bytes;
  const TkError rc = visit([&](const Bytes&) {
    const Bytes call =
        reversed_head(98, 0xFFFFFFFF).le64(kHostParamPointer).i32(17).wide(u"MASS").i32(0).le64(kOtherBits).i32(0).b;
    answer_bytes = host_calls_back(98, call);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(answer_bytes, Wire{}.i32(0).u32(98).i32(TK_COMM_ERROR).b);
  EXPECT_EQ(log_.action_calls, 0);
}

// A slot holds a filter or an action, and the two take different arguments: a host call
// that names the other kind's slot must not run that function with the wrong arguments.
TEST_F(ParameterVisit, CallNamingTheOtherCallbacksSlotIsAnsweredAsACommError) {
  Bytes filter_answer, action_answer;
  const TkError rc = visit([&](const Bytes& request) {
    const auto filter_slot = static_cast<uint32_t>(slot_field_at(request, 16));
    const auto action_slot = static_cast<uint32_t>(slot_field_at(request, 8));
    filter_answer = host_calls_back(97, reversed_head(97, action_slot).le64(0).b);
    action_answer = host_calls_back(98, reversed_head(98, filter_slot).le64(0).i32(0).b);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(filter_answer, Wire{}.i32(0).u32(97).i32(TK_COMM_ERROR).b);
  EXPECT_EQ(action_answer, Wire{}.i32(0).u32(98).i32(TK_COMM_ERROR).b);
  EXPECT_EQ(log_.filter_calls, 0);
  EXPECT_EQ(log_.action_calls, 0);
}

// The packet names the procedure to serve and the payload names its own: a payload of
// another procedure (here 74, whose record starts with an allocated text) must not reach
// the action as if it held a parameter.
TEST_F(ParameterVisit, CallWhosePayloadNamesAnotherProcedureIsNotServed) {
  int32_t served = -2;
  const TkError rc = visit([&](const Bytes& request) {
    const auto action_slot = static_cast<uint32_t>(slot_field_at(request, 8));
    const Bytes payload_74 = reversed_head(74, action_slot).wide(u"A").i32(0).i32(0).i32(0).i32(0).i32(0).b;
    Bytes answer;
    served = serve_host_call(98, payload_74, &answer);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(log_.action_calls, 0);
}

TEST_F(ParameterVisit, FilterCallWithoutAParameterHandsTheFilterNull) {
  Bytes answer_bytes;
  const TkError rc = visit([&](const Bytes& request) {
    const auto filter_slot = static_cast<uint32_t>(slot_field_at(request, 16));
    answer_bytes = host_calls_back(97, reversed_head(97, filter_slot).le64(0).b);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(answer_bytes, Wire{}.i32(0).u32(97).i32(5).b);
  EXPECT_EQ(log_.filter_calls, 1);
  EXPECT_TRUE(log_.filter_param_null);
  EXPECT_EQ(log_.filter_data, &log_);
  EXPECT_EQ(log_.action_calls, 0);
}

// With a 32-bit host the slots travel as single words, and the host's own pointer (its
// presence word) and handles come back as 32-bit values.
TEST_F(ParameterVisit, ThirtyTwoBitHostCallsTheActionBackWithSingleWords) {
  set_wordsize_mode(kWordsizeMode32);
  Bytes answer_bytes;
  const TkError rc = visit([&](const Bytes& request) {
    const uint32_t action_slot = (uint32_t{request[request.size() - 4]} << 24) |
                                 (uint32_t{request[request.size() - 3]} << 16) |
                                 (uint32_t{request[request.size() - 2]} << 8) | request[request.size() - 1];
    answer_bytes = host_calls_back(
        98, reversed_head(98, action_slot).u32(0x00A01230).i32(17).wide(u"MASS").i32(0).u32(0x5678).i32(1).b);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(answer_bytes, Wire{}.i32(0).u32(98).i32(TK_E_AMBIGUOUS).b);
  EXPECT_EQ(log_.action_calls, 1);
  ASSERT_FALSE(log_.action_param_null);
  EXPECT_EQ(std::u16string(log_.action_param.name), u"MASS");
  EXPECT_EQ(log_.action_param.owner.who.model, reinterpret_cast<model_handle>(uintptr_t{0x5678}));
  EXPECT_EQ(log_.action_status_in, 1);
}

TEST_F(ParameterVisit, NullFilterTravelsAsSlotMinusOneZeroExtended) {
  uint64_t action_slot = 0;
  answer(status_only_reply(690, 0).b, [&] { action_slot = slot_field_at(host_.sent.back().bytes, 8); });
  EXPECT_EQ(TkParameterVisit(&owner_, nullptr, visit_action, &log_), 0);
  EXPECT_EQ(sent(), visit_request_up_to_slots().raw({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).le64(action_slot).b);
  EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(action_slot)), 0);
}

TEST_F(ParameterVisit, SlotsAreReleasedWhenTheVisitExchangeFails) {
  uint64_t filter_slot = 0, action_slot = 0;
  answer(Wire{}.i32(1).b, [&] {
    filter_slot = slot_field_at(host_.sent.back().bytes, 16);
    action_slot = slot_field_at(host_.sent.back().bytes, 8);
    EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(action_slot)), 1);
  });
  EXPECT_EQ(TkParameterVisit(&owner_, visit_filter, visit_action, &log_), TK_COMM_ERROR);
  EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(filter_slot)), 0);
  EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(action_slot)), 0);
}

// The worker's action reads the parameter's value while the host waits for the action's
// answer: the nested call goes to the host that is calling back, one level deeper.
TEST_F(ParameterVisit, ActionMayCallTheHostWhileItIsCalledBack) {
  TkParamvalue value{};
  TkError nested_rc = 1;
  int32_t depth_in_nested_call = -1;
  log_.inside_action = [&](parameter_ref* param) {
    host_.sent.clear();
    answer(Wire{}.i32(0).u32(3657).i32(0).i32(51).wide(u"steel").b,
           [&] { depth_in_nested_call = prod_client_nesting_depth(); });
    nested_rc = TkParameterScaledvalueGet(param, &value);
  };
  Bytes answer_bytes;
  const TkError rc = visit([&](const Bytes& request) {
    const auto action_slot = static_cast<uint32_t>(slot_field_at(request, 8));
    answer_bytes = host_calls_back(
        98, reversed_head(98, action_slot).le64(kHostParamPointer).i32(17).wide(u"MAT").i32(0).le64(kOtherBits).i32(0).b);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(nested_rc, 0);
  EXPECT_EQ(depth_in_nested_call, 2);
  EXPECT_EQ(value.kind, 51);
  EXPECT_EQ(std::u16string(value.value.line), u"steel");
  EXPECT_EQ(answer_bytes, Wire{}.i32(0).u32(98).i32(TK_E_AMBIGUOUS).b);
  // The nested request carried the parameter the host had sent, to the calling host.
  ASSERT_GE(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].function_number, 3657);
  EXPECT_EQ(host_.sent[0].peer.auth_key, host_.host_peer.auth_key);
  EXPECT_EQ(host_.sent[0].bytes, Wire{}.request_head(kMmRpcNumber, 3657).i32(17).wide(u"MAT").i32(0).le64(kOtherBits).b);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
  EXPECT_EQ(default_peer_enabled(), 0);
}

}  // namespace
