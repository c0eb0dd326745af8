// The request stubs against a fake client core that records each call and answers with a
// scripted reply. One table drives the checks every stub shares; the stubs with extra
// behaviour (parameter init, visit, regenerate, model list) have their own tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kit.h"
#include "tests/support/fake_core/fake_core.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/revcall_handlers.h"

namespace {

// Builds a model handle from a plain number. The tests only compare handles and never dereference
// one, so any distinct value will do.
model_handle H(uintptr_t v) { return reinterpret_cast<model_handle>(v); }

// Turns the raw argument bytes kept for a call back into the record type T. T must be the record
// of the procedure that was called, and tests that use this first give the fake core its size
// through set_args_size. The copy is shallow: a pointer inside T still names the caller's object,
// which is what lets tests check that a stub passed a pointer through unchanged.
template <class T>
T args_of(const fake_core::RecordedCall& call) {
  T t;
  EXPECT_EQ(call.args.size(), sizeof(T));
  std::memcpy(&t, call.args.data(), sizeof(T));
  return t;
}

// Every output a stub can write; filled with a sentinel before each run.
struct Outputs {
  // Each case writes only the members its stub returns, and two stubs share the model member. The
  // struct has to stay trivially copyable, because it is filled and checked as raw bytes.
  connect_id id;
  wide_model_name mdlname;
  wide_path path;
  model_handle model;
  TkParamvalue value;
  model_type_code type;
  model_handle* list;
  int32_t count;
  model_item item;
  int32_t window;
  parameter_ref param;
};

// Non-zero, so a stub that merely clears an output is noticed as well as one that copies something
// into it.
constexpr unsigned char kSentinel = 0xAB;

// Fills padding as well as members, which is what allows untouched() to compare every byte without
// knowing the layout.
void fill_sentinel(Outputs& o) { std::memset(&o, kSentinel, sizeof o); }
// Meaningful only for an object that went through fill_sentinel first. A single changed byte in
// any member gives false, so a write to the wrong output is caught too.
bool untouched(const Outputs& o) {
  const auto* b = reinterpret_cast<const unsigned char*>(&o);
  for (size_t i = 0; i < sizeof o; ++i)
    if (b[i] != kSentinel) return false;
  return true;
}

constexpr TkError kHostStatus = TK_E_NOT_FOUND;  // non-zero: outputs are copied regardless

// How a stub treats a null output pointer. kBadInputs means TK_BAD_INPUTS with no call made;
// kCopySkipped means the call is made, the host's status comes back and only the copy is left out;
// kNone leaves the case out of the null test.
enum class NullOut { kNone, kBadInputs, kCopySkipped };

// One row of the shared table. Either check may be empty and is then skipped, but call_with_null
// must be set unless null_out is kNone, since invoking an empty std::function throws.
struct StubCase {
  const char* name;
  int32_t procedure;
  size_t args_size;       // 0: the stub sends no argument record
  // Independent of args_size: TkWindowCurrentGet and TkMdlCurrentGet send size 0 with a non-null
  // pointer, while TkHostConnectIdGet sends a null one.
  bool args_null;         // the call record's argument pointer is null
  std::function<TkError(Outputs&)> call;
  // A plain function pointer, so the lambdas in the table cannot capture. They can still use the
  // static locals of stub_cases(), which need no capture.
  fake_core::ScriptedReply (*reply)();  // scripted host reply carrying kHostStatus
  std::function<void(const Outputs&)> check_outputs;
  std::function<void(const fake_core::RecordedCall&)> check_args;
  NullOut null_out;
  std::function<TkError()> call_with_null;  // one null output pointer
};

// Starts from a zeroed record so that the name units after the text have a known value when whole
// records are compared with memcmp.
parameter_ref sample_param() {
  parameter_ref p{};
  p.type = 7;
  std::u16string n = u"DEPTH";
  // The +1 takes the terminator along: five letters make 6 units, 12 bytes.
  std::memcpy(p.name, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  p.owner.kind = 1;
  p.owner.who.item = {2, 44, H(0x1234)};
  return p;
}

model_item sample_item() { return model_item{2, 9, H(0x77)}; }

std::vector<StubCase> stub_cases() {
  static const parameter_ref param = sample_param();
  static const model_item owner = sample_item();
  static const char16_t path16[] = u"C:\\work\\a.prt";
  // Rows are positional and follow the member order of StubCase: name, procedure, argument size,
  // null-argument flag, call, reply, output check, argument check, null handling, call with a
  // null. A nullptr in the seventh or eighth place means there is nothing to check there.
  return {
      {"TkHostConnectIdGet", 5798, 0, true, [](Outputs& o) { return TkHostConnectIdGet(o.id); },
       [] {
         TkHostConnectIdGet_result r{};
         r.status = kHostStatus;
         std::strcpy(r.id, "sess-42");
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         // The text takes 8 bytes with its terminator, so a stub that copied only the string would
         // leave byte 200 at the 0xAB sentinel instead of the reply's zero.
         EXPECT_STREQ(o.id, "sess-42");
         EXPECT_EQ(o.id[200], 0);  // all 256 bytes copied
       },
       nullptr, NullOut::kCopySkipped, [] { return TkHostConnectIdGet(nullptr); }},
      {"TkMdlMdlnameGet", 7140, sizeof(TkMdlMdlnameGet_args), false,
       [](Outputs& o) { return TkMdlMdlnameGet(H(5), o.mdlname); },
       [] {
         TkMdlMdlnameGet_result r{};
         r.status = kHostStatus;
         std::memcpy(r.name, u"BRACKET", sizeof(u"BRACKET"));
         r.name[179] = u'z';  // copied whole, whatever the decoder stored
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         EXPECT_EQ(std::u16string(o.mdlname), u"BRACKET");
         // Unit 100 lies past the terminator and was zero in the reply; it would still read 0xABAB
         // after a copy that stopped at the end of the text.
         EXPECT_EQ(o.mdlname[100], u'\0');
         EXPECT_EQ(o.mdlname[179], u'z');
       },
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlMdlnameGet_args>(c).model, H(5)); },
       NullOut::kBadInputs, [] { return TkMdlMdlnameGet(H(5), nullptr); }},
      {"TkMdlDirectoryPathGet", 7166, sizeof(TkMdlDirectoryPathGet_args), false,
       [](Outputs& o) { return TkMdlDirectoryPathGet(H(6), o.path); },
       [] {
         TkMdlDirectoryPathGet_result r{};
         r.status = kHostStatus;
         std::memcpy(r.path, u"C:\\models\\", sizeof(u"C:\\models\\"));
         // A marker in the last unit, far behind the terminator, shows that the whole buffer is
         // copied rather than just the string.
         r.path[259] = u'y';
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         EXPECT_EQ(std::u16string(o.path), u"C:\\models\\");
         EXPECT_EQ(o.path[259], u'y');
       },
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlDirectoryPathGet_args>(c).model, H(6)); },
       NullOut::kBadInputs, [] { return TkMdlDirectoryPathGet(H(6), nullptr); }},
      {"TkMdlFiletypeLoad", 7194, sizeof(TkMdlFiletypeLoad_args), false,
       [](Outputs& o) { return TkMdlFiletypeLoad(path16, 3, 1, &o.model); },
       [] {
         TkMdlFiletypeLoad_result r{};
         r.status = kHostStatus;
         r.model = H(0xBEEF);
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) { EXPECT_EQ(o.model, H(0xBEEF)); },
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkMdlFiletypeLoad_args>(c);
         EXPECT_EQ(a.path, path16);  // the caller's text, not a copy
         EXPECT_EQ(a.type, 3);
         EXPECT_EQ(a.flag, 1);
       },
       NullOut::kCopySkipped, [] { return TkMdlFiletypeLoad(path16, 3, 1, nullptr); }},
      {"TkIntf3DFileWriteWithDefaultProfile", 7635, sizeof(TkIntf3DFileWriteWithDefaultProfile_args), false,
       [](Outputs&) { return TkIntf3DFileWriteWithDefaultProfile(H(8), 4, path16); },
       [] {
         TkIntf3DFileWriteWithDefaultProfile_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr,
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkIntf3DFileWriteWithDefaultProfile_args>(c);
         EXPECT_EQ(a.model, H(8));
         EXPECT_EQ(a.type, 4);
         EXPECT_EQ(a.path, path16);
       },
       NullOut::kNone, nullptr},
      {"TkParameterScaledvalueGet", 3657, sizeof(TkParameterScaledvalueGet_args), false,
       [](Outputs& o) { return TkParameterScaledvalueGet(&param, &o.value); },
       [] {
         TkParameterScaledvalueGet_result r{};
         r.status = kHostStatus;
         r.value.kind = TK_PARAMVALUE_DOUBLE;
         r.value.value.d_val = 2.5;
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         EXPECT_EQ(o.value.kind, TK_PARAMVALUE_DOUBLE);
         EXPECT_EQ(o.value.value.d_val, 2.5);
         EXPECT_EQ(o.value.value.line[60], u'\0');  // the whole record, not just the double
       },
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkParameterScaledvalueGet_args>(c);
         // The argument record holds the parameter by value, so its bytes are compared, not its
         // address.
         EXPECT_EQ(std::memcmp(&a.param, &param, sizeof param), 0);
       },
       NullOut::kBadInputs, [] { return TkParameterScaledvalueGet(&param, nullptr); }},
      {"TkParameterScaledvalueSet", 3658, sizeof(TkParameterScaledvalueSet_args), false,
       [](Outputs&) {
         // This value is gone by the time the arguments are checked. That works because the record
         // carries a copy of it; a stored pointer would dangle.
         TkParamvalue v{};
         v.kind = TK_PARAMVALUE_INTEGER;
         v.value.i_val = 12;
         return TkParameterScaledvalueSet(&param, &v, nullptr);
       },
       [] {
         TkParameterScaledvalueSet_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr,
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkParameterScaledvalueSet_args>(c);
         EXPECT_EQ(std::memcmp(&a.param, &param, sizeof param), 0);
         EXPECT_EQ(a.value.kind, TK_PARAMVALUE_INTEGER);
         EXPECT_EQ(a.value.value.i_val, 12);
         // A null unit is a valid input and travels as null, unlike a null value, which the same
         // stub refuses.
         EXPECT_EQ(a.unit, nullptr);
       },
       NullOut::kBadInputs, [] { return TkParameterScaledvalueSet(&param, nullptr, nullptr); }},
      {"TkMdlTypeGet", 1046, sizeof(TkMdlTypeGet_args), false,
       [](Outputs& o) { return TkMdlTypeGet(H(9), &o.type); },
       [] {
         TkMdlTypeGet_result r{};
         r.status = kHostStatus;
         r.type = TK_MDL_ASSEMBLY;
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) { EXPECT_EQ(o.type, TK_MDL_ASSEMBLY); },
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlTypeGet_args>(c).model, H(9)); },
       NullOut::kBadInputs, [] { return TkMdlTypeGet(H(9), nullptr); }},
      {"TkSessionMdlList", 1137, sizeof(TkSessionMdlList_args), false,
       [](Outputs& o) { return TkSessionMdlList(TK_MDL_PART, &o.list, &o.count); },
       [] {
         TkSessionMdlList_result r{};
         r.status = kHostStatus;
         r.list = nullptr;  // no array: the count the caller sees is 0
         // A count that contradicts the missing array, so the 0 expected below cannot come from
         // copying the reply's count.
         r.count = 3;
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         EXPECT_EQ(o.list, nullptr);
         EXPECT_EQ(o.count, 0);
       },
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkSessionMdlList_args>(c).type, TK_MDL_PART); },
       NullOut::kBadInputs,
       [] {
         // The list pointer is valid here, so the refusal can only be due to the null count.
         model_handle* list = nullptr;
         return TkSessionMdlList(TK_MDL_PART, &list, nullptr);
       }},
      {"TkMdlToModelitem", 1241, sizeof(TkMdlToModelitem_args), false,
       [](Outputs& o) { return TkMdlToModelitem(H(10), &o.item); },
       [] {
         TkMdlToModelitem_result r{};
         r.item = {TK_MDL_PART, 77, H(10)};  // first word 2 differs from the status
         r.status = kHostStatus;
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) {
         EXPECT_EQ(o.item.type, TK_MDL_PART);
         EXPECT_EQ(o.item.id, 77);
         EXPECT_EQ(o.item.owner, H(10));
       },
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlToModelitem_args>(c).model, H(10)); },
       NullOut::kBadInputs, [] { return TkMdlToModelitem(H(10), nullptr); }},
      {"TkWindowCurrentGet", 1180, 0, false, [](Outputs& o) { return TkWindowCurrentGet(&o.window); },
       [] {
         TkWindowCurrentGet_result r{kHostStatus, 31};
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) { EXPECT_EQ(o.window, 31); }, nullptr, NullOut::kBadInputs,
       [] { return TkWindowCurrentGet(nullptr); }},
      {"TkWindowCurrentSet", 1181, sizeof(TkWindowCurrentSet_args), false,
       [](Outputs&) { return TkWindowCurrentSet(12); },
       [] {
         TkWindowCurrentSet_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr,
       [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkWindowCurrentSet_args>(c).window_id, 12); },
       NullOut::kNone, nullptr},
      {"TkMdlSave", 593, sizeof(TkMdlSave_args), false, [](Outputs&) { return TkMdlSave(H(11)); },
       [] {
         TkMdlSave_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr, [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlSave_args>(c).model, H(11)); },
       NullOut::kNone, nullptr},
      {"TkParameterInit", 600, sizeof(TkParameterInit_args), false,
       [](Outputs& o) { return TkParameterInit(&owner, u"DEPTH", &o.param); },
       [] {
         TkParameterInit_result r{};
         r.status = kHostStatus;
         r.param = param;
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) { EXPECT_EQ(std::memcmp(&o.param, &param, sizeof param), 0); },
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkParameterInit_args>(c);
         EXPECT_EQ(a.owner, &owner);  // the caller's pointer, unchanged
         EXPECT_EQ(std::u16string(a.name), u"DEPTH");
       },
       NullOut::kBadInputs, [] { return TkParameterInit(&owner, u"DEPTH", nullptr); }},
      {"TkParameterVisit", 690, sizeof(TkParameterVisit_args), false,
       [](Outputs&) { return TkParameterVisit(&owner, nullptr, nullptr, nullptr); },
       [] {
         TkParameterVisit_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr,
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkParameterVisit_args>(c);
         EXPECT_EQ(a.owner, &owner);
         // Both callbacks were null, so no slot is registered for either and both fields carry the
         // no-callback value.
         EXPECT_EQ(a.filter_slot, kNoCallbackSlot);
         EXPECT_EQ(a.action_slot, kNoCallbackSlot);
       },
       NullOut::kNone, nullptr},
      {"TkSolidRegenerate", 613, sizeof(TkSolidRegenerate_args), false,
       [](Outputs&) { return TkSolidRegenerate(H(12), 3); },
       [] {
         TkSolidRegenerate_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr,
       [](const fake_core::RecordedCall& c) {
         auto a = args_of<TkSolidRegenerate_args>(c);
         EXPECT_EQ(a.model, H(12));
         EXPECT_EQ(a.flags, 3);
       },
       NullOut::kNone, nullptr},
      {"TkMdlDisplay", 1331, sizeof(TkMdlDisplay_args), false, [](Outputs&) { return TkMdlDisplay(H(13)); },
       [] {
         TkMdlDisplay_result r{kHostStatus};
         return fake_core::reply_with(r);
       },
       nullptr, [](const fake_core::RecordedCall& c) { EXPECT_EQ(args_of<TkMdlDisplay_args>(c).model, H(13)); },
       NullOut::kNone, nullptr},
      {"TkMdlCurrentGet", 598, 0, false, [](Outputs& o) { return TkMdlCurrentGet(&o.model); },
       [] {
         TkMdlCurrentGet_result r{};
         r.status = kHostStatus;
         r.model = H(0xCAFE);
         return fake_core::reply_with(r);
       },
       [](const Outputs& o) { EXPECT_EQ(o.model, H(0xCAFE)); }, nullptr, NullOut::kBadInputs,
       [] { return TkMdlCurrentGet(nullptr); }},
  };
}

