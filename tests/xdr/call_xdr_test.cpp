// Whole call records: heads, dispatch by procedure number and the procedures' records,
// against byte fixtures written from the wire layout.
#include "toolkit/xdr/call_xdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kit.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/word_size.h"
#include "xdr_test_support.h"

namespace {

// A zero count word with no bytes behind it. The tests expect this encoding both for an empty host
// string and for a null host pointer, so the two cannot be told apart on the wire.
const Bytes kEmptyHost = be32(0);
// The three header words that sit between the rpc number and the procedure word in a call head.
const Bytes kZeroHeaders = cat({be32(0), be32(0), be32(0)});
// Handles travel as eight raw bytes with the low byte first, unlike the big-endian count and
// status words. This one reads back as pointer value 1.
const Bytes kHandleOne = {1, 0, 0, 0, 0, 0, 0, 0};
const Bytes kHandleTwo = {2, 0, 0, 0, 0, 0, 0, 0};
// parameter_ref: type 3, name "AB", owner kind 0 with handle 1.
const Bytes kParamAB = cat({be32(3), Bytes{0, 0, 0, 3, 0x41, 0, 0x42, 0, 0, 0, 0, 0}, be32(0), kHandleOne});

// Handle fixtures here are eight bytes wide, so each test runs in 64-bit word-size mode. The mode
// is set through a global setter, which is why TearDown puts it back to 0 before other tests run.
// The binding is a member and so outlives both the test body and TearDown.
class CallXdr : public ::testing::Test {
 protected:
  void SetUp() override { set_wordsize_mode(kWordsizeMode64); }
  void TearDown() override { set_wordsize_mode(0); }
  ScopedBinding binding_;
};

// The state of *reply picks the behaviour: a null pointer makes the routine allocate the record
// and its result, while a pointer to an existing record is filled in place, including the result
// buffer it names.
bool decode_reply(const Bytes& wire, rpc_reply_record** reply) {
  return decode_all(wire, [&](XDR* x) { return xdr_server_to_client_out16(x, reply); });
}
// Runs the same routine in free mode, which also sets *reply to null. Several tests depend on that
// when they decode again into the same variable. It is called after refused decodes too, because a
// partly built record may remain.
void free_reply(rpc_reply_record** reply) {
  free_with([&](XDR* x) { return xdr_server_to_client_out16(x, reply); });
}
// The routine wants a pointer to the record pointer, so the address of the local parameter is
// passed. The caller's own pointer is therefore not changed. The result is empty when encoding
// fails.
std::optional<Bytes> encode_reply(rpc_reply_record* reply) {
  return encode_with([&](XDR* x) { return xdr_server_to_client_out16(x, &reply); });
}
// Same convention as decode_reply, for calls that run from server to client: start with a null
// *call to have the record allocated.
bool decode_revcall(const Bytes& wire, rpc_call_record** call) {
  return decode_all(wire, [&](XDR* x) { return xdr_client_to_server_in16(x, call); });
}
void free_revcall(rpc_call_record** call) {
  free_with([&](XDR* x) { return xdr_client_to_server_in16(x, call); });
}

// ---- requests -------------------------------------------------------------------------

TEST_F(CallXdr, RequestWithoutArgumentsEndsAfterTheProcedureWord) {
  // The head is 24 bytes: host count, rpc number, three headers and the procedure word. Procedure
  // 598 takes no arguments, so a null args pointer is valid here and nothing follows. The record's
  // seventh member has no word in a request, whereas reversed calls do carry a slot there.
  const Bytes wire = cat({kEmptyHost, be32(0x20000010), kZeroHeaders, be32(598)});
  char host[] = "";
  rpc_call_record call{host, 0x20000010, 0, 0, 0, 598, 0, nullptr};
  rpc_call_record* record = &call;
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }), wire);

  // Starting from null makes the routine allocate. Encoding the decoded record again checks the
  // fields that are not compared one by one.
  rpc_call_record* decoded = nullptr;
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_server_to_client_in16(x, &decoded); }));
  EXPECT_EQ(decoded->rpc_number, 0x20000010u);
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &decoded); }), wire);
  free_with([&](XDR* x) { return xdr_server_to_client_in16(x, &decoded); });
  EXPECT_EQ(decoded, nullptr);
}

TEST_F(CallXdr, VersionZeroHeadCarriesHostAndHeaders) {
  // The host count is 3 and leaves out the terminator; the fourth byte is padding up to the next
  // four-byte boundary. Headers 1, 1, 0 differ from the zero fixture, so a dropped or reordered
  // header word would show.
  const Bytes wire = cat({be32(3), Bytes{'p', 'c', '1', 0}, be32(0x20000010), be32(1), be32(1), be32(0),
                          be32(593), kHandleTwo});
  char host[] = "pc1";
  TkMdlSave_args args{reinterpret_cast<model_handle>(2)};
  rpc_call_record call{host, 0x20000010, 1, 1, 0, 593, 0, &args};
  rpc_call_record* record = &call;
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }), wire);
}

