// Test code run in a forked child: how it ended, the time limit of the wait, the pipes to
// and from it, and that no child outlives its handle unless it is given up.
#include "tests/support/forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// True when `pid` is neither running nor a zombie of this process.
bool gone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) != 0; }

std::string text_of(const ChildEnd& end) {
  std::ostringstream out;
  out << end;
  return out.str();
}

TEST(ForkedChild, ReportsHowTheChildEnded) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int exit_code;
    int signal;
    const char* message;
  };
  const Case cases[] = {
      {"returns 0", [] { return 0; }, 0, 0, "the child exited with 0"},
      {"returns 3", [] { return 3; }, 3, 0, "the child exited with 3"},
      {"raises SIGABRT", [] { ::signal(SIGABRT, SIG_DFL); ::raise(SIGABRT); return 0; }, -1, SIGABRT,
       "the child was ended by signal 6"},
      {"throws", []() -> int { throw std::runtime_error("x"); }, kChildThrew, 0, "the child exited with 126"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForkOptions options;
    options.name = "the child";
    const ChildEnd end = run_child(c.body, 10000, options);
    EXPECT_TRUE(end.started);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, c.exit_code);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.exited_with(0), c.exit_code == 0);
    EXPECT_EQ(text_of(end).rfind(c.message, 0), 0u) << text_of(end);
  }
}

// A child that never ends is killed at the limit and reaped, and the wait says so; a
// later wait gives the same answer at once.
TEST(ForkedChild, AChildStillRunningAtTheLimitIsKilledAndReaped) {
  ForkedChild child = start_child([] {
    for (int i = 0; i < 300; ++i) ::usleep(100000);
    return 0;
  });
  ASSERT_TRUE(child.started());
  const pid_t pid = child.pid();
  const auto start = Clock::now();
  const ChildEnd end = child.wait(200);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_FALSE(end.exited_with(0));
  EXPECT_EQ(text_of(end), "the child process was still running after 200 ms and was killed");
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(child.wait(10000).timed_out);
}

// The child sees the end of its input once the test closes its end (it holds no copy of
// that end itself), and what it writes comes back through its output.
TEST(ForkedChild, PipesCarryInputToTheChildAndItsReportBack) {
  ForkOptions options;
  options.pipe_in = true;
  options.pipe_out = true;
  ForkedChild child = start_child(
      [] {
        char buffer[64];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
          if (::write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) return 2;
        }
        return n == 0 ? 0 : 1;
      },
      options);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(::write(child.in(), "report", 6), 6);
  EXPECT_EQ(child.read_out(3, 5000), "rep");
  child.close_in();
  EXPECT_EQ(child.read_out(SIZE_MAX, 5000), "ort");
  EXPECT_TRUE(child.wait(5000).exited_with(0));
}

// Reading stops at the time limit when the child writes nothing and keeps its output open.
TEST(ForkedChild, AReadOfASilentChildEndsAtItsTime) {
  ForkOptions options;
  options.pipe_out = true;
  ForkedChild child = start_child(
      [] {
        for (int i = 0; i < 300; ++i) ::usleep(100000);
        return 0;
      },
      options);
  ASSERT_TRUE(child.started());
  const auto start = Clock::now();
  EXPECT_EQ(child.read_out(1, 200), "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const ChildEnd end = child.kill();
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_FALSE(end.timed_out);
}

// Dropping the handle kills and reaps a running child; a child given up is left to the
// caller, who reaps it.
TEST(ForkedChild, TheHandleEndsItsChildUnlessItIsGivenUp) {
  const auto sleeper = [] {
    for (int i = 0; i < 300; ++i) ::usleep(100000);
    return 0;
  };
  pid_t dropped = -1;
  {
    ForkedChild child = start_child(sleeper);
    ASSERT_TRUE(child.started());
    dropped = child.pid();
  }
  EXPECT_TRUE(gone(dropped));

  ForkedChild child = start_child([] { return 4; });
  ASSERT_TRUE(child.started());
  const pid_t released = child.release();
  EXPECT_FALSE(child.started());
  int status = 0;
  ASSERT_EQ(::waitpid(released, &status, 0), released);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
}

}  // namespace
