// The trace as the dispatchers write it: real procedure tables, real coders, reply bytes
// written by hand.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/trace/support/capture.h"
#include "tests/trace/support/trace_text.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/trace.h"

namespace {

constexpr int32_t kTkMdlCurrentGet = 598;
constexpr int32_t kPassVersionInfo = 358;

const std::string kSeparator(46, '-');

// Encodes the arguments of a call through the argument dispatcher.
bool send_args(int32_t procedure, void* args) {
  // The encoded bytes are dropped: callers look only at the success and at the trace. The buffer
  // has room for the arguments used here, at most one 4-byte int.
  char buffer[64];
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof buffer, XDR_ENCODE);
  const bool ok = xdr_call_args(&xdrs, args, procedure) == TRUE;
  xdr_destroy(&xdrs);
  return ok;
}

// Decodes a reply's result record from bytes through the result dispatcher.
bool receive_result(int32_t procedure, std::vector<uint8_t> bytes, void* result) {
  XDR xdrs;
  // xdrmem_create takes a char pointer that is not const, so the bytes arrive as a copy. Their
  // exact count is the limit, which makes a reply cut short fail instead of being read past its
  // end.
  xdrmem_create(&xdrs, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  const bool ok = xdr_call_result(&xdrs, result, procedure) == TRUE;
  xdr_destroy(&xdrs);
  return ok;
}

// TkMdlCurrentGet's result on the wire: the 8-byte handle as in memory, then the status.
const std::vector<uint8_t> kCurrentModelReply = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};

TEST(TracedCalls, CurrentModelCallWritesSendingAndReceivedLines) {
  trace_level("1");
  TkMdlCurrentGet_result result{};
  // A failed EXPECT inside the body prints to the captured stream, so its message turns up in text
  // and breaks the comparison as well.
  const std::string text = traced([&] {
    EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
    EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
  });
  EXPECT_EQ(text,
            "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"
            "<T> Foreign program : [TkMdlCurrentGet] (Received)\n" +
                kSeparator + "\n");
  EXPECT_EQ(result.status, 0);
}

// Call 598 has no value printer in the tables, so its dump is only the closing line; 358 shows one
// labelled value each way.
TEST(TracedCalls, LevelThreeDumpsTheData) {
  trace_level("3");
  TkMdlCurrentGet_result result{};
  int32_t version[1] = {440000123};
  int32_t status[1] = {0};
  const std::string text = traced([&] {
    EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
    EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
    EXPECT_TRUE(send_args(kPassVersionInfo, version));
    // XDR integers are big-endian: FF FF FF F5 is 0xFFFFFFF5, or -11. The status starts at 0, so
    // the value can only come from the reply.
    EXPECT_TRUE(receive_result(kPassVersionInfo, {0xFF, 0xFF, 0xFF, 0xF5}, status));
  });
  EXPECT_EQ(text,
            "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"
            "Done displaying data in Foreign program\n"
            "<T> Foreign program : [TkMdlCurrentGet] (Received)\n"
            "Done displaying data in Foreign program\n" +
                kSeparator + "\n" +
                "<T> Foreign program : [tkdev_pass_version_info] (Sending)\n"
                "Data...\n"
                "\tversion (int) : [440000123]\n"
                "Done displaying data in Foreign program\n"
                "<T> Foreign program : [tkdev_pass_version_info] (Received)\n"
                "Data...\n"
                "\tstatus (int) : [-11]\n"
                "Done displaying data in Foreign program\n" +
                kSeparator + "\n");
  EXPECT_EQ(status[0], -11);
}

TEST(TracedCalls, EmptyFirstSwitchTracesNothingEvenWithTheSecondSet) {
  // trace_level first brings both words to 0, then reads with the first variable empty and the
  // second at "1"; had the second been used, the stream would hold the title lines of the call.
  trace_level("", "1");
  TkMdlCurrentGet_result result{};
  stream_capture out(1);
  EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
  EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
  EXPECT_EQ(out.finish(), "");
}