TEST_F(CallXdr, ParameterInitWithNullOwnerSendsEightZeroBytesAndNoItem) {
  // Value-initialising leaves the owner null and the name zero-filled, so setting one unit gives a
  // terminated name. Its count on the wire is 2, the letter plus the terminator: 2 units of 2
  // bytes make 4 bytes and need no padding.
  TkParameterInit_args args{};
  args.name[0] = u'd';
  rpc_call_record call{nullptr, 7, 0, 0, 0, 600, 0, &args};
  rpc_call_record* record = &call;
  const Bytes wire = cat({kEmptyHost, be32(7), kZeroHeaders, be32(600), Bytes(8, 0), Bytes{0, 0, 0, 2, 'd', 0, 0, 0}});
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }), wire);

  // Through the getter's routine, as the transport runs it: decode, encode back, free.
  xdr_record_routine request = xdr_server_to_client_in16top(0);
  rpc_call_record* decoded = nullptr;
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return request(x, &decoded); }));
  EXPECT_EQ(static_cast<TkParameterInit_args*>(decoded->args)->owner, nullptr);
  EXPECT_EQ(encode_with([&](XDR* x) { return request(x, &decoded); }), wire);
  free_with([&](XDR* x) { return request(x, &decoded); });
  EXPECT_EQ(decoded, nullptr);
}

TEST_F(CallXdr, ProcedureNumbersOutsideTheTablesOrUnknownFail) {
  // The high half of the word is the type index and the low half the procedure. (21 << 16) + 598
  // joins a known procedure to index 21. Since 598 encodes with null args elsewhere, the index
  // alone must cause that refusal. 0x0000FFFF has a low half that is -1 when read as a signed
  // 16-bit number.
  const uint32_t words[] = {0, 1, 599, 8542, 8543, 0x0000FFFF, 0x7FFF0000, 0xFFFFFFFF, (21u << 16) + 598};
  for (uint32_t word : words) {
    rpc_call_record call{nullptr, 7, 0, 0, 0, word, 0, nullptr};
    rpc_call_record* record = &call;
    EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); })) << word;
  }
  // A null record cannot be encoded: the routine has to report failure instead of reading through
  // the pointer.
  rpc_call_record* none = nullptr;
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &none); })) << "null record";
  // Name lookups outside the tables give null, for negative numbers as well as for numbers past
  // the end, so callers must check before printing a name.
  EXPECT_EQ(proc_name_table_lookup(8544), nullptr);
  EXPECT_EQ(proc_name_table_lookup(-1), nullptr);
  EXPECT_STREQ(proc_name_table_lookup(598), "TkMdlCurrentGet");
  EXPECT_STREQ(revcall_name_table_lookup(98), "call_TkParameterAction_func");
  EXPECT_EQ(revcall_name_table_lookup(327), nullptr);
}

TEST_F(CallXdr, ArgumentsNeedARecordWhenTheProcedureHasThem) {
  // Procedure 593 takes a handle argument, so null args must fail, in contrast to 598, where null
  // is accepted.
  rpc_call_record call{nullptr, 7, 0, 0, 0, 593, 0, nullptr};
  rpc_call_record* record = &call;
  EXPECT_FALSE(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }));
}

// ---- replies --------------------------------------------------------------------------

TEST_F(CallXdr, TypeReplyCodesTheTypeBeforeTheStatus) {
  // The words are flag, procedure, type and status. 0xFFFFFFFC is -4 in two's complement. Type 2
  // and status -4 differ, so reading them in the wrong order would fail the checks below.
  const Bytes wire = cat({be32(0), be32(1046), be32(2), be32(0xFFFFFFFC)});
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(wire, &reply));
  EXPECT_EQ(reply->procedure, 1046u);
  auto* result = static_cast<TkMdlTypeGet_result*>(reply->result);
  EXPECT_EQ(result->type, 2);
  EXPECT_EQ(result->status, -4);
  EXPECT_EQ(encode_reply(reply), wire);
  free_reply(&reply);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(CallXdr, ReplyIntoTheCallersBuffer) {
  // The stub's own zero-filled buffer; the type index is removed from the procedure word.
  const Bytes wire = cat({be32(0), be32(598), kHandleTwo, be32(0)});
  TkMdlCurrentGet_result result{};
  // A sentinel: the wire carries status 0, and the zero-filled result would already hold 0, so
  // without the 99 a decoder that skipped the status would go unnoticed.
  result.status = 99;
  // Both the record and its result pointer are set, so decoding writes into the local result and
  // allocates neither. The record also names the procedure the caller expects, which the reply
  // must match.
  rpc_reply_record reply{0, 598, &result};
  rpc_reply_record* record = &reply;
  ASSERT_TRUE(decode_reply(wire, &record));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(result.model), 2u);
  EXPECT_EQ(reply.procedure, 598u);
}

