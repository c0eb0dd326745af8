// The initialise hand-shake and the host's system calls, driven the way the host drives
// them: hand-written call records go through the real reversed-call coders and service
// functions into the handlers, and every hand-shake call the handler makes goes through
// the real request stubs and client core to a fake host that answers with hand-written
// reply records.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/system_calls.h"
#include "connect/text_dirs.h"
#include "connect/user_initialize.h"
#include "connect/versions.h"
#include "platform/kit_diag.h"
#include "platform/run_mode.h"
#include "platform/string_mode.h"
#include "tests/support/fake_host.h"
#include "tests/support/forked_child.h"
#include "toolkit/session/peer_db.h"
#include "sim/session/sim_process.h"
#include "tests/trace/support/capture.h"
#include "toolkit/api/handshake.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/host_version.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/xdr/word_size.h"

namespace {

// An allocated narrow text as the host sends it: count with terminator, bytes, padding.
Wire& char_str(Wire& w, const std::string& text) {
  w.i32(static_cast<int32_t>(text.size() + 1));
  w.b.insert(w.b.end(), text.begin(), text.end());
  w.b.push_back(0);
  while (w.b.size() % 4 != 0) w.b.push_back(0);
  return w;
}

int32_t status_of_answer(const Bytes& answer) {
  if (answer.size() < 12) return INT32_MIN;
  return static_cast<int32_t>(uint32_t(answer[8]) << 24 | uint32_t(answer[9]) << 16 | uint32_t(answer[10]) << 8 |
                              uint32_t(answer[11]));
}

// The host's initialise call: no arguments, the version and build texts, one unused int.
Bytes initialize_call(const std::string& version, const std::string& build) {
  return reversed_head(2, 0).i32(0).narrow(version).narrow(build).i32(0).b;
}

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_up_toolkit_road(host_));
    connect_install_system_calls();
    reset_version_state();
    reset_user_initialize_state();
    reset_text_directories();
    set_user_initialize_done(0);
    set_unicode_mode(true);
    set_wordsize_mode(0);
    set_run_mode(0);
    setenv(kDatecodeReportOffSetting, "1", 1);
  }
  void TearDown() override {
    unsetenv(kDatecodeReportOffSetting);
    set_wordsize_mode(0);
    set_run_mode(0);
    set_unicode_mode(true);
    set_user_initialize_done(0);
    tear_down_toolkit_road();
  }

  void answer(const Bytes& reply) { host_.turns.push_back(FakeHost::Turn{reply, {}}); }
  // A reply of the procedure: flag 0, the procedure word, then the record.
  static Wire reply(uint32_t procedure) { return std::move(Wire{}.i32(0).u32(procedure)); }

  // The host's answers to a complete hand-shake with the prod-client flag on, in order;
  // `stop_after` drops the answers after that procedure.
  void script_prod_handshake(int32_t accuracy_flag = 1, bool run_mode_fails = false) {
    answer(reply(358).i32(0).b);
    answer(reply(5978).i32(0).i32(1).i32(0).u32(0).b);  // the host uses Unicode too
    answer(reply(357).wide(u"host.dll").wide(u"").wide(u"").wide(u"/opt/ost").i32(0).i32(0).i32(0).b);
    answer(reply(2796).i32(0).i32(32).b);
    answer(reply(401).narrow("prod").i32(4321).b);
    answer(reply(1287).i32(6).b);
    answer(reply(7019).i32(0).b);
    answer(reply(5359).i32(0).i32(accuracy_flag).b);
    answer(run_mode_fails ? Bytes{} : reply(5621).i32(0).i32(3).b);
    Wire display = reply(3664).i32(0);
    answer(char_str(display, "12.4.0.0").b);
  }

  std::vector<int32_t> called() const {
    std::vector<int32_t> functions;
    for (const auto& s : host_.sent) functions.push_back(s.function_number);
    return functions;
  }

  int32_t run_initialize(const std::string& version, const std::string& build) {
    FakeNetwork::Serving serving(host_.host_peer);
    return status_of_answer(host_calls_back(2, initialize_call(version, build)));
  }

  FakeHost host_;
};