TEST(TracedCalls, FailedDecodeWritesTheFailureLine) {
  trace_level("1");
  TkMdlCurrentGet_result result{};
  stream_capture err(2);
  stream_capture out(1);
  // The reply ends inside the handle.
  EXPECT_FALSE(receive_result(kTkMdlCurrentGet, {0x88, 0x77, 0x66, 0x55}, &result));
  // Four of the handle's eight bytes are there, so decoding stops midway. The failure line
  // replaces the Received line and its dashes, and it has no stamp, so the raw capture can be
  // compared.
  EXPECT_EQ(out.finish(), "Foreign program : [TkMdlCurrentGet] (Receiving) Failed\n");
  EXPECT_NE(err.finish().find("xdr_tkdev_fail: Got a bad xdr call."), std::string::npos);
}

// Reversed call 98 (the parameter-visit action) on the wire: a zero presence word (8 bytes,
// no parameter follows), then the status -4.
const std::vector<uint8_t> kActionCallArgs = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC};

// Decodes the host's reversed call 98 and encodes the application's answer, through the
// reversed-call dispatchers.
bool serve_action_call(call_TkParameterAction_func_args& args, int32_t answer, std::vector<uint8_t>& sent) {
  std::vector<uint8_t> in = kActionCallArgs;
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(in.data()), static_cast<u_int>(in.size()), XDR_DECODE);
  const bool decoded = xdr_revcall_args(&xdrs, &args, 98) == TRUE;
  xdr_destroy(&xdrs);
  call_TkParameter_func_result result{answer};
  char out[16] = {};
  // The same XDR object serves both directions, one after the other, and is destroyed before it is
  // set up again. Encoding runs even if decoding failed, so the trace gets both steps and the
  // outcome is judged at the end.
  xdrmem_create(&xdrs, out, sizeof out, XDR_ENCODE);
  const bool encoded = xdr_revcall_result(&xdrs, &result, 98) == TRUE;
  // The position must be read before xdr_destroy; it is the number of bytes written, 4 for the
  // status.
  sent.assign(out, out + xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  return decoded && encoded;
}

TEST(TracedCalls, LevelFourTracesOnlyTheReversedCallsUnderTheirOwnNames) {
  const struct {
    const char* level;
    std::string expected;
  } cases[] = {
      {"4",
       "<T> Foreign program : [call_TkParameterAction_func] (Received)\n"
       "<T> Foreign program : [call_TkParameterAction_func] (Sending)\n"},
      {"12",
       "<T> Foreign program : [call_TkParameterAction_func] (Received)\n"
       "Done displaying data in Foreign program\n"
       "<T> Foreign program : [call_TkParameterAction_func] (Sending)\n"
       "Data...\n"
       "\tstatus (int) : [5]\n"
       "Done displaying data in Foreign program\n"},
      {"1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("level ") + c.level);
    trace_level(c.level);
    call_TkParameterAction_func_args args{};
    args.param = &args.param_room;  // the zero presence word clears it
    std::vector<uint8_t> sent;
    TkMdlCurrentGet_result result{};
    const std::string text = traced([&] {
      EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
      EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
      EXPECT_TRUE(serve_action_call(args, 5, sent));
    });
    // Calls to the host need the value 1: at level 4 and 12 only the reversed call shows.
    const std::string calls = "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"
                              "<T> Foreign program : [TkMdlCurrentGet] (Received)\n" +
                              kSeparator + "\n";
    // An empty expectation stands for the text of the ordinary call, which is the row for level 1.
    // At 4 and 12 that call still runs but must leave no line.
    EXPECT_EQ(text, c.expected.empty() ? calls : c.expected);
    // The pointer was set to param_room above, so null here proves that the decoder stored the
    // absence. The status bytes FF FF FF FC give -4.
    EXPECT_EQ(args.param, nullptr);
    EXPECT_EQ(args.status, -4);
    EXPECT_EQ(sent, (std::vector<uint8_t>{0, 0, 0, 5}));
  }
}

TEST(TracedCalls, NumberOutsideTheTableIsTracedByNumberAndRefused) {
  trace_level("1");
  stream_capture err(2);
  // The title line is written before the dispatcher refuses 9000, so a refused call leaves both a
  // Sending line and a failure line.
  EXPECT_EQ(traced([] { EXPECT_FALSE(send_args(9000, nullptr)); }),
            "<T> Foreign program : [9000] (Sending)\n"
            "Foreign program : [9000] (Sending) Failed\n");
  EXPECT_NE(err.finish().find("xdr_tkdev_fail: Got a bad xdr call."), std::string::npos);
}

}  // namespace