// A reply is checked before its result is decoded: the flag, the type index, the table range and
// the expected procedure. Each of those refusals must come before the first write to the caller's
// buffer.
TEST_F(CallXdr, RefusedRepliesLeaveTheResultBufferAlone) {
  struct Case {
    const char* what;
    Bytes wire;
    uint32_t expected_procedure;
  };
  const Case cases[] = {
      {"type index 21", cat({be32(0), be32((21u << 16) + 1046), be32(2), be32(0)}), 0},
      {"type index without a binding", cat({be32(0), be32((1u << 16) + 1046), be32(2), be32(0)}), 0},
      {"reply flag set: no result follows", be32(1), 1046},
      {"another procedure's reply", cat({be32(0), be32(7140), be32(0), be32(0)}), 1046},
      {"procedure outside the table", cat({be32(0), be32(9000), be32(0)}), 0},
      {"stream ends inside the result", cat({be32(0), be32(1046), be32(2)}), 1046},
  };
  for (const Case& c : cases) {
    // The fill byte makes stray writes visible. The first and last bytes are sampled, so a write
    // at the start or a clear of the whole buffer is noticed.
    unsigned char buffer[64];
    std::memset(buffer, 0xAB, sizeof buffer);
    rpc_reply_record reply{0, c.expected_procedure, buffer};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(c.wire, &record)) << c.what;
    // This case is exempt because its head is valid and the type word is present; only the status
    // is missing. Decoding has then already begun in the buffer, and its contents are not
    // promised.
    if (std::string(c.what) != "stream ends inside the result") {
      EXPECT_EQ(buffer[0], 0xAB) << c.what;
      EXPECT_EQ(buffer[63], 0xAB) << c.what;
    }
  }
}

TEST_F(CallXdr, ReplyWithoutBufferGetsTheLargestResultRecord) {
  // Replaces the fixture's binding until the end of this test. The path needs 8 units plus a
  // terminator, 18 bytes before the status is even counted, so an allocation of 16 bytes would be
  // overrun.
  ScopedBinding small_sizes(16, 16);  // a binding that understates the size is not trusted
  const Bytes wire = cat({be32(0), be32(7166), be32(0), wide_wire(u"C:/parts")});
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(wire, &reply));
  auto* result = static_cast<TkMdlDirectoryPathGet_result*>(reply->result);
  EXPECT_EQ(std::u16string(result->path), u"C:/parts");
  free_reply(&reply);
}

TEST_F(CallXdr, SessionModelListCounts) {
  // The words are flag, procedure, count and status. With count 0 there is no second count for the
  // array, so the status follows at once.
  const Bytes empty = cat({be32(0), be32(1137), be32(0), be32(0)});
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(empty, &reply));
  auto* result = static_cast<TkSessionMdlList_result*>(reply->result);
  EXPECT_EQ(result->count, 0);
  EXPECT_EQ(result->list, nullptr) << "count 0 sends no array";
  EXPECT_EQ(encode_reply(reply), empty);
  free_reply(&reply);

  // A count above zero is sent twice, once as the result's own field and once in front of the
  // array, followed by the handles and then the status. Reusing reply here relies on the free
  // above having set it to null.
  const Bytes two = cat({be32(0), be32(1137), be32(2), be32(2), kHandleOne, kHandleTwo, be32(0)});
  ASSERT_TRUE(decode_reply(two, &reply));
  result = static_cast<TkSessionMdlList_result*>(reply->result);
  ASSERT_EQ(result->count, 2);
  // The list is a bare pointer, and this helper recovers the element count from it. Checking it
  // first keeps the read of list[1] inside the array.
  ASSERT_EQ(xar_count_or_minus_one(result->list), 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(result->list[1]), 2u);
  EXPECT_EQ(encode_reply(reply), two);
  free_reply(&reply);

  // Field count against array count: 2 and 1, 1 and 2, 2 and -1, and finally a field count of -1.
  // A mismatch has to be refused in both directions, since code that walks the list may use either
  // count.
  const Bytes disagreeing[] = {
      cat({be32(0), be32(1137), be32(2), be32(1), kHandleOne, be32(0)}),
      cat({be32(0), be32(1137), be32(1), be32(2), kHandleOne, kHandleTwo, be32(0)}),
      cat({be32(0), be32(1137), be32(2), be32(0xFFFFFFFF), be32(0)}),
      cat({be32(0), be32(1137), be32(0xFFFFFFFF), be32(0)}),
  };
  for (const Bytes& wire : disagreeing) {
    // Each pass starts from null so that the routine allocates afresh, and frees afterwards
    // because a refusal may come once the record exists.
    reply = nullptr;
    EXPECT_FALSE(decode_reply(wire, &reply));
    free_reply(&reply);
  }
}