class RequestStubs : public ::testing::Test {
 protected:
  // Recorded calls add up until a reset. Tests that loop over cases therefore reset again on each
  // pass before they count calls or look at call 0.
  void SetUp() override { fake_core::reset(); }
};

// Runs each row over both client routes, 36 exchanges in all, and checks both what was sent and
// what came back. The host status is non-zero throughout, so a stub that copied outputs only on
// success would fail here.
TEST_F(RequestStubs, EveryStubSendsItsProcedureAndCopiesOutputsWhateverTheStatus) {
  auto cases = stub_cases();
  // Guards against a row being lost from the table; adding a stub means raising this number.
  ASSERT_EQ(cases.size(), 18u);
  for (int32_t prod_mode : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prod_mode ? " via prod_client" : " via call_client"));
      fake_core::reset();
      fake_core::set_prod_mode(prod_mode);
      // Tells the fake core how many argument bytes to keep for this procedure, so it has to be
      // set before the stub runs.
      fake_core::set_args_size(c.procedure, c.args_size);
      fake_core::script(c.reply());
      Outputs out;
      fill_sentinel(out);

      EXPECT_EQ(c.call(out), kHostStatus);

      // An ASSERT, because the next line indexes the first call and an empty list must stop the
      // test here.
      ASSERT_EQ(fake_core::calls().size(), 1u);
      const auto& call = fake_core::calls()[0];
      EXPECT_EQ(call.type_index, 0);
      EXPECT_EQ(call.procedure, c.procedure);
      EXPECT_EQ(call.procedure_word, static_cast<uint32_t>(c.procedure));  // the core adds the type index
      // The reply record names the procedure it must answer, so that a reply for another
      // procedure is refused before its result is decoded into this stub's buffer.
      EXPECT_EQ(call.reply_procedure, static_cast<uint32_t>(c.procedure));
      EXPECT_EQ(call.via_prod_client, prod_mode != 0);
      EXPECT_EQ(call.allocate_reply, 0);
      EXPECT_EQ(call.args_null, c.args_null);
      // The stub must clear its result record before the exchange. The model-list stub, for one,
      // releases that record after a failed exchange, and a list that was never decoded must then
      // read as null.
      EXPECT_TRUE(call.result_zero_filled);
      // An empty std::function tests false, so rows without a check pass through.
      if (c.check_args) c.check_args(call);
      if (c.check_outputs) c.check_outputs(out);
    }
  }
}