TEST_F(Handshake, RunsTheCallsInOrderAndKeepsWhatTheHostTold) {
  script_prod_handshake();
  set_default_peer_handle(peer_handle{-1, -1}, 0);
  EXPECT_EQ(run_initialize("44", "2025102"), 0);
  EXPECT_EQ(called(), (std::vector<int32_t>{358, 5978, 357, 2796, 401, 1287, 7019, 5359, 5621, 3664}));
  EXPECT_TRUE(host_.turns.empty());

  // The toolkit's version number went out.
  ASSERT_FALSE(host_.sent.empty());
  EXPECT_EQ(host_.sent[0].bytes, Wire{}.request_head(kMmRpcNumber, 358).i32(442025102).b);
  int32_t init = -1;
  EXPECT_EQ(get_init_status(&init), 0);
  EXPECT_EQ(init, 0);
  EXPECT_EQ(get_host_version_number(), 442025102);
  EXPECT_STREQ(host_version_text_get(), "44");
  EXPECT_EQ(get_wordsize_mode(), kWordsizeMode32);
  EXPECT_EQ(get_run_mode(), 3);
  EXPECT_TRUE(run_mode_set());
  EXPECT_EQ(user_initialize_done(), 1);
  EXPECT_EQ(kept_load_point(), "/opt/ost");
  EXPECT_EQ(search_dir(kSearchDirResource), "/opt/ost/text/resource");
  peer_handle peer{};
  get_default_peer_handle(&peer, 0);
  EXPECT_EQ(peer.array_index, host_.host_peer.array_index);
  EXPECT_EQ(peer.auth_key, host_.host_peer.auth_key);
  // No text path from the host: the program's own file name goes to the host instead.
  const Bytes& accuracy = host_.sent[7].bytes;
  EXPECT_GT(accuracy.size(), Wire{}.request_head(kMmRpcNumber, 5359).b.size() + 8);
}