// A stub decodes into its own zero-filled result and, when the reply is refused, drops
// it without running any free mode: a refused reply must leave nothing allocated in it.
TEST_F(CallXdr, RefusedReplyLeavesNothingAllocatedInTheCallersResult) {
  {
    // The field count promises 2 handles and the array announces 1. The result is a local
    // variable, so an array left in it would have no owner to release it.
    SCOPED_TRACE("model list whose two counts disagree");
    TkSessionMdlList_result result{};
    rpc_reply_record reply{0, 1137, &result};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(cat({be32(0), be32(1137), be32(2), be32(1), kHandleOne, be32(0)}), &record));
    EXPECT_EQ(result.list, nullptr);
  }
  {
    // Both counts agree on 2, but the stream holds one handle, so the failure comes after the
    // array may already have been allocated.
    SCOPED_TRACE("model list that ends inside the handles");
    TkSessionMdlList_result result{};
    rpc_reply_record reply{0, 1137, &result};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(cat({be32(0), be32(1137), be32(2), be32(2), kHandleOne}), &record));
    EXPECT_EQ(result.list, nullptr);
  }
  {
    // A count of 9 takes 12 bytes with padding, and 4 are present.
    SCOPED_TRACE("version text that ends inside its bytes");
    TkHostDisplaytext_result result{};
    rpc_reply_record reply{0, 3664, &result};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(cat({be32(0), be32(3664), be32(0), be32(9), Bytes{'1', '2', '.', '4'}}), &record));
    EXPECT_EQ(result.text, nullptr);
  }
  {
    // The first three paths decode in full before the fourth is refused for being one unit above
    // the cap. The refusal must therefore undo earlier successful fields as well as the one that
    // failed.
    SCOPED_TRACE("hand-shake paths, then a path above its cap");
    tkdev_pass_tkdevdat_info_result result{};
    rpc_reply_record reply{0, 357, &result};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(cat({be32(0), be32(357), wide_wire(u"mod"), wide_wire(u"two"), wide_wire(u"C:/text"),
                                   be32(kXdrWideTextCapUnits + 1)}),
                              &record));
    EXPECT_EQ(result.module_path, nullptr);
    EXPECT_EQ(result.second_path, nullptr);
    EXPECT_EQ(result.text_path, nullptr);
  }
  {
    // The words after the head are status 0, host encoding 1, argc 2 and array count 1, then one
    // text of 2 bytes, the letter and its terminator.
    SCOPED_TRACE("encoding texts whose counts disagree");
    TkAppUnicodeencoding_Set_result result{};
    rpc_reply_record reply{0, 5978, &result};
    rpc_reply_record* record = &reply;
    EXPECT_FALSE(decode_reply(cat({be32(0), be32(5978), be32(0), be32(1), be32(2), be32(1), be32(2), Bytes{'z', 0, 0, 0}}),
                              &record));
    EXPECT_EQ(result.argv, nullptr);
  }
}

TEST_F(CallXdr, TextResultsAreBoundedByTheirFields) {
  struct Case {
    const char* what;
    Bytes wire;
    bool accepted;
  };
  // The limits come from the fixed fields in the result records. For the session id the edge is
  // tested exactly: 256 bytes pass and 257 fail. That refused fixture carries 260 bytes because
  // XDR pads to a multiple of four, so its length and not a short stream is at fault.
  const Case cases[] = {
      {"model name of 179 units", cat({be32(0), be32(7140), be32(0), wide_wire(std::u16string(179, u'm'))}), true},
      {"model name of 181 units", cat({be32(0), be32(7140), be32(0), wide_wire(std::u16string(181, u'm'))}), false},
      {"model name of 200 units", cat({be32(0), be32(7140), be32(0), wide_wire(std::u16string(200, u'm'))}), false},
      {"path of 260 units", cat({be32(0), be32(7166), be32(0), wide_wire(std::u16string(260, u'p'))}), false},
      {"session id of 256 bytes", cat({be32(0), be32(5798), be32(0), be32(256), Bytes(256, 'i')}), true},
      {"session id of 257 bytes", cat({be32(0), be32(5798), be32(0), be32(257), Bytes(260, 'i')}), false},
  };
  for (const Case& c : cases) {
    rpc_reply_record* reply = nullptr;
    EXPECT_EQ(decode_reply(c.wire, &reply), c.accepted) << c.what;
    free_reply(&reply);
  }

  // The sender filled all 256 bytes and sent no terminator. The decoder gives up the last byte to
  // a zero, so the text read back is 255 long and can be used as a C string.
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(cat({be32(0), be32(5798), be32(0), be32(256), Bytes(256, 'i')}), &reply));
  auto* id = static_cast<TkHostConnectIdGet_result*>(reply->result);
  EXPECT_EQ(strnlen(id->id, sizeof id->id), 255u) << "terminated inside the 256-byte field";
  free_reply(&reply);
}

