/*
 * Checks sim_spawn by running small system programs and looking at what they received and how they
 * ended. A test fills Options through run(), adds the streams or settings it is about, calls
 * start(), and judges by piped output, files, exit codes or /proc. Where a test both reads a pipe
 * and waits, it reads first, since a program blocked on a full pipe would not end. The tests need
 * /proc and the usual sh, cat, env and sleep.
 */
#include "sim/spawn/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace {

using sim_spawn::Child;
using sim_spawn::Options;
using sim_spawn::Stream;
using Clock = std::chrono::steady_clock;

// Everything readable from fd until its end, or until 10 s passed.
std::string read_all(int fd) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives. When
    // the writers have closed, poll reports the hang-up and read returns 0, which ends the loop.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Options run(std::vector<std::string> argv) {
  Options o;
  o.argv = std::move(argv);
  return o;
}

// True when `pid` is neither running nor a zombie of this process.
bool gone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) != 0; }

// A directory that lives as long as the object. The path stays empty when mkdtemp fails, and the
// destructor then removes nothing.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/sim-spawn-test-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // Taking an error code keeps remove_all from throwing out of the destructor over a file it
    // cannot remove.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ChildProcess, PipesCarryInputToTheProgramAndItsOutputsBack) {
  // After -c and the script, sh takes the next argument as $0, so "ignored-name" is never an input
  // file for cat.
  Options o = run({"/bin/sh", "-c", "cat; echo to-err >&2", "ignored-name"});
  o.in = Stream::pipe();
  o.out = Stream::pipe();
  o.err = Stream::pipe();
  Child child = sim_spawn::start(o);
  ASSERT_TRUE(child.started());
  ASSERT_GE(child.in(), 0);
  const std::string input = "first line\nsecond \x01 line\n";
  // The input is far smaller than a pipe's buffer, so it can be written whole before anyone reads
  // the output.
  ASSERT_EQ(::write(child.in(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // cat ends only at the end of its input; without this close, read_all would run to its 10 s
  // limit.
  child.close_in();
  EXPECT_EQ(read_all(child.out()), input);
  EXPECT_EQ(read_all(child.err()), "to-err\n");
  ASSERT_TRUE(child.wait(10000));
  EXPECT_EQ(sim_spawn::exit_code(child.status()), 0);
}

TEST(ChildProcess, StandardInputFromADescriptorOrAFileAndOutputOnNull) {
  TempDir dir;
  const std::string in_path = dir.path() + "/in";
  std::ofstream(in_path) << "from the file\n";
  {
    Options o = run({"/bin/cat"});
    o.in = Stream::file(in_path);
    o.out = Stream::pipe();
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(read_all(child.out()), "from the file\n");
    EXPECT_TRUE(child.wait(10000));
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The five bytes wait in the pipe. With the write end closed before the start, cat gets them
    // and then the end of input.
    ASSERT_EQ(::write(fds[1], "held\n", 5), 5);
    ::close(fds[1]);
    Options o = run({"/bin/cat"});
    o.in = Stream::descriptor(fds[0]);
    o.out = Stream::pipe();
    // The parent's copy of the read end is closed right after the start, so the program must be
    // reading through a copy of its own.
    Child child = sim_spawn::start(o);
    ::close(fds[0]);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(read_all(child.out()), "held\n");
    EXPECT_TRUE(child.wait(10000));
  }
  {
    // The echoed text cannot be observed, so the program inspects its own outputs: test -c fails
    // on a pipe or a regular file, and the exit code carries the result.
    Options o = run({"/bin/sh", "-c", "echo lost; echo lost >&2; test -c /dev/stdout && test -c /dev/stderr"});
    o.out = Stream::null();
    o.err = Stream::null();
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait(10000));
    EXPECT_EQ(sim_spawn::exit_code(child.status()), 0) << "both outputs are the null device";
  }
}

TEST(ChildProcess, StandardErrorToAFileIsCreatedPrivateAndAppended) {
  TempDir dir;
  const std::string err_path = dir.path() + "/stderr.log";
  // The second run finds the file already there: truncating it would leave only "two".
  for (const char* text : {"one", "two"}) {
    Options o = run({"/bin/sh", "-c", std::string("echo ") + text + " >&2"});
    o.err = Stream::file(err_path);
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait(10000));
  }
  EXPECT_EQ(file_text(err_path), "one\ntwo\n");
  struct stat info{};
  ASSERT_EQ(::stat(err_path.c_str(), &info), 0);
  // No permission for group or others: 0600 & 0077 is 0, while 0644 would leave 0044.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(ChildProcess, TheEnvironmentIsTheGivenOneOrThisProcesss) {
  ScopedEnv mark("SIM_SPAWN_TEST_MARK", "from-parent");
  {
    Options o = run({"/usr/bin/env"});
    o.environment = std::vector<std::string>{"ONE=1", "TWO=two words"};
    o.out = Stream::pipe();
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    // The whole output is compared, so the parent's mark or any other inherited variable would
    // fail the test.
    EXPECT_EQ(read_all(child.out()), "ONE=1\nTWO=two words\n");
  }
  {
    Options o = run({"/usr/bin/env"});
    o.out = Stream::pipe();
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    // The newlines on both sides demand a full line, so the mark must also have another entry
    // before it.
    EXPECT_NE(read_all(child.out()).find("\nSIM_SPAWN_TEST_MARK=from-parent\n"), std::string::npos);
  }
}