// Without a successful exchange there is no host status to report, so each stub answers
// TK_COMM_ERROR itself. Exactly one recorded call also shows that the stub does not retry.
TEST_F(RequestStubs, FailedExchangeGivesCommErrorAndLeavesOutputsUntouched) {
  for (const auto& c : stub_cases()) {
    SCOPED_TRACE(c.name);
    fake_core::reset();
    fake_core::script(fake_core::failure());
    Outputs out;
    fill_sentinel(out);
    EXPECT_EQ(c.call(out), TK_COMM_ERROR);
    EXPECT_EQ(fake_core::calls().size(), 1u);
    EXPECT_TRUE(untouched(out));
  }
}

TEST_F(RequestStubs, NullOutputsAreRefusedBeforeTheCallOrSkippedAfterIt) {
  for (const auto& c : stub_cases()) {
    // These rows have no call_with_null to run.
    if (c.null_out == NullOut::kNone) continue;
    SCOPED_TRACE(c.name);
    fake_core::reset();
    fake_core::script(c.reply());
    if (c.null_out == NullOut::kBadInputs) {
      EXPECT_EQ(c.call_with_null(), TK_BAD_INPUTS);
      // The return value alone would not show when the check happened; an empty call list proves
      // that the pointer was refused before anything was sent.
      EXPECT_TRUE(fake_core::calls().empty());
    } else {
      // Leaving out the copy does not hide the host's answer: its status is still returned.
      EXPECT_EQ(c.call_with_null(), kHostStatus);
      EXPECT_EQ(fake_core::calls().size(), 1u);
    }
  }
}