TEST_F(CallXdr, ScaledvalueSetSendsTheUnitAsOptionalData) {
  // The args start with a null unit pointer. Kind 52 selects the integer member of the value,
  // which is sent as one word after the kind.
  TkParameterScaledvalueSet_args args{};
  args.param.type = 3;
  args.value.kind = 52;
  args.value.value.i_val = 4;
  rpc_call_record call{nullptr, 7, 0, 0, 0, 3658, 0, &args};
  rpc_call_record* record = &call;
  const Bytes head = cat({kEmptyHost, be32(7), kZeroHeaders, be32(3658)});
  // The empty name still counts its terminator: one unit, 2 bytes, padded to 4. The owner is kind
  // 0 with a null handle.
  const Bytes param = cat({be32(3), be32(1), Bytes{0, 0, 0, 0}, be32(0), Bytes(8, 0)});  // empty name: count 1
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }),
            cat({head, param, be32(52), be32(4), be32(0)}));

  // The pointer decides the presence word: 0 and nothing more when null, 1 and then the item when
  // set. The name "mm" counts 3 units with its terminator, 6 bytes plus 2 of padding.
  unit_item unit{reinterpret_cast<model_handle>(1), u"mm"};
  args.unit = &unit;
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &record); }),
            cat({head, param, be32(52), be32(4), be32(1), kHandleOne, Bytes{0, 0, 0, 3, 'm', 0, 'm', 0, 0, 0, 0, 0}}));
}

// Argument records in wire order: each request decodes from its fixture and encodes back
// to the same bytes.
TEST_F(CallXdr, ArgumentRecordsRoundTrip) {
  struct Case {
    const char* what;
    uint32_t procedure;
    Bytes arguments;
  };
  // The visit slots travel as eight raw bytes, low byte first, like handles: slot 3 begins with
  // byte 3, and slot -1 fills the low four bytes and leaves the upper four zero.
  const Case cases[] = {
      {"TkSolidRegenerate: handle, flags", 613, cat({kHandleTwo, be32(1)})},
      {"TkParameterVisit: no owner, filter slot -1, action slot 3", 690,
       cat({Bytes(8, 0), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, Bytes{3, 0, 0, 0, 0, 0, 0, 0}})},
      {"TkMdlFiletypeLoad: path, type, flag", 7194, cat({wide_wire(u"C:/a.prt"), be32(2), be32(0)})},
      {"TkIntf3DFileWriteWithDefaultProfile: handle, type, path", 7635,
       cat({kHandleOne, be32(5), wide_wire(u"out.stp")})},
      {"TkWindowCurrentSet: window id", 1181, be32(7)},
      {"TkSessionMdlList: model type", 1137, be32(2)},
      {"TkParameterScaledvalueGet: parameter", 3657, kParamAB},
      {"TkAccuracyStore: counted path", 5359, wide_wire(u"C:/text")},
      {"TkConfigoptionGet: option name", 7574, wide_wire(u"allow_obsoleted_tk_api")},
      {"tkdev_pass_version_info: version", 358, be32(442025102)},
  };
  for (const Case& c : cases) {
    // Every case shares one head, so a failure points at the argument routine of the procedure
    // named in the trace.
    const Bytes wire = cat({kEmptyHost, be32(7), kZeroHeaders, be32(c.procedure), c.arguments});
    rpc_call_record* call = nullptr;
    ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_server_to_client_in16(x, &call); })) << c.what;
    EXPECT_EQ(encode_with([&](XDR* x) { return xdr_server_to_client_in16(x, &call); }), wire) << c.what;
    free_with([&](XDR* x) { return xdr_server_to_client_in16(x, &call); });
  }
}

