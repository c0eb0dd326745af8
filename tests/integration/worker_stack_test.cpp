// The worker's method handlers end to end on the real toolkit road: dispatchRequest runs
// the real request stubs, client core, call-record coders and callback registries, and
// the network under the session layer is the fake host. Requests and replies are
// written out by hand, so a disagreement between how the worker uses an entry point and
// what the stub and its coders put on the wire fails here.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fake_host.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/host_version.h"
#include "worker/dispatch.h"
#include "worker/worker_state.h"

namespace {

constexpr uint64_t kGear = 0x00007F0012345678;  // a part, the host's current model
constexpr uint64_t kBolt = 0x1122334455667788;  // a second part
constexpr uint64_t kFrame = 0x00007F00AABBCC00;  // an assembly
constexpr int32_t kGearItemId = 9;
constexpr uint64_t kHostParamPointer = 0x000001D0C0DE0040;

model_handle handle(uint64_t bits) { return reinterpret_cast<model_handle>(static_cast<uintptr_t>(bits)); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Wire head(uint32_t procedure) { return Wire{}.request_head(kMmRpcNumber, procedure); }

// The host's replies, each as the reply head routine reads it.
Bytes current_model_reply(uint64_t model, int32_t status = 0) {
  return Wire{}.i32(0).u32(598).le64(model).i32(status).b;
}
Bytes type_reply(model_type_code type) { return Wire{}.i32(0).u32(1046).i32(type).i32(0).b; }
Bytes name_reply(const std::u16string& name) { return Wire{}.i32(0).u32(7140).i32(0).wide(name).b; }
Bytes directory_reply(const std::u16string& path) { return Wire{}.i32(0).u32(7166).i32(0).wide(path).b; }
Bytes model_list_reply(const std::vector<uint64_t>& models, int32_t status = 0) {
  const auto n = static_cast<int32_t>(models.size());
  Wire w;
  w.i32(0).u32(1137).i32(n).i32(n);
  for (uint64_t m : models) w.le64(m);
  return w.i32(status).b;
}
Bytes gear_item_reply() { return Wire{}.i32(0).u32(1241).i32(TK_MDL_PART).i32(kGearItemId).le64(kGear).i32(0).b; }
// The value record of a parameter: its kind, then what the kind selects.
Bytes value_reply(const Bytes& value) { return Wire{}.i32(0).u32(3657).i32(0).b + value; }

// A parameter of the gear's item as it travels: type, counted wide name, owner kind 1, item.
Bytes gear_parameter(const std::u16string& name) {
  return Wire{}.i32(17).wide(name).i32(1).i32(TK_MDL_PART).i32(kGearItemId).le64(kGear).b;
}
Bytes parameter_init_reply(const std::u16string& name) {
  return Wire{}.i32(0).u32(600).b + gear_parameter(name) + Wire{}.i32(0).b;
}

Bytes double_value(std::initializer_list<uint8_t> big_endian) { return Wire{}.i32(50).raw(big_endian).b; }
Bytes text_value(const std::u16string& text) { return Wire{}.i32(51).wide(text).b; }
const Bytes kTwelveAndAHalf = double_value({0x40, 0x29, 0, 0, 0, 0, 0, 0});

// Size of a request head: empty host text, rpc number, three header words, procedure word.
constexpr size_t kHeadBytes = 24;

// The request with the 8-byte presence pointer behind its head (the address of the
// worker's own model item) checked for non-null and zeroed, so it compares with a fixture.
Bytes with_item_pointer_zeroed(Bytes request) {
  EXPECT_GE(request.size(), kHeadBytes + 8);
  if (request.size() < kHeadBytes + 8) return request;
  bool present = false;
  for (size_t i = kHeadBytes; i < kHeadBytes + 8; ++i) {
    present = present || request[i] != 0;
    request[i] = 0;
  }
  EXPECT_TRUE(present) << "the model item travels as null";
  return request;
}
Wire head_with_gear_item(uint32_t procedure) {
  return std::move(head(procedure).le64(0).i32(TK_MDL_PART).i32(kGearItemId).le64(kGear));
}

std::string pid() { return std::to_string(::getpid()); }

class WorkerStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_up_toolkit_road(host_));
    // What the host's initialise call hands over.
    host_version_text_set("31.0");
    host_release_numeric_forget();
    workerState() = WorkerState{};
    workerState().sessionId = "sess-7";
  }
  void TearDown() override {
    EXPECT_TRUE(host_.turns.empty()) << host_.turns.size() << " scripted replies were not asked for";
    EXPECT_EQ(prod_client_nesting_depth(), 0);
    host_version_text_set(nullptr);
    host_release_numeric_forget();
    workerState() = WorkerState{};
    tear_down_toolkit_road();
  }

  void answer(const Bytes& reply, std::function<void()> during = {}) {
    host_.turns.push_back(FakeHost::Turn{reply, std::move(during)});
  }
  // The request bytes of every call, in the order the host received them.
  std::vector<Bytes> requests() const {
    std::vector<Bytes> out;
    for (const FakeHost::Sent& s : host_.sent) out.push_back(s.bytes);
    return out;
  }
  std::string failure(const std::string& method, const std::vector<std::string>& args) {
    try {
      const std::string result = dispatchRequest(method, args);
      ADD_FAILURE() << method << " answered " << result;
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  FakeHost host_;
};

// ---- session and model methods -------------------------------------------------------

TEST_F(WorkerStack, SessionSummaryCountsPartsAndAssembliesAndNamesTheCurrentModel) {
  const std::string expected = R"({"product":"Ostrane Designer","toolkitMajor":31,"releaseNumeric":31,)"
                               R"("sessionId":"sess-7","modelCount":3,"pid":)" +
                               pid() + R"(,"currentModel":"齿轮","currentType":"part","currentPath":"/m/齿轮/"})";
  const std::vector<Bytes> expected_requests{
      head(1137).i32(TK_MDL_PART).b,  head(1137).i32(TK_MDL_ASSEMBLY).b, head(598).b,
      head(1046).le64(kGear).b,       head(7140).le64(kGear).b,          head(7166).le64(kGear).b,
  };
  for (const char* method : {"session.info", "model.current"}) {
    SCOPED_TRACE(method);
    host_.sent.clear();
    answer(model_list_reply({kGear, kBolt}));
    answer(model_list_reply({kFrame}));
    answer(current_model_reply(kGear));
    answer(type_reply(TK_MDL_PART));
    answer(name_reply(u"齿轮"));
    answer(directory_reply(u"/m/齿轮/"));
    EXPECT_EQ(dispatchRequest(method, {}), expected);
    EXPECT_EQ(requests(), expected_requests);
    EXPECT_EQ(workerState().lastModel, handle(kGear));
  }
}

TEST_F(WorkerStack, SessionSummaryWithoutModelsOrHostVersionGivesZerosAndNulls) {
  host_version_text_set(nullptr);
  host_release_numeric_forget();
  answer(Wire{}.i32(0).u32(1137).i32(0).i32(0).i32(0).b);  // no parts: no array
  // A failing list counts nothing; the array it still carried is released (ASan build).
  answer(model_list_reply({kFrame}, TK_GENERAL_ERROR));
  answer(current_model_reply(0, TK_E_NOT_FOUND));
  EXPECT_EQ(dispatchRequest("session.info", {}),
            R"({"product":"Ostrane Designer","toolkitMajor":0,"releaseNumeric":0,"sessionId":"sess-7",)"
            R"("modelCount":0,"pid":)" +
                pid() + R"(,"currentModel":null,"currentType":null,"currentPath":null})");
  EXPECT_EQ(host_.sent.size(), 3u);
}

TEST_F(WorkerStack, ModelListGivesPartsBeforeTheAssemblyWithDirectoryAndName) {
  answer(model_list_reply({kGear, kBolt}));
  answer(directory_reply(u"/m/gear/"));
  answer(name_reply(u"GEAR"));
  answer(directory_reply(u"/m/bolt/"));
  answer(name_reply(u"BOLT"));
  answer(model_list_reply({kFrame}));
  answer(directory_reply(u"/m/"));
  answer(name_reply(u"FRAME"));
  EXPECT_EQ(dispatchRequest("model.list", {}),
            R"({"models":[{"name":"GEAR","type":"part","path":"/m/gear/"},)"
            R"({"name":"BOLT","type":"part","path":"/m/bolt/"},)"
            R"({"name":"FRAME","type":"assembly","path":"/m/"}],"count":3})");
  const std::vector<Bytes> expected_requests{
      head(1137).i32(TK_MDL_PART).b,     head(7166).le64(kGear).b,  head(7140).le64(kGear).b,
      head(7166).le64(kBolt).b,          head(7140).le64(kBolt).b,  head(1137).i32(TK_MDL_ASSEMBLY).b,
      head(7166).le64(kFrame).b,         head(7140).le64(kFrame).b,
  };
  EXPECT_EQ(requests(), expected_requests);
}

// A reply the client core cannot decode fails that one call; the worker answers with what
// it has, and whatever the decoder had already allocated is released (ASan build).
TEST_F(WorkerStack, ModelListAnswersAroundRepliesThatFailToDecode) {
  answer(model_list_reply({kGear, kBolt}));
  answer(directory_reply(u"/m/gear/"));
  answer(Wire{}.i32(0).u32(7140).i32(0).i32(0x7FFFFFFF).raw({'G', 0}).b);  // name count past any field
  answer(directory_reply(u"/m/bolt/"));
  answer(name_reply(u"BOLT"));
  // The assembly list cut after its array: the decoded array must be released.
  answer(Wire{}.i32(0).u32(1137).i32(1).i32(1).le64(kFrame).b);
  EXPECT_EQ(dispatchRequest("model.list", {}),
            R"({"models":[{"name":"","type":"part","path":"/m/gear/"},)"
            R"({"name":"BOLT","type":"part","path":"/m/bolt/"}],"count":2})");
  EXPECT_EQ(host_.sent.size(), 6u);
  int32_t status = 0;
  get_last_comm_status(&status);
  EXPECT_EQ(status, host_.coding_failure_status);
}

// ---- file.open -----------------------------------------------------------------------

TEST_F(WorkerStack, FileOpenSendsTheWidePathAndShowsTheLoadedModel) {
  const std::string path = "/m/齿轮😀.prt";  // a surrogate pair travels as two units
  answer(Wire{}.i32(0).u32(7194).i32(0).le64(kGear).b);
  answer(status_only_reply(1331, 0).b);
  answer(Wire{}.i32(0).u32(1180).i32(0).i32(2).b);
  answer(status_only_reply(1181, 0).b);
  answer(type_reply(TK_MDL_PART));
  answer(name_reply(u"齿轮"));
  EXPECT_EQ(dispatchRequest("file.open", {path}), R"({"opened":"齿轮","type":"part","path":")" + path + R"("})");
  const std::vector<Bytes> expected_requests{
      head(7194).wide(u"/m/齿轮\U0001F600.prt").i32(-1).i32(0).b,
      head(1331).le64(kGear).b,
      head(1180).b,
      head(1181).i32(2).b,
      head(1046).le64(kGear).b,
      head(7140).le64(kGear).b,
  };
  EXPECT_EQ(requests(), expected_requests);
  EXPECT_EQ(workerState().lastModel, handle(kGear));
}

TEST_F(WorkerStack, FileOpenLoadFailureCarriesTheHostStatusAndThePathAsSent) {
  answer(Wire{}.i32(0).u32(7194).i32(TK_E_NOT_FOUND).le64(0).b);
  EXPECT_EQ(failure("file.open", {"/m/缺失.prt"}), "打开失败（TkError=-4）：/m/缺失.prt");
  EXPECT_EQ(requests(), std::vector<Bytes>{head(7194).wide(u"/m/缺失.prt").i32(-1).i32(0).b});
  EXPECT_EQ(workerState().lastModel, nullptr);
}

TEST_F(WorkerStack, FileSaveFallsBackToTheLastModelAndRegenerateSendsNoFlags) {
  workerState().lastModel = handle(kBolt);
  answer(current_model_reply(0, TK_E_NOT_FOUND));
  answer(type_reply(TK_MDL_PART));  // the last model is still known to the host
  answer(status_only_reply(593, 0).b);
  answer(directory_reply(u"/m/bolt/"));
  answer(name_reply(u"BOLT"));
  EXPECT_EQ(dispatchRequest("file.save", {}), R"({"saved":"BOLT","path":"/m/bolt/"})");
  std::vector<Bytes> expected_requests{head(598).b, head(1046).le64(kBolt).b, head(593).le64(kBolt).b,
                                       head(7166).le64(kBolt).b, head(7140).le64(kBolt).b};
  EXPECT_EQ(requests(), expected_requests);

  host_.sent.clear();
  answer(current_model_reply(0, TK_E_NOT_FOUND));
  answer(type_reply(TK_MDL_PART));
  answer(status_only_reply(593, TK_GENERAL_ERROR).b);
  EXPECT_EQ(failure("file.save", {}), "保存失败（TkError=-1）");
  EXPECT_EQ(host_.sent.size(), 3u);

  host_.sent.clear();
  answer(current_model_reply(kGear));
  answer(status_only_reply(613, 0).b);
  answer(name_reply(u"GEAR"));
  EXPECT_EQ(dispatchRequest("model.regenerate", {}), R"({"regenerated":"GEAR"})");
  expected_requests = {head(598).b, head(613).le64(kGear).i32(0).b, head(7140).le64(kGear).b};
  EXPECT_EQ(requests(), expected_requests);
  EXPECT_EQ(workerState().lastModel, handle(kGear));
  EXPECT_EQ(get_long_call_state(), 0);
}

// ---- parameters ----------------------------------------------------------------------

// The host calls the worker's visit action back once per parameter while the visit call
// waits; each action reads its parameter's value with a call nested inside the reversed one.
TEST_F(WorkerStack, ParamListRunsTheActionPerParameterWithNestedValueReads) {
  struct Param {
    std::u16string name;
    Bytes value;
  };
  const std::vector<Param> params{
      {u"LEN", kTwelveAndAHalf},
      {u"材料", text_value(u"steel")},
      {u"N", Wire{}.i32(52).i32(-7).b},
      {u"FLAG", Wire{}.i32(53).i32(2).b},  // a 16-bit boolean as a full XDR int
      {u"VOID", Wire{}.i32(57).b},          // a kind without value
  };

  answer(current_model_reply(kGear));
  answer(gear_item_reply());
  std::vector<Bytes> action_answers;
  uint64_t action_slot = 0;
  answer(status_only_reply(690, 0).b, [&] {
    action_slot = slot_field_at(host_.sent.back().bytes, 8);
    for (const Param& p : params) {
      const Bytes call = reversed_head(98, static_cast<uint32_t>(action_slot)).le64(kHostParamPointer).b +
                         gear_parameter(p.name) + Wire{}.i32(0).b;
      action_answers.push_back(host_calls_back(98, call));
    }
  });
  for (const Param& p : params) answer(value_reply(p.value));
  answer(name_reply(u"GEAR"));

  EXPECT_EQ(dispatchRequest("param.list", {}),
            R"({"model":"GEAR","parameters":[{"name":"LEN","type":"double","value":12.5},)"
            R"({"name":"材料","type":"string","value":"steel"},{"name":"N","type":"integer","value":-7},)"
            R"({"name":"FLAG","type":"boolean","value":true},{"name":"VOID","type":"other","value":null}]})");

  ASSERT_EQ(host_.sent.size(), 4 + params.size());
  EXPECT_EQ(host_.sent[0].bytes, head(598).b);
  EXPECT_EQ(host_.sent[1].bytes, head(1241).le64(kGear).b);
  // The visit: the owner item behind its pointer, no filter (slot -1 zero-extended), the action's slot.
  EXPECT_EQ(with_item_pointer_zeroed(host_.sent[2].bytes),
            head_with_gear_item(690).raw({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}).le64(action_slot).b);
  for (size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host_.sent[3 + i].bytes, head(3657).b + gear_parameter(params[i].name));
    EXPECT_EQ(host_.sent[3 + i].peer.auth_key, host_.host_peer.auth_key);
    EXPECT_EQ(action_answers.at(i), Wire{}.i32(0).u32(98).i32(TK_NO_ERROR).b);
  }
  EXPECT_EQ(host_.sent.back().bytes, head(7140).le64(kGear).b);
  EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(action_slot)), 0);
}