// The table nulls one pointer per stub; this adds the remaining ones. Each call has a single null,
// so one argument's check cannot cover for another's. The call list is looked at once at the end,
// as none of the four may reach the core.
TEST_F(RequestStubs, EveryNullPointerOfTheParameterValueCallsIsRefused) {
  TkParamvalue value{};
  model_handle* list = nullptr;
  int32_t count = 0;
  EXPECT_EQ(TkParameterScaledvalueGet(nullptr, &value), TK_BAD_INPUTS);
  EXPECT_EQ(TkParameterScaledvalueSet(nullptr, &value, nullptr), TK_BAD_INPUTS);
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, nullptr, &count), TK_BAD_INPUTS);
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, nullptr), TK_BAD_INPUTS);
  EXPECT_TRUE(fake_core::calls().empty());
}

TEST_F(RequestStubs, ScaledvalueSetSendsTheUnitPointerUnchanged) {
  const parameter_ref param = sample_param();
  TkParamvalue value{};
  value.kind = TK_PARAMVALUE_VOID;
  unit_item unit{H(3), u"mm"};
  fake_core::set_args_size(3658, sizeof(TkParameterScaledvalueSet_args));
  fake_core::script(fake_core::reply_with(TkParameterScaledvalueSet_result{0}));
  EXPECT_EQ(TkParameterScaledvalueSet(&param, &value, &unit), 0);
  // Compares addresses: the record refers to the caller's unit, which must therefore stay alive
  // for the whole call. at(0) throws if nothing was recorded, where [0] would be undefined.
  EXPECT_EQ(args_of<TkParameterScaledvalueSet_args>(fake_core::calls().at(0)).unit, &unit);
}