// Result records in wire order, some with the outputs before the status.
TEST_F(CallXdr, ResultRecordsRoundTrip) {
  // The check compares decoded fields by name. A round trip alone would still pass if decoding and
  // encoding swapped the same two fields. The lambdas capture nothing, so they convert to this
  // plain function pointer.
  struct Case {
    const char* what;
    uint32_t procedure;
    Bytes result;
    void (*check)(void* result);
  };
  // Status position differs between procedures: 598 sends its handle first, 1180 sends its status
  // first. Doubles are big-endian, unlike handles and text units: 0x3FF8 followed by zeros is 1.5,
  // and kind 50 selects the double member.
  const Case cases[] = {
      {"TkMdlCurrentGet: handle, status", 598, cat({kHandleTwo, be32(0xFFFFFFFC)}),
       [](void* r) {
         auto* x = static_cast<TkMdlCurrentGet_result*>(r);
         EXPECT_EQ(x->status, -4);
         EXPECT_EQ(reinterpret_cast<uintptr_t>(x->model), 2u);
       }},
      {"TkMdlToModelitem: item, status", 1241, cat({be32(2), be32(40), kHandleOne, be32(0)}),
       [](void* r) {
         auto* x = static_cast<TkMdlToModelitem_result*>(r);
         EXPECT_EQ(x->item.id, 40);
         EXPECT_EQ(x->status, 0);
       }},
      {"TkParameterInit: parameter, status", 600, cat({kParamAB, be32(0)}),
       [](void* r) { EXPECT_EQ(std::u16string(static_cast<TkParameterInit_result*>(r)->param.name), u"AB"); }},
      {"TkWindowCurrentGet: status, id", 1180, cat({be32(0), be32(3)}),
       [](void* r) { EXPECT_EQ(static_cast<TkWindowCurrentGet_result*>(r)->window_id, 3); }},
      {"TkMdlFiletypeLoad: status, handle", 7194, cat({be32(0), kHandleOne}),
       [](void* r) { EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<TkMdlFiletypeLoad_result*>(r)->model), 1u); }},
      {"TkParameterScaledvalueGet: status, value", 3657,
       cat({be32(0), be32(50), Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}}),
       [](void* r) { EXPECT_EQ(static_cast<TkParameterScaledvalueGet_result*>(r)->value.value.d_val, 1.5); }},
      {"TkWordsizeSwap: status, word size", 2796, cat({be32(0), be32(32)}),
       [](void* r) { EXPECT_EQ(static_cast<TkWordsizeSwap_result*>(r)->word_size, 32); }},
      {"TkHostDisplayversionGet: status, text", 3664, cat({be32(0), be32(9), Bytes{'1', '2', '.', '4', '.', '0', '.', '0', 0, 0, 0, 0}}),
       [](void* r) { EXPECT_STREQ(static_cast<TkHostDisplaytext_result*>(r)->text, "12.4.0.0"); }},
      {"get_prod_port_info: text, port", 401, cat({be32(2), Bytes{'p', 'p', 0, 0}, be32(4321)}),
       [](void* r) { EXPECT_EQ(static_cast<get_prod_port_info_result*>(r)->port, 4321); }},
      {"TkConfigoptionGet: status, value", 7574, cat({be32(0), wide_wire(u"NO")}),
       [](void* r) { EXPECT_EQ(std::u16string(static_cast<TkConfigoptionGet_result*>(r)->value), u"NO"); }},
  };
  for (const Case& c : cases) {
    const Bytes wire = cat({be32(0), be32(c.procedure), c.result});
    rpc_reply_record* reply = nullptr;
    ASSERT_TRUE(decode_reply(wire, &reply)) << c.what;
    c.check(reply->result);
    EXPECT_EQ(encode_reply(reply), wire) << c.what;
    free_reply(&reply);
  }
}

// ---- reversed calls and answers ---------------------------------------------------------

TEST_F(CallXdr, ReversedActionCallReadsTheSlotBeforeTheArguments) {
  // A reversed call has one more head word than a request, the callback slot, placed after the
  // procedure. The arguments here are an eight-byte presence word, the parameter and the status.
  const Bytes wire = cat({kEmptyHost, be32(0x40000000), kZeroHeaders, be32(98), be32(5),
                          Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}, kParamAB, be32(0xFFFFFFFC)});
  rpc_call_record* call = nullptr;
  ASSERT_TRUE(decode_revcall(wire, &call));
  EXPECT_EQ(call->callback_slot, 5u);
  EXPECT_EQ(call->procedure, 98u);
  auto* args = static_cast<call_TkParameterAction_func_args*>(call->args);
  // The parameter is stored inside the argument record and param points at that storage. The
  // pointer is valid only as long as the record stays where it is, so the record must not be
  // copied and the original then freed.
  ASSERT_EQ(args->param, &args->param_room);
  EXPECT_EQ(std::u16string(args->param->name), u"AB");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(args->param->owner.who.model), 1u);
  EXPECT_EQ(args->status, -4);
  free_revcall(&call);
  EXPECT_EQ(call, nullptr);

  // A zero presence word hands the handler no parameter.
  const Bytes absent = cat({kEmptyHost, be32(0x40000000), kZeroHeaders, be32(97), be32(0), Bytes(8, 0)});
  // The filter call ends after its presence word, with no status word as the action call has.
  // Decoding starts from the null pointer that the free above left.
  ASSERT_TRUE(decode_revcall(absent, &call));
  EXPECT_EQ(static_cast<call_TkParameterFilter_func_args*>(call->args)->param, nullptr);
  free_revcall(&call);
}

// Builds a reversed call with slot 0. The word is written unchanged, so a caller can put a type
// index in its high half.
Bytes reversed_call(uint32_t word, const Bytes& arguments) {
  return cat({kEmptyHost, be32(0x40000000), kZeroHeaders, be32(word), be32(0), arguments});
}

