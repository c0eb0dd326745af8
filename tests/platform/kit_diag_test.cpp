/*
 * Checks a log switched by an environment variable, formatted printers for the two standard
 * streams, and two error reporters. The log tests share a fixture with a scratch file named after
 * the process id; they change the variable, call reset_comm_log_setting so that the new value is
 * seen, then log and look at the result. The printer tests capture a stream and compare its whole
 * text, so order and line ends count.
 */
#include "platform/kit_diag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommLog : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "comm_log_" + std::to_string(::getpid()) + ".txt";
    std::remove(path_.c_str());
  }
  // The variable goes before the reset, so the next lookup in this process finds no target and
  // later tests do not log to this path.
  void TearDown() override {
    ::unsetenv("BRANTEL_COMM_LOG");
    reset_comm_log_setting();
    std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_F(CommLog, OffUnlessTheSettingNamesATarget) {
  // The null entry stands for a variable that is not set, unlike the empty one; its cast gives the
  // list a single element type.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
    if (off == nullptr) ::unsetenv("BRANTEL_COMM_LOG");
    else ::setenv("BRANTEL_COMM_LOG", off, 1);
    reset_comm_log_setting();
    EXPECT_FALSE(comm_log_enabled());
  }
  ::testing::internal::CaptureStderr();
  comm_log_printf("caller", "nothing %d", 1);
  comm_log_error("caller", "nothing %d", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CommLog, FileTargetGetsWholeTaggedLines) {
  ::setenv("BRANTEL_COMM_LOG", path_.c_str(), 1);
  reset_comm_log_setting();
  ASSERT_TRUE(comm_log_enabled());
  // This message has no line end and the next one has; both come out as one line each, so a line
  // end is added only where it is missing.
  comm_log_printf("xdr_server_to_client_in16", "going to get %d bytes", 2056);
  comm_log_printf("xdr_call_args", "simple_func_num is %d\n", 600);
  comm_log_error("xdr_server_to_client_in16", "Memory allocation failed");
  const std::string pid = "[" + std::to_string(::getpid()) + "] ";
  EXPECT_EQ(read_file(path_), pid + "xdr_server_to_client_in16: going to get 2056 bytes\n" + pid +
                                  "xdr_call_args: simple_func_num is 600\n" + pid +
                                  "ERROR xdr_server_to_client_in16: Memory allocation failed\n");
}

// The setting is read once: a change takes effect only after the reset (each call does not
// look it up again).
TEST_F(CommLog, TheSettingIsReadOnceUntilReset) {
  ::setenv("BRANTEL_COMM_LOG", path_.c_str(), 1);
  reset_comm_log_setting();
  ASSERT_TRUE(comm_log_enabled());
  ::unsetenv("BRANTEL_COMM_LOG");
  EXPECT_TRUE(comm_log_enabled());
  comm_log_printf("caller", "still %s", "on");
  EXPECT_NE(read_file(path_).find("caller: still on\n"), std::string::npos);
  reset_comm_log_setting();
  EXPECT_FALSE(comm_log_enabled());
}

TEST_F(CommLog, UnwritableTargetIsIgnored) {
  ::setenv("BRANTEL_COMM_LOG", "/nonexistent-dir/for/comm.log", 1);
  reset_comm_log_setting();
  comm_log_printf("c", "%s", "dropped");  // must neither crash nor print anywhere
  SUCCEED();
}

TEST(Printers, WriteExactlyTheFormattedTextIncludingLongOnes) {
  std::string long_text(5000, 'x');
  ::testing::internal::CaptureStdout();
  int n1 = stdout_printf("Unknown type %d in xdr_TkParamowner\n", 7);
  int n2 = stdout_printf("%s|", long_text.c_str());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Unknown type 7 in xdr_TkParamowner\n" + long_text + "|");
  // The result counts the line end but no terminator: 34 characters and the line end make 35, and
  // below 5000 and the bar make 5001.
  EXPECT_EQ(n1, 35);
  EXPECT_EQ(n2, 5001);

  ::testing::internal::CaptureStderr();
  stderr_printf("TIMEOUT occurred!! ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TIMEOUT occurred!! ");
}

TEST(Printers, CStreamOutputWrittenEarlierStaysInOrder) {
  ::testing::internal::CaptureStdout();
  std::fputs("first ", stdout);  // still buffered in the C stream
  // A printer that wrote to the descriptor without flushing the C stream would put this text ahead
  // of "first ".
  stdout_printf("second\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first second\n");
}

// Before a reply line: what the C stream holds goes out first, and a diagnostic left without
// line end is ended; with neither, nothing is added.
TEST(Printers, FinishLineFlushesTheCStreamAndEndsAnOpenDiagnostic) {
  // Writes straight to the descriptor, so text still held in the C stream would come out after it.
  // ASSERT_EQ needs the lambda to return void, and a failure leaves only the lambda.
  const auto direct = [](const char* text) {
    ASSERT_EQ(::write(STDOUT_FILENO, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  };
  ::testing::internal::CaptureStdout();
  std::fputs("buffered ", stdout);
  // Text from the C stream is flushed but gets no line end; only the open text from stdout_printf
  // below gets one.
  stdout_finish_line();
  direct("reply 1\n");
  stdout_printf("open diagnostic");
  stdout_finish_line();
  direct("reply 2\n");
  stdout_finish_line();
  direct("reply 3\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "buffered reply 1\nopen diagnostic\nreply 2\nreply 3\n");
}

TEST(ErrorReporters, SeriousErrorGoesToStandardErrorAndFatalEndsTheProcess) {
  ::testing::internal::CaptureStderr();
  report_serious_error("xdr_tkdev_fail", "Got a bad xdr call.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "xdr_tkdev_fail: Got a bad xdr call.\n");
  // The fatal call runs in a child process, so this one survives; the text is matched against the
  // child's standard error.
  EXPECT_DEATH(report_fatal_error("session", "impossible state"), "session: impossible state");
}

}  // namespace