// The host may call the action without a parameter (that entry is skipped), and a visit
// that ends with a failing status drops what was gathered.
TEST_F(WorkerStack, ParamListSkipsEntriesWithoutParameterAndDropsAFailedVisit) {
  struct Case {
    const char* what;
    int32_t visit_status;
    std::string parameters;
  };
  const Case cases[] = {
      {"visit succeeds", TK_NO_ERROR, R"([{"name":"LEN","type":"double","value":12.5}])"},
      {"visit ends with -4", TK_E_NOT_FOUND, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.sent.clear();
    answer(current_model_reply(kGear));
    answer(gear_item_reply());
    std::vector<Bytes> action_answers;
    answer(status_only_reply(690, c.visit_status).b, [&] {
      const auto slot = static_cast<uint32_t>(slot_field_at(host_.sent.back().bytes, 8));
      action_answers.push_back(host_calls_back(98, reversed_head(98, slot).le64(0).i32(0).b));
      action_answers.push_back(host_calls_back(
          98, reversed_head(98, slot).le64(kHostParamPointer).b + gear_parameter(u"LEN") + Wire{}.i32(0).b));
    });
    answer(value_reply(kTwelveAndAHalf));
    answer(name_reply(u"GEAR"));
    EXPECT_EQ(dispatchRequest("param.list", {}), R"({"model":"GEAR","parameters":)" + c.parameters + "}");
    const Bytes served = Wire{}.i32(0).u32(98).i32(TK_NO_ERROR).b;
    EXPECT_EQ(action_answers, (std::vector<Bytes>{served, served}));
    EXPECT_EQ(host_.sent.size(), 5u);  // one value read, for the entry with a parameter
  }
}

// A nested value read that goes wrong inside the reversed call costs only that entry's
// value: the action still answers and the visit's own reply is still read. (The read that
// fails is the last one: the session layer abandons the host call's session after a
// transport failure, so reads after it in the same host call fail without being sent.)
TEST_F(WorkerStack, ParamListGoesOnWhenANestedValueReadFails) {
  answer(current_model_reply(kGear));
  answer(gear_item_reply());
  std::vector<Bytes> action_answers;
  answer(status_only_reply(690, 0).b, [&] {
    const auto slot = static_cast<uint32_t>(slot_field_at(host_.sent.back().bytes, 8));
    for (const char16_t* name : {u"A", u"B", u"C"}) {
      action_answers.push_back(host_calls_back(
          98, reversed_head(98, slot).le64(kHostParamPointer).b + gear_parameter(name) + Wire{}.i32(0).b));
    }
  });
  // A and B: answered; C: the value text cut short.
  answer(value_reply(Wire{}.i32(52).i32(3).b));
  answer(value_reply(Wire{}.i32(53).i32(0).b));
  answer(Wire{}.i32(0).u32(3657).i32(0).i32(51).i32(6).raw({'s', 0}).b);
  answer(name_reply(u"GEAR"));
  EXPECT_EQ(dispatchRequest("param.list", {}),
            R"({"model":"GEAR","parameters":[{"name":"A","type":"integer","value":3},)"
            R"({"name":"B","type":"boolean","value":false},{"name":"C","type":"unknown","value":null}]})");
  const Bytes served = Wire{}.i32(0).u32(98).i32(TK_NO_ERROR).b;
  EXPECT_EQ(action_answers, (std::vector<Bytes>{served, served, served}));
  // Each entry's read goes out once, with its own name.
  ASSERT_EQ(host_.sent.size(), 7u);
  Bytes b_read = host_.sent[3].bytes;
  std::replace(b_read.begin(), b_read.end(), uint8_t{'A'}, uint8_t{'B'});
  EXPECT_EQ(host_.sent[4].bytes, b_read);
  EXPECT_EQ(host_.sent[6].bytes, head(7140).le64(kGear).b);
  EXPECT_EQ(default_peer_enabled(), 0);
}

TEST_F(WorkerStack, ParamSetSendsTheValueRecordTheParameterTakes) {
  struct Case {
    const char* what;
    Bytes current;  // the value the kind decision reads
    std::string text;
    Bytes sent_value;
    std::string result;
  };
  const Case cases[] = {
      {"numeric parameter: a big-endian double", double_value({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), "12.5",
       kTwelveAndAHalf, R"("type":"double","value":12.5})"},
      {"text parameter: a number stays text", text_value(u"steel"), "12.5", text_value(u"12.5"),
       R"("type":"string","value":"12.5"})"},
      {"text parameter: wide text", text_value(u"steel"), "橡木", text_value(u"橡木"),
       R"("type":"string","value":"橡木"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.sent.clear();
    answer(current_model_reply(kGear));
    answer(gear_item_reply());
    answer(parameter_init_reply(u"LEN"));
    answer(value_reply(c.current));
    answer(status_only_reply(3658, 0).b);
    answer(name_reply(u"GEAR"));
    answer(value_reply(c.sent_value));  // read back after the write
    EXPECT_EQ(dispatchRequest("param.set", {"LEN", c.text}), R"({"model":"GEAR","name":"LEN",)" + c.result);

    ASSERT_EQ(host_.sent.size(), 7u);
    EXPECT_EQ(with_item_pointer_zeroed(host_.sent[2].bytes), head_with_gear_item(600).wide(u"LEN").b);
    EXPECT_EQ(host_.sent[3].bytes, head(3657).b + gear_parameter(u"LEN"));
    // The parameter, the value record, no unit (XDR optional data "false").
    EXPECT_EQ(host_.sent[4].bytes, head(3658).b + gear_parameter(u"LEN") + c.sent_value + Wire{}.i32(0).b);
  }
}

// A value record's text line holds 83 units before its terminator.
TEST_F(WorkerStack, ParamSetSendsTextThatFillsTheLineAndRefusesLongerWithoutWriting) {
  const std::u16string full(83, u'x');
  answer(current_model_reply(kGear));
  answer(gear_item_reply());
  answer(parameter_init_reply(u"NOTE"));
  answer(value_reply(text_value(u"old")));
  answer(status_only_reply(3658, 0).b);
  answer(name_reply(u"GEAR"));
  answer(value_reply(text_value(full)));
  EXPECT_EQ(dispatchRequest("param.set", {"NOTE", std::string(83, 'x')}),
            R"({"model":"GEAR","name":"NOTE","type":"string","value":")" + std::string(83, 'x') + R"("})");
  ASSERT_EQ(host_.sent.size(), 7u);
  EXPECT_EQ(host_.sent[4].bytes, head(3658).b + gear_parameter(u"NOTE") + text_value(full) + Wire{}.i32(0).b);

  host_.sent.clear();
  answer(current_model_reply(kGear));
  answer(gear_item_reply());
  answer(parameter_init_reply(u"NOTE"));
  answer(value_reply(text_value(u"old")));
  EXPECT_EQ(failure("param.set", {"NOTE", std::string(84, 'x')}), "写入参数失败（TkError=-2）");
  EXPECT_EQ(host_.sent.size(), 4u);  // no write reached the host
}

// A wide name holds 31 units before its terminator; the count is in UTF-16 units, not bytes.
TEST_F(WorkerStack, ParamGetTakesANameOfThirtyOneUnitsAndRefusesThirtyTwoWithoutAsking) {
  const std::string fits = std::string(29, 'a') + "😀";          // 31 units, 33 bytes
  const std::u16string fits_wide = std::u16string(29, u'a') + u"\U0001F600";
  const std::string too_long = std::string(30, 'a') + "😀";      // 32 units

  answer(current_model_reply(kGear));
  answer(gear_item_reply());
  answer(parameter_init_reply(fits_wide));
  answer(value_reply(Wire{}.i32(52).i32(4).b));
  answer(name_reply(u"GEAR"));
  answer(value_reply(Wire{}.i32(52).i32(4).b));
  EXPECT_EQ(dispatchRequest("param.get", {fits}),
            R"({"model":"GEAR","name":")" + fits + R"(","type":"integer","value":4})");
  ASSERT_EQ(host_.sent.size(), 6u);
  EXPECT_EQ(with_item_pointer_zeroed(host_.sent[2].bytes), head_with_gear_item(600).wide(fits_wide).b);

  host_.sent.clear();
  answer(current_model_reply(kGear));
  EXPECT_EQ(failure("param.get", {too_long}), "参数不存在：" + too_long);
  EXPECT_EQ(requests(), std::vector<Bytes>{head(598).b});
}

// ---- export.model --------------------------------------------------------------------

class WorkerExport : public WorkerStack {
 protected:
  void SetUp() override {
    WorkerStack::SetUp();
    char tmpl[] = "/tmp/brantel-export-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : written_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
    WorkerStack::TearDown();
  }
  // The host writing the export file.
  void host_writes(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    written_.push_back(path);
  }

  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(WorkerExport, ExportSendsTypeAndStrippedPathAndFindsTheFileTheHostWrote) {
  const std::string requested = dir_ + "/齿轮";
  std::u16string wide_requested(dir_.begin(), dir_.end());  // the temp folder is ASCII
  wide_requested += u"/齿轮";
  answer(current_model_reply(kGear));
  answer(status_only_reply(7635, 0).b, [&] { host_writes(requested + ".stp", "ISO-10303-21;"); });
  answer(name_reply(u"GEAR"));
  EXPECT_EQ(dispatchRequest("export.model", {"step", requested + ".STEP"}),
            R"({"format":"step","path":")" + requested + R"(.stp","requestedPath":")" + requested +
                R"(","exists":true,"size":13,"model":"GEAR"})");
  ASSERT_EQ(host_.sent.size(), 3u);
  EXPECT_EQ(host_.sent[1].bytes, head(7635).le64(kGear).i32(1).wide(wide_requested).b);
}

TEST_F(WorkerExport, ExportFailureCarriesTheHostStatus) {
  answer(current_model_reply(kGear));
  answer(status_only_reply(7635, TK_GENERAL_ERROR).b);
  EXPECT_EQ(failure("export.model", {"parasolid", dir_ + "/a.x_t"}), "导出失败（TkError=-1）");
  ASSERT_EQ(host_.sent.size(), 2u);
  const std::string stripped = dir_ + "/a";
  EXPECT_EQ(host_.sent[1].bytes,
            head(7635).le64(kGear).i32(12).wide(std::u16string(stripped.begin(), stripped.end())).b);
}

}  // namespace
