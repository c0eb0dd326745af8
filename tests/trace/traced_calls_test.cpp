// The trace as the dispatchers write it: real procedure tables, real coders, reply bytes
// written by hand.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/trace/support/capture.h"
#include "toolkit/api/proc_records.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/trace.h"

namespace {

constexpr int32_t kTkMdlCurrentGet = 598;
constexpr int32_t kPassVersionInfo = 358;

const std::string kSeparator(46, '-');

void trace_level(const char* tkdev, const char* hosttk = nullptr) {
  setenv("TKDEV_OST_DEBUG", "0", 1);
  read_ost_debug_env();
  setenv("TKDEV_OST_DEBUG", tkdev, 1);
  if (hosttk != nullptr) setenv("HOSTTK_OST_DEBUG", hosttk, 1);
  else unsetenv("HOSTTK_OST_DEBUG");
  read_ost_debug_env();
}

// Drops "YYYY-MM-DD HH:MM:SS " at the start of every line that carries one.
std::string without_stamps(const std::string& text) {
  std::string out;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    end = end == std::string::npos ? text.size() : end + 1;
    const bool stamped = end - line > 20 && text[line + 4] == '-' && text[line + 7] == '-' &&
                         text[line + 10] == ' ' && text[line + 13] == ':' && text[line + 16] == ':' &&
                         text[line + 19] == ' ';
    out += text.substr(stamped ? line + 20 : line, end - (stamped ? line + 20 : line));
    line = end;
  }
  return out;
}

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
  stream_capture out(1);
  EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
  EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
  const std::string text = out.finish();
  EXPECT_EQ(without_stamps(text),
            "Foreign program : [TkMdlCurrentGet] (Sending)\n"
            "Foreign program : [TkMdlCurrentGet] (Received)\n" +
                kSeparator + "\n");
  EXPECT_NE(without_stamps(text), text);  // both call lines carry their time stamp
  EXPECT_EQ(result.status, 0);
}

TEST(TracedCalls, LevelThreeDumpsTheData) {
  trace_level("3");
  TkMdlCurrentGet_result result{};
  int32_t version[1] = {440000123};
  int32_t status[1] = {0};
  stream_capture out(1);
  EXPECT_TRUE(send_args(kTkMdlCurrentGet, nullptr));
  EXPECT_TRUE(receive_result(kTkMdlCurrentGet, kCurrentModelReply, &result));
  EXPECT_TRUE(send_args(kPassVersionInfo, version));
  EXPECT_TRUE(receive_result(kPassVersionInfo, {0xFF, 0xFF, 0xFF, 0xF5}, status));
  EXPECT_EQ(without_stamps(out.finish()),
            "Foreign program : [TkMdlCurrentGet] (Sending)\n"
            "Done displaying data in Foreign program\n"
            "Foreign program : [TkMdlCurrentGet] (Received)\n"
            "Done displaying data in Foreign program\n" +
                kSeparator + "\n" +
                "Foreign program : [tkdev_pass_version_info] (Sending)\n"
                "Data...\n"
                "\tversion (int) : [440000123]\n"
                "Done displaying data in Foreign program\n"
                "Foreign program : [tkdev_pass_version_info] (Received)\n"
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
  stream_capture out(1);
  EXPECT_FALSE(send_args(9000, nullptr));
  EXPECT_EQ(without_stamps(out.finish()),
            "Foreign program : [9000] (Sending)\n"
            "Foreign program : [9000] (Sending) Failed\n");
  err.finish();
}

}  // namespace