// Of 40 units the first 31 are kept, the terminator goes to index 31 and the other nine are
// dropped. Building a string from a.name stops at the first zero, so the comparison also fails if
// the cut comes too early.
TEST_F(RequestStubs, ParameterInitCutsLongNamesAt31UnitsAndTerminates) {
  const std::u16string forty(40, u'N');
  const model_item owner = sample_item();
  parameter_ref out{};
  fake_core::set_args_size(600, sizeof(TkParameterInit_args));
  fake_core::script(fake_core::reply_with(TkParameterInit_result{}));
  EXPECT_EQ(TkParameterInit(&owner, forty.c_str(), &out), 0);
  auto a = args_of<TkParameterInit_args>(fake_core::calls().at(0));
  EXPECT_EQ(std::u16string(a.name), std::u16string(31, u'N'));
  EXPECT_EQ(a.name[31], u'\0');
}

// Only the output pointer is required; a null owner is passed on to the host as null.
TEST_F(RequestStubs, ParameterInitAcceptsANullOwner) {
  parameter_ref out{};
  fake_core::set_args_size(600, sizeof(TkParameterInit_args));
  fake_core::script(fake_core::reply_with(TkParameterInit_result{}));
  EXPECT_EQ(TkParameterInit(nullptr, u"X", &out), 0);
  EXPECT_EQ(args_of<TkParameterInit_args>(fake_core::calls().at(0)).owner, nullptr);
}

