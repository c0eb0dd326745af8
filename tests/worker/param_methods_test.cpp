/*
 * Runs param.list, param.get and param.set against a scripted host and compares whole JSON replies
 * or failure messages. Each fixture test starts with model 1 current, adds parameters to it, sets
 * statuses the fake host should return, then sends a request through call or failure. The recorded
 * calls show what reached the host, which matters where a refusal made before the host and one
 * made by it read the same. The last test calls the number parser directly, since param.set
 * depends on what counts as a number.
 */
#include <cmath>

#include "tests/worker/fake_host_fixture.h"
#include "worker/model_methods.h"
#include "worker/text_convert.h"

namespace {

using fake_tk::Param;
using V = std::vector<std::string>;

class ParamTest : public FakeHostTest {
 protected:
  void SetUp() override {
    FakeHostTest::SetUp();
    addModel(1, u"bracket");
    host().current = 1;
  }
  static fake_tk::Model& model() { return host().models[1]; }
  // The caller may still change the stored parameter through the reference, for example its
  // getStatus. Each use comes before the next add, so no test relies on the reference outliving
  // another push_back.
  static Param& add(const std::u16string& name, TkParamvalue value) {
    model().params.push_back(Param{name, 0, value});
    return model().params.back();
  }
};

TEST_F(ParamTest, ListRendersEveryKindInHostOrder) {
  // The rows cover the edges of rendering: a boolean of 2 is true, a kind without a JSON form is
  // "other" with null, a failed read is "unknown" with null, and NaN keeps the type double but has
  // the value null.
  add(u"LENGTH", fake_tk::doubleValue(12.5));
  add(u"材料", fake_tk::stringValue(u"钢 \"S235\""));
  add(u"COUNT", fake_tk::integerValue(-7));
  add(u"FLAG", fake_tk::booleanValue(2));
  add(u"OFF", fake_tk::booleanValue(0));
  add(u"NOTE", fake_tk::kindOnly(TK_PARAMVALUE_NOTE_ID));
  add(u"VOID", fake_tk::kindOnly(TK_PARAMVALUE_VOID));
  add(u"LOCKED", fake_tk::doubleValue(1)).getStatus = TK_GENERAL_ERROR;
  add(u"THIRD", fake_tk::doubleValue(1.0 / 3.0));
  add(u"NAN", fake_tk::doubleValue(std::nan("")));
  EXPECT_EQ(call("param.list"), R"({"model":"bracket","parameters":[)"
                                R"({"name":"LENGTH","type":"double","value":12.5},)"
                                R"({"name":"材料","type":"string","value":"钢 \"S235\""},)"
                                R"({"name":"COUNT","type":"integer","value":-7},)"
                                R"({"name":"FLAG","type":"boolean","value":true},)"
                                R"({"name":"OFF","type":"boolean","value":false},)"
                                R"({"name":"NOTE","type":"other","value":null},)"
                                R"({"name":"VOID","type":"other","value":null},)"
                                R"({"name":"LOCKED","type":"unknown","value":null},)"
                                R"({"name":"THIRD","type":"double","value":0.333333333333333},)"
                                R"({"name":"NAN","type":"double","value":null}]})");
  // Ten parameters give ten reads, LOCKED included, because its failing read is still attempted.
  EXPECT_EQ(calls().nestedValueReads, 10) << "each value is read inside the visit";
}

TEST_F(ParamTest, ListIsEmptyWhenTheVisitCannotRun) {
  EXPECT_EQ(call("param.list"), R"({"model":"bracket","parameters":[]})") << "no parameters: the visit ends with -4";

  add(u"A", fake_tk::integerValue(1));
  model().visitStatus = TK_COMM_ERROR;
  EXPECT_EQ(call("param.list"), R"({"model":"bracket","parameters":[]})") << "entries gathered so far are dropped";

  // The visit status is cleared first, so this empty list can only come from the failing model
  // item. Unlike param.get, param.list does not report that failure.
  model().visitStatus.reset();
  model().itemStatus = TK_GENERAL_ERROR;
  EXPECT_EQ(call("param.list"), R"({"model":"bracket","parameters":[]})");
}

TEST_F(ParamTest, VisitEntryWithoutParameterIsSkipped) {
  add(u"A", fake_tk::integerValue(1));
  model().visitNullEntry = true;
  EXPECT_EQ(call("param.list"), R"({"model":"bracket","parameters":[{"name":"A","type":"integer","value":1}]})");
  std::string list;
  // Called directly, the visit action must leave the list untouched for a null parameter and still
  // return TK_NO_ERROR.
  EXPECT_EQ(paramVisitAction(nullptr, TK_NO_ERROR, &list), TK_NO_ERROR);
  EXPECT_EQ(list, "");
}