// The host's system calls: each decodes from its fixture and encodes back to the same bytes.
TEST_F(CallXdr, SystemCallArgumentsRoundTrip) {
  struct Case {
    const char* what;
    uint32_t procedure;
    Bytes arguments;
  };
  // Procedures without arguments end after the slot word. The missing second text in procedure 74
  // is a lone zero count, and 0xFFFFFFFF stands for an exit value of -1.
  const Case cases[] = {
      {"user_terminate: none", 3, {}},
      {"tkdev_get_frnpgm_version: none", 73, {}},
      {"tkdev_send_tkdevdat_info: four texts, two int32", 74,
       cat({wide_wire(u"mod"), be32(0), wide_wire(u"C:/text"), wide_wire(u"C:/lp"), be32(4), be32(5)})},
      {"reverse_mode_prod: int32", 75, be32(1)},
      {"tk_client_exit: none", 89, {}},
      {"tk_host_exit: int32", 107, be32(0xFFFFFFFF)},
      {"ping_async_pdev: prog_id", 127, be32(0x40000001)},
  };
  for (const Case& c : cases) {
    const Bytes wire = reversed_call(c.procedure, c.arguments);
    rpc_call_record* call = nullptr;
    ASSERT_TRUE(decode_revcall(wire, &call)) << c.what;
    EXPECT_EQ(encode_with([&](XDR* x) { return xdr_client_to_server_in16(x, &call); }), wire) << c.what;
    free_revcall(&call);
  }

  // Procedure 74 is decoded again to pin its fields, since the round trip cannot show that a text
  // landed in the right member. A zero count gives a null pointer, not an empty string, so
  // handlers must test for null.
  rpc_call_record* call = nullptr;
  ASSERT_TRUE(decode_revcall(reversed_call(74, cat({wide_wire(u"mod"), be32(0), wide_wire(u"C:/text"),
                                                    wide_wire(u"C:/lp"), be32(4), be32(5)})),
                             &call));
  auto* args = static_cast<tkdev_send_tkdevdat_info_args*>(call->args);
  EXPECT_EQ(std::u16string(args->first_path), u"mod");
  EXPECT_EQ(args->second_path, nullptr);
  EXPECT_EQ(std::u16string(args->load_point_path), u"C:/lp");
  EXPECT_EQ(args->values[0], 4);
  free_revcall(&call);
}

TEST_F(CallXdr, ReversedCallsOutsideTheTableOrMalformedAreRefused) {
  struct Case {
    const char* what;
    Bytes wire;
  };
  // Most fixtures break a single rule. The index 21 case has complete arguments for procedure 98,
  // an absent parameter and a status, so only the index can refuse it. The negative case is the
  // word 0xFF00FFFF, whose low half is -1 as a signed 16-bit number. The last two fail inside the
  // arguments, after decoding has begun.
  const Case cases[] = {
      {"user_callback: named, but no routine here", reversed_call(1, {})},
      {"number 326 lies past the table", reversed_call(326, {})},
      {"negative procedure number", reversed_call(0x0000FFFF + (0xFFu << 24), {})},
      {"type index 21", reversed_call((21u << 16) + 98, cat({Bytes(8, 0), be32(0)}))},
      {"filter parameter announced but missing", reversed_call(97, Bytes{1, 0, 0, 0, 0, 0, 0, 0})},
      {"parameter name of 32 units", reversed_call(98, cat({Bytes{1, 0, 0, 0, 0, 0, 0, 0}, be32(3),
                                                            wide_wire(std::u16string(32, u'n')), be32(0),
                                                            kHandleOne, be32(0)}))},
      {"sent texts: stream ends inside the third", reversed_call(74, cat({wide_wire(u"mod"), be32(0), be32(9)}))},
  };
  for (const Case& c : cases) {
    rpc_call_record* call = nullptr;
    EXPECT_FALSE(decode_revcall(c.wire, &call)) << c.what;
    free_revcall(&call);  // whatever decoding allocated is released
    EXPECT_EQ(call, nullptr) << c.what;
  }
}

TEST_F(CallXdr, AnswerCarriesFlagProcedureAndStatus) {
  // An answer is three words: flag 0, the procedure being answered and the handler's status. -11
  // becomes 0xFFFFFFF5.
  call_TkParameter_func_result result{-11};
  rpc_reply_record answer{0, 97, &result};
  rpc_reply_record* record = &answer;
  const Bytes wire = cat({be32(0), be32(97), be32(0xFFFFFFF5)});
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_client_to_server_out16(x, &record); }), wire);

  rpc_reply_record* decoded = nullptr;
  ASSERT_TRUE(decode_all(wire, [&](XDR* x) { return xdr_client_to_server_out16(x, &decoded); }));
  EXPECT_EQ(static_cast<call_TkParameter_func_result*>(decoded->result)->status, -11);
  free_with([&](XDR* x) { return xdr_client_to_server_out16(x, &decoded); });
}

// Procedure 2 with slot 0. Its arguments are argc, the array's own count, the texts, the version
// text, the build text and a last word.
Bytes initialize_call(const Bytes& arguments) {
  return cat({kEmptyHost, be32(0x40000000), kZeroHeaders, be32(2), be32(0), arguments});
}