// The mark has to be set before the exchange and cleared after it on both paths. If a failure
// returned early without clearing it, the state would stay at {1, 1} after the call was over.
TEST_F(RequestStubs, RegenerateMarksTheLongCallAroundTheExchangeEvenWhenItFails) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing exchange" : "successful exchange");
    fake_core::reset();
    fake_core::script(fail ? fake_core::failure() : fake_core::reply_with(TkSolidRegenerate_result{0}));
    EXPECT_EQ(TkSolidRegenerate(H(1), 0), fail ? TK_COMM_ERROR : 0);
    ASSERT_EQ(fake_core::calls().size(), 1u);
    // The state as it was while the exchange was running, which shows that the mark was already in
    // place by then.
    EXPECT_EQ(fake_core::calls()[0].long_call_state, std::make_pair(1, 1));
    // The complete history: one set and one clear, in that order and with nothing between them.
    std::vector<std::pair<int32_t, int32_t>> expected{{1, 1}, {0, 0}};
    EXPECT_EQ(fake_core::long_call_states(), expected);
  }
}

// The count handed to the caller is the smaller of the reply's count and the array's own size, and
// never below 0. With 2 elements a reply count of 5 gives 2 and one of -3 gives 0; with 3 elements
// a count of 1 stays 1. A caller looping up to the count thus stays inside the array.
TEST_F(RequestStubs, ModelListHandsOverTheArrayAndNeverMoreEntriesThanItHolds) {
  struct Case {
    const char* what;
    int32_t elements;  // -1: no array
    int32_t reply_count;
    int32_t expected_count;
  };
  const Case cases[] = {
      {"counts agree", 2, 2, 2},
      {"reply count above the array", 2, 5, 2},
      {"reply count below the array", 3, 1, 1},
      {"no array", -1, 4, 0},
      {"negative count", 2, -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_core::reset();
    // The reply holds just a pointer and a count, so the true element count has to come from the
    // array itself. It must therefore be made by xar_alloc, which also makes it fit for
    // tk_array_free below.
    void* array = c.elements < 0 ? nullptr : xar_alloc(c.elements, sizeof(model_handle), 1);
    TkSessionMdlList_result r{};
    r.status = 0;
    r.list = static_cast<model_handle*>(array);
    r.count = c.reply_count;
    fake_core::script(fake_core::reply_with(r));
    model_handle* list = nullptr;
    // Differs from each expected count, so a count that was never written is noticed.
    int32_t count = -7;
    EXPECT_EQ(TkSessionMdlList(TK_MDL_ASSEMBLY, &list, &count), 0);
    // The same pointer, not a copy: ownership passes to the caller, who has to free the array.
    EXPECT_EQ(list, array);
    EXPECT_EQ(count, c.expected_count);
    // Also runs for the case without an array, where freeing a null list must succeed with 0.
    EXPECT_EQ(tk_array_free(&list), 0);
    EXPECT_EQ(list, nullptr);
  }
}

// ---- parameter visit: callbacks registered for the call and released after it -------------

struct VisitLog {
  // The two vectors grow together: entry i of both comes from the same action call.
  std::vector<std::u16string> names;
  std::vector<TkError> statuses;
};

// The action given to the visit; data must be the VisitLog passed as the visit's last argument. A
// null parameter is logged as a marker text instead of being dereferenced. The answer 5 is an
// arbitrary non-zero value that the test looks for again at the host's end of the reversed call.
TkError record_action(parameter_ref* p, TkError status, void* data) {
  auto* log = static_cast<VisitLog*>(data);
  log->names.push_back(p != nullptr ? std::u16string(p->name) : u"<null>");
  log->statuses.push_back(status);
  return 5;
}

// Never run by the scripted host, which calls back only the action. It is here so that the visit
// has a filter to register a slot for.
TkError accept_all(parameter_ref*, void*) { return 0; }

// What the host does during a visit: call the action back once through reversed call 98.
fake_core::ScriptedReply visit_reply_calling_action(bool fail, TkError* action_answer) {
  // The hook below is attached to the failing reply as well, so the action has already run when
  // the exchange fails.
  fake_core::ScriptedReply reply = fail ? fake_core::failure() : fake_core::reply_with(TkParameterVisit_result{0});
  // Runs while the stub is still inside its exchange, the only time its slots are registered. The
  // answer goes out through a captured pointer, so the caller's variable must outlive the visit.
  reply.during = [action_answer](rpc_call_record* call) {
    const auto* visit = static_cast<const TkParameterVisit_args*>(call->args);
    call_TkParameterAction_func_args args{};
    args.param_room = sample_param();
    // The record points into itself, so it must not be copied or moved after this line.
    args.param = &args.param_room;
    // An unusual status, so the log shows that it travelled through the handler to the action.
    args.status = -3;
    rpc_call_record rev{};
    rev.procedure = 98;
    // The visit record keeps slots in a wider field; the reversed call takes the low 32 bits,
    // which hold the whole id.
    rev.callback_slot = static_cast<uint32_t>(visit->action_slot);
    rev.args = &args;
    // Calls the real handler directly. It finds the function through the slot, runs it and returns
    // the answer in a reply record whose result carries the action's status.
    rpc_reply_record* answer = call_TkParameterAction_func(&rev);
    *action_answer = static_cast<call_TkParameter_func_result*>(answer->result)->status;
  };
  return reply;
}

// The action can only run if its slot is registered before the exchange, and the zero reference
// counts afterwards show the release. Together they fix the order: register, exchange, release.
// The failing pass checks that a lost exchange does not leave slots behind.
TEST_F(RequestStubs, VisitRunsTheActionDuringTheCallAndReleasesBothSlotsAfterIt) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing exchange" : "successful exchange");
    fake_core::reset();
    fake_core::set_args_size(690, sizeof(TkParameterVisit_args));
    VisitLog log;
    // Starts at 0, so the 5 expected below can only come from the action's return value.
    TkError action_answer = 0;
    fake_core::script(visit_reply_calling_action(fail, &action_answer));
    const model_item owner = sample_item();

    EXPECT_EQ(TkParameterVisit(&owner, accept_all, record_action, &log), fail ? TK_COMM_ERROR : 0);

    EXPECT_EQ(log.names, std::vector<std::u16string>{u"DEPTH"});
    EXPECT_EQ(log.statuses, std::vector<TkError>{-3});
    EXPECT_EQ(action_answer, 5);
    auto a = args_of<TkParameterVisit_args>(fake_core::calls().at(0));
    // ASSERTs, because the ids are used for slot lookups below and the no-callback value names no
    // slot.
    ASSERT_NE(a.filter_slot, kNoCallbackSlot);
    ASSERT_NE(a.action_slot, kNoCallbackSlot);
    EXPECT_LE(a.filter_slot, 0xFFFFFFFFull);  // zero-extended 32-bit ids
    // Each callback gets a slot of its own, so the host can tell filter and action apart.
    EXPECT_NE(a.filter_slot, a.action_slot);
    EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(a.filter_slot)), 0);
    EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(a.action_slot)), 0);
    // A late reversed call naming the released slot finds no function.
    EXPECT_EQ(callback_slot_function(static_cast<int32_t>(a.action_slot)), nullptr);
  }
}

TEST_F(RequestStubs, VisitWithANullFilterSendsSlotMinusOneForIt) {
  fake_core::set_args_size(690, sizeof(TkParameterVisit_args));
  fake_core::script(fake_core::reply_with(TkParameterVisit_result{0}));
  VisitLog log;
  // The owner is null here too, and the visit goes ahead all the same.
  EXPECT_EQ(TkParameterVisit(nullptr, nullptr, record_action, &log), 0);
  auto a = args_of<TkParameterVisit_args>(fake_core::calls().at(0));
  // Minus one as a 32-bit id, zero-extended: the upper half stays 0. Sign extension would give
  // sixteen F digits and fail here.
  EXPECT_EQ(a.filter_slot, 0x00000000FFFFFFFFull);
  EXPECT_NE(a.action_slot, kNoCallbackSlot);
  // The action's slot is released even though the host never called it during this visit.
  EXPECT_EQ(callback_slot_ref_count(static_cast<int32_t>(a.action_slot)), 0);
}

}  // namespace