TEST_F(ParamTest, GetEchoesTheNameAndReadsTheValue) {
  add(u"长度", fake_tk::doubleValue(1e20));
  EXPECT_EQ(call("param.get", {"长度", "ignored"}), R"({"model":"bracket","name":"长度","type":"double","value":1e+20})");
  // One param.get reads the value twice, and this count pins that. An additional argument after
  // the name changes nothing.
  EXPECT_EQ(calls().count("TkParameterScaledvalueGet"), 2);
}

TEST_F(ParamTest, GetAndSetFailures) {
  add(u"LOCKED", fake_tk::doubleValue(1)).getStatus = TK_GENERAL_ERROR;
  add(u"D", fake_tk::doubleValue(1)).setStatus = TK_BAD_INPUTS;
  // The messages also fix the order of the checks: name given, parameter found, value given, then
  // the write. D with no value therefore fails on the missing value and never meets its setStatus,
  // while D with "2" does and reports TK_BAD_INPUTS as -2.
  const std::pair<std::pair<std::string, V>, std::string> cases[] = {
      {{"param.get", {}}, "param.get 需要参数名"},
      {{"param.set", {}}, "param.set 需要参数名"},
      {{"param.get", {"MISSING"}}, "参数不存在：MISSING"},
      {{"param.set", {"MISSING"}}, "参数不存在：MISSING"},  // the lookup comes before the value check
      {{"param.get", {"LOCKED"}}, "读取参数失败：LOCKED"},
      {{"param.set", {"D"}}, "param.set 需要参数值"},
      {{"param.set", {"D", "2"}}, "写入参数失败（TkError=-2）"},
  };
  for (const auto& [request, want] : cases) EXPECT_EQ(failure(request.first, request.second), want);

  // D exists and is readable, so only the model item can make this request fail.
  model().itemStatus = TK_GENERAL_ERROR;
  EXPECT_EQ(failure("param.get", {"D"}), "无法获取模型项");
}

TEST_F(ParamTest, NameLongerThanTheHostHoldsIsNotCutToAnotherParameter) {
  // A name of 31 characters still fits. Were the 40-character name below cut to that length, it
  // would match this parameter, and param.set would change the wrong one.
  const std::string name31(31, 'P');
  add(utf8ToWide(name31), fake_tk::integerValue(5));
  EXPECT_EQ(call("param.get", {name31}), R"({"model":"bracket","name":")" + name31 + R"(","type":"integer","value":5})");

  const std::string name40(40, 'P');
  // The good call above may have left names here, so the record is emptied to make any later entry
  // belong to the long name.
  calls().initNames.clear();
  EXPECT_EQ(failure("param.get", {name40}), "参数不存在：" + name40);
  EXPECT_EQ(failure("param.set", {name40, "1"}), "参数不存在：" + name40);
  EXPECT_TRUE(calls().initNames.empty()) << "the host is not asked for a cut name";
  EXPECT_EQ(calls().count("TkParameterScaledvalueSet"), 0);
}

