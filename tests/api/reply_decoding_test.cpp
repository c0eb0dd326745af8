// The request stubs with the real reply decoder: the fake core decodes hand-written reply
// bytes into the stub's own reply record, as the session layer does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fake_core/fake_core.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A wide text on the wire: count with terminator, little-endian units, padded to 4.
void put_wide(Bytes& b, const std::u16string& text) {
  put32(b, static_cast<uint32_t>(text.size() + 1));
  size_t start = b.size();
  for (char16_t u : text + u'\0') {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  while ((b.size() - start) % 4 != 0) b.push_back(0);
}

// Reply head: reply flag 0 (XDR bool), then the procedure word.
Bytes reply_head(uint32_t procedure) {
  Bytes b;
  put32(b, 0);
  put32(b, procedure);
  return b;
}

// Type index 0 only.
const xdr_binding_table kBindings = {
    .entries = {{xdr_call_args, xdr_call_result, xdr_revcall_args, xdr_revcall_result, 2056, 2056, 1832, 1096}},
    .set_up = {true},
};

fake_core::ScriptedReply wire_reply(Bytes wire) {
  fake_core::ScriptedReply r;
  r.answer = [wire](rpc_reply_record* reply) mutable {
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    const bool ok = xdr_server_to_client_out16(&xdrs, &reply) == TRUE;
    xdr_destroy(&xdrs);
    return ok;
  };
  return r;
}

class ReplyDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_core::reset();
    xdr_set_bindings(&kBindings);
  }
  void TearDown() override { xdr_set_bindings(nullptr); }
};

TEST_F(ReplyDecoding, ModelNameReplyReachesTheCaller) {
  Bytes wire = reply_head(7140);
  put32(wire, 0xFFFFFFFC);  // status -4
  put_wide(wire, u"AB");
  fake_core::script(wire_reply(wire));
  char16_t name[180];
  std::memset(name, 0x55, sizeof name);
  EXPECT_EQ(TkMdlMdlnameGet(reinterpret_cast<model_handle>(1), name), TK_E_NOT_FOUND);
  EXPECT_EQ(std::u16string(name), u"AB");
}

// A reply for another procedure would be decoded with that procedure's result routine:
// a directory path (260 units) into the model-name stub's smaller buffer.
TEST_F(ReplyDecoding, ReplyForAnotherProcedureIsACommErrorAndNotDecoded) {
  Bytes wire = reply_head(7166);
  put32(wire, 0);
  put_wide(wire, std::u16string(259, u'x'));
  fake_core::script(wire_reply(wire));
  char16_t name[180];
  std::memset(name, 0x55, sizeof name);
  EXPECT_EQ(TkMdlMdlnameGet(reinterpret_cast<model_handle>(1), name), TK_COMM_ERROR);
  EXPECT_EQ(name[0], 0x5555);
  EXPECT_EQ(name[179], 0x5555);
}

// What a result routine saw in free mode: the model list it was asked to release.
std::vector<void*> g_released_lists;
bool_t recording_call_result(XDR* xdrs, void* data, int32_t procedure) {
  if (xdrs->x_op == XDR_FREE && procedure == TKPROC_TkSessionMdlList && data != nullptr) {
    g_released_lists.push_back(static_cast<TkSessionMdlList_result*>(data)->list);
  }
  return xdr_call_result(xdrs, data, procedure);
}
const xdr_binding_table kRecordingBindings = {
    .entries = {{xdr_call_args, recording_call_result, xdr_revcall_args, xdr_revcall_result, 2056, 2056, 1832, 1096}},
    .set_up = {true},
};

// The reply arrives and is decoded into the stub's buffer, then the exchange still fails
// (the message module was found dead after the reply): the model list the decoder made
// must be released with the stub's -11, and the caller's outputs stay untouched.
TEST_F(ReplyDecoding, ReplyDecodedBeforeAFailedExchangeIsReleased) {
  xdr_set_bindings(&kRecordingBindings);
  g_released_lists.clear();
  Bytes wire = reply_head(TKPROC_TkSessionMdlList);
  put32(wire, 2);  // count
  put32(wire, 2);  // the array's own count
  for (int i = 0; i < 16; ++i) wire.push_back(static_cast<uint8_t>(i + 1));  // two handles
  put32(wire, 0);  // status
  void* decoded = nullptr;
  fake_core::ScriptedReply r;
  r.answer = [wire, &decoded](rpc_reply_record* reply) mutable {
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    EXPECT_TRUE(xdr_server_to_client_out16(&xdrs, &reply));
    xdr_destroy(&xdrs);
    decoded = static_cast<TkSessionMdlList_result*>(reply->result)->list;
    return false;
  };
  fake_core::script(r);
  model_handle* list = reinterpret_cast<model_handle*>(&r);
  int32_t count = -7;
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, &count), TK_COMM_ERROR);
  EXPECT_EQ(list, reinterpret_cast<model_handle*>(&r));
  EXPECT_EQ(count, -7);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(g_released_lists.size(), 1u) << "the decoded list was never released";
  EXPECT_EQ(g_released_lists[0], decoded);

  // An exchange that failed before any reply releases nothing and reports no bad call.
  g_released_lists.clear();
  fake_core::script(fake_core::failure());
  testing::internal::CaptureStderr();
  EXPECT_EQ(TkSessionMdlList(TK_MDL_PART, &list, &count), TK_COMM_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(g_released_lists.size(), 1u);
  EXPECT_EQ(g_released_lists[0], nullptr);
}

}  // namespace