TEST_F(Handshake, FailingStepsEndTheHandshakeWithTheirStatus) {
  struct Row {
    const char* what;
    int32_t accuracy_flag;
    bool run_mode_fails;
    int32_t status;
    size_t calls;
  };
  const std::vector<Row> rows{
      {"text path refused", 0, false, -92, 8},
      {"run mode call fails", 1, true, -1, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    host_.sent.clear();
    host_.turns.clear();
    script_prod_handshake(row.accuracy_flag, row.run_mode_fails);
    EXPECT_EQ(run_initialize("44", "2025102"), row.status);
    EXPECT_EQ(host_.sent.size(), row.calls);
    int32_t init = 0;
    get_init_status(&init);
    EXPECT_EQ(init, row.status);
  }
}

TEST_F(Handshake, WithoutProdModeTheEncodingIsAskedThroughTheConfigurationOption) {
  set_prod_client_mode(0, 0);
  answer(reply(358).i32(0).b);
  answer(reply(7574).i32(0).wide(u"no").b);  // only "NO" switches the question off
  answer(reply(5977).i32(0).i32(0).b);       // the host does not use Unicode
  answer(reply(357).wide(u"").wide(u"").wide(u"/t").wide(u"/opt/ost").i32(0).i32(0).i32(0).b);
  answer(reply(2796).i32(0).i32(64).b);
  answer(reply(1287).i32(6).b);
  answer(reply(7019).i32(0).b);
  answer(reply(5359).i32(0).i32(1).b);
  answer(reply(5621).i32(0).i32(0).b);
  answer(char_str(reply(3664).i32(0), "12.4.0.0").b);
  EXPECT_EQ(run_initialize("44", "2025102"), 0);
  EXPECT_EQ(called(), (std::vector<int32_t>{358, 7574, 5977, 357, 2796, 1287, 7019, 5359, 5621, 3664}));
  EXPECT_FALSE(unicode_mode_enabled());
  EXPECT_EQ(get_wordsize_mode(), kWordsizeMode64);
  EXPECT_FALSE(run_mode_set());
  // The host's text path went to the host as it was.
  EXPECT_EQ(host_.sent[7].bytes, Wire{}.request_head(kMmRpcNumber, 5359).wide(u"/t").b);
}

TEST_F(Handshake, AVersionSkewEndsTheHandshakeWithItsStatus) {
  struct Row {
    const char* version;
    const char* build;
    int32_t status;
    std::vector<int32_t> calls;
  };
  const std::vector<Row> rows{
      {"43", "2025102", -98, {358, 5978, 357}},
      {"44", "2025092", -96, {358, 5978, 357, 3662}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    host_.sent.clear();
    host_.turns.clear();
    answer(reply(358).i32(0).b);
    answer(reply(5978).i32(0).i32(1).i32(0).u32(0).b);
    answer(reply(357).wide(u"").wide(u"").wide(u"").wide(u"").i32(0).i32(0).i32(0).b);
    answer(char_str(reply(3662).i32(0), "12.3.0.0").b);
    EXPECT_EQ(run_initialize(row.version, row.build), row.status);
    EXPECT_EQ(called(), row.calls);
  }
}

TEST_F(Handshake, SameMajorOlderBuildIsASkewOnlyWhenTheHostsDisplayVersionIsOlder) {
  struct Row {
    const char* display;
    TkError status;
  };
  for (const Row& row : {Row{"12.4.0.0", 0}, Row{"12.5.1.0", 0}, Row{"12.3.0.0", TK_APP_VERSION_MISMATCH}}) {
    SCOPED_TRACE(row.display);
    host_.sent.clear();
    host_version_number_from_strings("44", "2024482");
    answer(char_str(reply(3662).i32(0), row.display).b);
    char16_t message[kTkSkewMessageUnits] = {};
    EXPECT_EQ(tk_uinit_VersionSkewCheck(nullptr, u"", message), row.status);
    EXPECT_EQ(called(), std::vector<int32_t>{3662});
  }
}

TEST_F(Handshake, AHostThatSendsNoArgumentTextsOrAMinusOneCountIsServed) {
  // The encoding answer carries argc 1 and an argument whose count is -1 ("no text").
  answer(reply(358).i32(0).b);
  answer(reply(5978).i32(0).i32(0).i32(1).u32(1).i32(-1).b);
  answer(reply(357).wide(u"").wide(u"").wide(u"/t").wide(u"").i32(0).i32(0).i32(0).b);
  answer(reply(2796).i32(0).i32(64).b);
  answer(reply(401).narrow("").i32(0).b);
  answer(reply(1287).i32(6).b);
  answer(reply(7019).i32(0).b);
  answer(reply(5359).i32(0).i32(1).b);
  answer(reply(5621).i32(0).i32(0).b);
  answer(reply(3664).i32(0).i32(-1).b);  // no display version: the version text stands in
  EXPECT_EQ(run_initialize("44", "2025102"), 0);
  EXPECT_TRUE(host_.turns.empty());
}

TEST_F(Handshake, SystemCallsAnswerTheirFixedResults) {
  FakeNetwork::Serving serving(host_.host_peer);
  EXPECT_EQ(status_of_answer(host_calls_back(127, reversed_head(127, 0).i32(41).b)), 42);
  EXPECT_EQ(status_of_answer(host_calls_back(127, reversed_head(127, 0).i32(INT32_MAX).b)), INT32_MIN);
  EXPECT_EQ(status_of_answer(host_calls_back(73, reversed_head(73, 0).b)), 442025102);

  // Host exit: 1, whatever its exit code.
  EXPECT_EQ(status_of_answer(host_calls_back(107, reversed_head(107, 0).i32(9).b)), 1);

  // Client exit before the hand-shake completed: only the answer, with no result.
  EXPECT_EQ(host_calls_back(89, reversed_head(89, 0).b), Wire{}.i32(0).u32(89).b);

  // An unsolicited go-ahead for a prod-mode call finds nothing to run.
  EXPECT_EQ(status_of_answer(host_calls_back(75, reversed_head(75, 0).i32(0).b)), 1);
  EXPECT_TRUE(host_.sent.empty());

  // The toolkit data keeps the paths and registers nothing.
  const Bytes data = reversed_head(74, 0).wide(u"a").wide(u"b").wide(u"/t").wide(u"/lp").i32(0).i32(0).b;
  EXPECT_EQ(status_of_answer(host_calls_back(74, data)), 1);
  EXPECT_EQ(kept_text_path(), "/t");
  EXPECT_EQ(kept_load_point(), "/lp");
  EXPECT_EQ(search_dir(kSearchDirText), "");
  EXPECT_TRUE(host_.sent.empty());
}

// A go-ahead for a prod-mode call runs only a stored call. Calls from a comm-version-0 host
// are never served, so no call is stored for it: its request fails at once, and repeated
// go-aheads run nothing; the next call goes out once, on its own.
TEST_F(Handshake, ARepeatedGoAheadRunsNoStoredCall) {
  ASSERT_TRUE(set_peer_comm_version(host_.host_peer, 0));
  int32_t mode = 0;
  EXPECT_EQ(TkRunmodeGet(&mode), TK_COMM_ERROR);
  EXPECT_TRUE(host_.sent.empty());
  {
    FakeNetwork::Serving serving(host_.host_peer);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(status_of_answer(host_calls_back(75, reversed_head(75, 0).i32(0).b)), 1);
    }
  }
  EXPECT_TRUE(host_.sent.empty());
  ASSERT_TRUE(set_peer_comm_version(host_.host_peer, 1));
  answer(reply(5621).i32(0).i32(7).b);
  EXPECT_EQ(TkRunmodeGet(&mode), 0);
  EXPECT_EQ(mode, 7);
  EXPECT_EQ(host_.sent.size(), 1u);
}

TEST_F(Handshake, UnknownHostCallsStayRefusedUntilInstalled) {
  set_system_revcall_handlers(nullptr, 0);
  Bytes ignored;
  EXPECT_EQ(serve_host_call(127, reversed_head(127, 0).i32(1).b, &ignored), -1);
  connect_install_system_calls();
  EXPECT_EQ(serve_host_call(127, reversed_head(127, 0).i32(1).b, &ignored), 1);
}

TEST(SystemCalls, TerminateEndsTheProcessWithoutAnAnswer) {
  ForkOptions options;
  options.name = "the terminated process";
  options.pipe_out = true;
  ForkedChild child = start_child(
      [] {
        stdout_printf("partial");  // a diagnostic without its line end is ended, never lost
        user_terminate(nullptr);
        return 7;  // not reached
      },
      options);
  ASSERT_TRUE(child.started());
  const ChildEnd end = child.wait(20000);
  ASSERT_NE(end.exit_code, -1) << end;
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(child.read_out(SIZE_MAX, 10000), "partial\n");
}

}  // namespace