// Which kind "param.set" sends, by the parameter's current kind and the value text.
TEST_F(ParamTest, SetDecidesTheKindFromParameterAndText) {
  struct Case {
    TkParamvalue current;
    TkError readStatus;
    std::string text;
    paramvalue_type sent;
    double number;
  };
  const TkParamvalue num = fake_tk::doubleValue(1);
  const TkParamvalue str = fake_tk::stringValue(u"x");
  // A double is sent when the whole text is a finite decimal and the parameter is not a readable
  // string; otherwise the text goes as a string. So " -3e2" sends -300 to an integer parameter,
  // "12.5 " stays text because of its trailing space, and a string parameter that cannot be read
  // gets 12.5 as a number.
  const Case cases[] = {
      {num, TK_NO_ERROR, "12.5", TK_PARAMVALUE_DOUBLE, 12.5},
      {str, TK_NO_ERROR, "12.5", TK_PARAMVALUE_STRING, 0},
      {num, TK_GENERAL_ERROR, "12.5", TK_PARAMVALUE_DOUBLE, 12.5},  // unreadable: a number is sent as one
      {str, TK_GENERAL_ERROR, "12.5", TK_PARAMVALUE_DOUBLE, 12.5},
      {fake_tk::integerValue(1), TK_NO_ERROR, " -3e2", TK_PARAMVALUE_DOUBLE, -300},
      {num, TK_NO_ERROR, "+.5", TK_PARAMVALUE_DOUBLE, 0.5},
      {num, TK_NO_ERROR, "7.", TK_PARAMVALUE_DOUBLE, 7},
      {num, TK_NO_ERROR, "12.5 ", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "12mm", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "1e", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "nan", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "-inf", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "infinity", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "0x1A", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, "1e999", TK_PARAMVALUE_STRING, 0},  // overflows to infinity
      {num, TK_NO_ERROR, "12,5", TK_PARAMVALUE_STRING, 0},
      {num, TK_NO_ERROR, std::string("1\0" "2", 3), TK_PARAMVALUE_STRING, 0},
  };
  for (const Case& c : cases) {
    // Each row needs a fresh host: an earlier P or an earlier entry in setValues would spoil the
    // lookup and the count of one. The reset is followed by adding the model again and making it
    // current.
    fake_tk::reset();
    addModel(1, u"bracket");
    host().current = 1;
    Param& p = add(u"P", c.current);
    p.getStatus = c.readStatus;
    (void)call("param.set", {"P", c.text});
    // This has to be an ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(calls().setValues.size(), 1u) << c.text;
    const TkParamvalue& sent = calls().setValues[0];
    EXPECT_EQ(sent.kind, c.sent) << c.text;
    if (c.sent == TK_PARAMVALUE_DOUBLE) {
      EXPECT_EQ(sent.value.d_val, c.number) << c.text;
    } else {
      // The record's text ends at its first zero unit, so the wanted text is cut the same way
      // through c_str: the row with an embedded zero expects "1".
      EXPECT_EQ(wideToUtf8(sent.value.line, kParamLineUnits), std::string(c.text.c_str())) << c.text;
    }
  }
}

TEST_F(ParamTest, SetReadsTheValueBack) {
  add(u"W", fake_tk::doubleValue(1));
  add(u"T", fake_tk::stringValue(u"old"));
  EXPECT_EQ(call("param.set", {"W", "0.1"}), R"({"model":"bracket","name":"W","type":"double","value":0.1})");
  EXPECT_EQ(call("param.set", {"T", "新"}), R"({"model":"bracket","name":"T","type":"string","value":"新"})");
}

TEST_F(ParamTest, TextValueLongerThanTheRecordHoldsIsRefusedBeforeTheHost) {
  add(u"T", fake_tk::stringValue(u"old"));
  const std::string fits(83, 'a');
  EXPECT_EQ(call("param.set", {"T", fits}), R"({"model":"bracket","name":"T","type":"string","value":")" + fits + "\"}");
  // Only the refused write should count below, so the record of the accepted one is dropped.
  calls().setValues.clear();
  // 83 units of a two-unit character plus one more unit: 84 units.
  std::string tooLong;
  // The limit counts UTF-16 units, not characters or bytes. 41 characters of two units make 82 and
  // "ab" brings it to 84, one above the 83 that fit, although the text has only 43 characters.
  for (int i = 0; i < 41; ++i) tooLong += "\U0001F600";
  tooLong += "ab";
  EXPECT_EQ(failure("param.set", {"T", tooLong}), "写入参数失败（TkError=-2）");
  EXPECT_TRUE(calls().setValues.empty());
  EXPECT_EQ(calls().overlongTexts, 0) << "the text never reaches the record";
}

TEST_F(ParamTest, FailingValueRecordStopsTheWrite) {
  add(u"W", fake_tk::doubleValue(1));
  host().paramvalueSetStatus = TK_BAD_INPUTS;
  EXPECT_EQ(failure("param.set", {"W", "2"}), "写入参数失败（TkError=-2）");
  // The message equals that of a refused write, so the empty record is what proves the write was
  // not tried.
  EXPECT_TRUE(calls().setValues.empty());
}

TEST(ParseFiniteDecimal, AcceptsOnlyWholeFiniteDecimals) {
  // The start value differs from every result expected below, so a parser that returns true
  // without storing a number is noticed.
  double d = -1;
  EXPECT_TRUE(parseFiniteDecimal("\t 1.5e-3", d));
  EXPECT_EQ(d, 1.5e-3);
  EXPECT_TRUE(parseFiniteDecimal("123456789012345", d));
  EXPECT_EQ(d, 123456789012345.0);
  // Leading blanks are accepted above, but blanks alone are not a number. What d holds after a
  // failure is not checked.
  for (const char* bad : {"", " ", ".", "-", "e5", "1.2.3", "0x10", "0X1p3", "NaN", "INF", "1e+", "1_000"}) {
    EXPECT_FALSE(parseFiniteDecimal(bad, d)) << bad;
  }
}

}  // namespace