TEST_F(CallXdr, InitializeCallTexts) {
  // These counts leave out the terminator. "-x" has count 2 and 2 bytes of padding, and the build
  // text has count 10 and 2 of padding. "44.0" fills its four bytes exactly, so the zero that ends
  // it in memory must come from the decoder.
  const Bytes good = initialize_call(cat({be32(1), be32(1), be32(2), Bytes{'-', 'x', 0, 0}, be32(4),
                                          Bytes{'4', '4', '.', '0'}, be32(10), Bytes{'1', '2', '3', '4', '5', '6', '7',
                                                                                     '8', '9', '0', 0, 0},
                                          be32(9)}));
  rpc_call_record* call = nullptr;
  ASSERT_TRUE(decode_revcall(good, &call));
  auto* args = static_cast<user_initialize_args*>(call->args);
  ASSERT_EQ(args->argc, 1);
  EXPECT_STREQ(args->argv[0], "-x");
  EXPECT_STREQ(args->version_text, "44.0");
  EXPECT_STREQ(args->build_text, "1234567890");
  EXPECT_EQ(args->reserved, 9);
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_client_to_server_in16(x, &call); }), good);
  free_revcall(&call);

  struct Case {
    const char* what;
    Bytes arguments;
  };
  // A text of 10 bytes is accepted above, while a version text of 11 is refused. In the last two
  // cases argc and the array count agree, at 101 and at -1, so comparing the two counts is not
  // enough and the range must be checked as well.
  const Case refused[] = {
      {"version text of 11 bytes",
       cat({be32(0), be32(11), Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', 0}, be32(0), be32(0)})},
      {"argc and the array's count disagree", cat({be32(2), be32(1), be32(1), Bytes{'a', 0, 0, 0}})},
      {"more than 100 texts", cat({be32(101), be32(101)})},
      {"negative argc", cat({be32(0xFFFFFFFF), be32(0xFFFFFFFF)})},
  };
  for (const Case& c : refused) {
    call = nullptr;
    EXPECT_FALSE(decode_revcall(initialize_call(c.arguments), &call)) << c.what;
    free_revcall(&call);
  }
}

TEST_F(CallXdr, InitializeAnswerCarriesTheMessageField) {
  // The zero fill matters: the copy below moves the characters without a terminator, and the
  // untouched units after them end the message.
  user_initialize_result result{};
  result.status = -96;
  std::u16string message = u"Ostrane 12|12.4.0.0";
  std::copy(message.begin(), message.end(), result.message);
  rpc_reply_record answer{0, 2, &result};
  rpc_reply_record* record = &answer;
  EXPECT_EQ(encode_with([&](XDR* x) { return xdr_client_to_server_out16(x, &record); }),
            cat({be32(0), be32(2), be32(0xFFFFFFA0), wide_wire(message)}));
}

TEST_F(CallXdr, EncodingCountsMustAgreeInHandshakeResults) {
  // TkAppUnicodeencoding_Set: status, host encoding, argc, then the texts with their own count.
  const Bytes good = cat({be32(0), be32(5978), be32(0), be32(1), be32(1), be32(1), be32(2), Bytes{'z', 0, 0, 0}});
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(good, &reply));
  auto* result = static_cast<TkAppUnicodeencoding_Set_result*>(reply->result);
  ASSERT_EQ(result->argc, 1);
  EXPECT_STREQ(result->argv[0], "z");
  EXPECT_EQ(encode_reply(reply), good);
  free_reply(&reply);

  reply = nullptr;
  EXPECT_FALSE(decode_reply(cat({be32(0), be32(5978), be32(0), be32(1), be32(3), be32(1), be32(2), Bytes{'z', 0, 0, 0}}),
                            &reply));
  free_reply(&reply);
}

TEST_F(CallXdr, HandshakePathsArriveAllocated) {
  // Four paths come first, the second sent as a bare zero count, then the two values 4 and 5, and
  // the status last.
  const Bytes wire = cat({be32(0), be32(357), wide_wire(u"mod"), be32(0), wide_wire(u"C:/text"),
                          wide_wire(u"C:/lp"), be32(4), be32(5), be32(0)});
  rpc_reply_record* reply = nullptr;
  ASSERT_TRUE(decode_reply(wire, &reply));
  auto* result = static_cast<tkdev_pass_tkdevdat_info_result*>(reply->result);
  EXPECT_EQ(std::u16string(result->module_path), u"mod");
  // The absent path decodes to null and must encode back to the same zero count, which the
  // comparison with the wire below confirms.
  EXPECT_EQ(result->second_path, nullptr);
  EXPECT_EQ(std::u16string(result->text_path), u"C:/text");
  EXPECT_EQ(std::u16string(result->load_point_path), u"C:/lp");
  EXPECT_EQ(result->values[1], 5);
  EXPECT_EQ(encode_reply(reply), wire);
  free_reply(&reply);
}

}  // namespace
