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
#include "toolkit/api/proc_records.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/trace.h"

namespace {

constexpr int32_t kTkMdlCurrentGet = 598;
constexpr int32_t kPassVersionInfo = 358;

const std::string kSeparator(46, '-');

// Encodes the arguments of a call through the argument dispatcher.
bool send_args(int32_t procedure, void* args) {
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

TEST(TracedCalls, LevelThreeDumpsTheData) {
  trace_level("3");
  TkMdlCurrentGet_result result{};
  int32_t version[1] = {440000123};
  int32_t status[1] = {0};
  const std::string text = traced([&] {
    EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
    EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
    EXPECT_TRUE(send_args(kPassVersionInfo, version));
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
  EXPECT_EQ(out.finish(), "Foreign program : [TkMdlCurrentGet] (Receiving) Failed\n");
  EXPECT_NE(err.finish().find("xdr_tkdev_fail: Got a bad xdr call."), std::string::npos);
}

TEST(TracedCalls, NumberOutsideTheTableIsTracedByNumberAndRefused) {
  trace_level("1");
  stream_capture err(2);
  EXPECT_EQ(traced([] { EXPECT_FALSE(send_args(9000, nullptr)); }),
            "<T> Foreign program : [9000] (Sending)\n"
            "Foreign program : [9000] (Sending) Failed\n");
  EXPECT_NE(err.finish().find("xdr_tkdev_fail: Got a bad xdr call."), std::string::npos);
}

}  // namespace