// The signal masks of /proc/<pid>/status ("SigIgn:", "SigBlk:") of a program.
unsigned long long mask_of(const std::string& status, const std::string& field) {
  // The newline in the search ties the name to the start of a line; the 2 skips that newline and
  // the colon, and strtoull skips the tab. A missing field gives all bits set, so the checks for a
  // clear bit fail instead of passing by accident.
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

// Signal n is bit n - 1: SIGPIPE, 13, is bit 12, or 0x1000.
bool has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1u; }

// This process ignores the end signals, blocks SIGTERM and holds an inheritable
// descriptor; a started program sees none of it unless told to inherit.
TEST(ChildProcess, TheProgramGetsDefaultEndSignalsNoBlockedSignalAndNoStrayDescriptor) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old[3];
  const int ignored[3] = {SIGPIPE, SIGINT, SIGHUP};
  // The old actions are kept, because ignoring a signal applies to the whole process and would
  // carry over into later tests.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &old[i]), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec

  struct Case {
    const char* what;
    std::vector<int> inherited_signals;
    bool inherit_descriptors;
  };
  // The second case lets only SIGINT through, so SIGPIPE and SIGHUP must be back at their defaults
  // in both.
  for (const Case& c : {Case{"defaults", {}, false}, Case{"SIGINT and descriptors inherited", {SIGINT}, true}}) {
    SCOPED_TRACE(c.what);
    // cat prints its own status, so the masks are those the started program really has.
    Options o = run({"/bin/cat", "/proc/self/status"});
    o.out = Stream::pipe();
    o.inherited_signals = c.inherited_signals;
    o.inherit_descriptors = c.inherit_descriptors;
    Child child = sim_spawn::start(o);
    ASSERT_TRUE(child.started());
    const std::string status = read_all(child.out());
    const unsigned long long ign = mask_of(status, "SigIgn");
    EXPECT_FALSE(has(ign, SIGPIPE));
    EXPECT_FALSE(has(ign, SIGHUP));
    EXPECT_EQ(has(ign, SIGINT), !c.inherited_signals.empty());
    EXPECT_EQ(mask_of(status, "SigBlk"), 0u);

    // An inherited descriptor keeps its number, so the shell can look for fds[1] under its own
    // /proc entry; test exits with 0 when it is there and 1 when it is not.
    Options probe = run({"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(fds[1])});
    probe.inherit_descriptors = c.inherit_descriptors;
    Child prober = sim_spawn::start(probe);
    ASSERT_TRUE(prober.started());
    ASSERT_TRUE(prober.wait(10000));
    EXPECT_EQ(sim_spawn::exit_code(prober.status()), c.inherit_descriptors ? 0 : 1);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &old[i], nullptr);
}

TEST(ChildProcess, AWaitEndsAtItsTimeAndEndingKillingAndDestroyingLeaveNoZombie) {
  // A wait with a time-out returns at that time while the program runs on.
  Child sleeper = sim_spawn::start(run({"/bin/sleep", "30"}));
  ASSERT_TRUE(sleeper.started());
  const auto begun = Clock::now();
  EXPECT_FALSE(sleeper.wait(200));
  const auto took = Clock::now() - begun;
  // The lower bound shows that the wait did not give up early; the upper one is far below the 30 s
  // sleep, so the wait cannot have lasted until the program ended.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(sleeper.running());
  // SIGTERM ends it within the grace time.
  const pid_t sleeper_pid = sleeper.pid();
  // True means that the signal was enough within the grace time. The exit code is then 128 + 15 =
  // 143.
  EXPECT_TRUE(sleeper.end(SIGTERM, 10000));
  ASSERT_TRUE(sleeper.reaped());
  EXPECT_TRUE(WIFSIGNALED(sleeper.status()) && WTERMSIG(sleeper.status()) == SIGTERM);
  EXPECT_EQ(sim_spawn::exit_code(sleeper.status()), 128 + SIGTERM);
  EXPECT_TRUE(gone(sleeper_pid));

  // A program that ignores SIGTERM is killed after the grace time.
  Child stubborn = sim_spawn::start(run({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"}));
  ASSERT_TRUE(stubborn.started());
  ::usleep(200 * 1000);  // the trap is set before the end is asked for
  // False means that SIGKILL was needed. An ignored signal stays ignored across exec, and exec
  // keeps the process id, so the sleep itself withstands the SIGTERM.
  EXPECT_FALSE(stubborn.end(SIGTERM, 300));
  EXPECT_TRUE(WIFSIGNALED(stubborn.status()) && WTERMSIG(stubborn.status()) == SIGKILL);
  EXPECT_TRUE(gone(stubborn.pid()));

  // A program that ended by itself is reaped by a wait and by running().
  Child quick = sim_spawn::start(run({"/bin/sh", "-c", "exit 7"}));
  ASSERT_TRUE(quick.started());
  ASSERT_TRUE(quick.wait(10000));
  // The status can still be read after the process has been reaped.
  EXPECT_EQ(sim_spawn::exit_code(quick.status()), 7);
  EXPECT_FALSE(quick.running());
  EXPECT_TRUE(gone(quick.pid()));

  // Destroyed while it runs: killed and reaped.
  pid_t dropped = -1;
  {
    Child child = sim_spawn::start(run({"/bin/sleep", "30"}));
    ASSERT_TRUE(child.started());
    dropped = child.pid();
    // The move hands over the process: the source no longer counts as started, and the end of the
    // block has to kill the sleep through the new owner.
    Child moved = std::move(child);
    EXPECT_FALSE(child.started());
    EXPECT_EQ(moved.pid(), dropped);
  }
  EXPECT_TRUE(gone(dropped));
}

TEST(ChildProcess, AProgramThatCannotStartGivesTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int error;
  };
  for (const Case& c : {Case{"no such program", {"/nonexistent/program"}, ENOENT},
                        Case{"no program", {}, EINVAL},
                        Case{"no search along PATH", {"sh", "-c", "exit 0"}, ENOENT}}) {
    SCOPED_TRACE(c.what);
    Options o = run(c.argv);
    o.out = Stream::pipe();
    // Starts at 0, so the expected code can only come from start().
    int error = 0;
    Child child = sim_spawn::start(o, &error);
    EXPECT_FALSE(child.started());
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(child.out(), -1) << "no pipe end is left open";
  }
}

}  // namespace
