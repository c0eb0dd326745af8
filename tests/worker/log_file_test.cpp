#include "worker/log_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/forked_child.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brantel-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("PROGRAMDATA", dir_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("PROGRAMDATA");
  }
  fs::path logs() const { return dir_ / "QUELLMAR" / "logs"; }

  fs::path dir_;
};

// 2025-03-05 12:00:00 UTC
constexpr std::time_t kMarch5Noon = 1741176000;

TEST_F(LogFileTest, WritesStampedLinesToTheDailyFile) {
  logLineAt("first line", kMarch5Noon);
  logLineAt("零件 second", kMarch5Noon + 61);
  const fs::path file = logs() / "worker-20250305.log";
  EXPECT_EQ(logFilePathAt(kMarch5Noon), file.string());
  EXPECT_EQ(readFile(file), "2025-03-05 12:00:00 first line\n2025-03-05 12:01:01 零件 second\n");
}

TEST_F(LogFileTest, LinesOnEitherSideOfMidnightGoToTheirOwnDay) {
  const std::time_t midnight = kMarch5Noon + 12 * 3600;  // 2025-03-06 00:00:00
  logLineAt("before", midnight - 1);
  logLineAt("after", midnight);
  EXPECT_EQ(readFile(logs() / "worker-20250305.log"), "2025-03-05 23:59:59 before\n");
  EXPECT_EQ(readFile(logs() / "worker-20250306.log"), "2025-03-06 00:00:00 after\n");
}

TEST_F(LogFileTest, RecreatesDeletedFoldersAndUsesTodaysFile) {
  logLine("one");
  fs::remove_all(dir_ / "QUELLMAR");
  logLine("two");
  const std::string path = logFilePath();
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_TRUE(std::regex_match(path, std::regex(".*/QUELLMAR/logs/worker-[0-9]{8}\\.log")));
  EXPECT_TRUE(std::regex_match(readFile(path), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} two\n")));
}

// The day's file is kept open between lines; one deleted under the running worker is
// created again at its path, so later lines are not lost into an unlinked file.
TEST_F(LogFileTest, RecreatesTheDaysFileDeletedBetweenLines) {
  const fs::path file = logs() / "worker-20250305.log";
  logLineAt("one", kMarch5Noon);
  fs::remove(file);
  logLineAt("two", kMarch5Noon + 1);
  logLineAt("three", kMarch5Noon + 2);
  EXPECT_EQ(readFile(file), "2025-03-05 12:00:01 two\n2025-03-05 12:00:02 three\n");
}

// Without PROGRAMDATA the base folder of a fresh account may not exist yet: every
// missing folder on the way is created.
TEST_F(LogFileTest, CreatesAMissingStateFolder) {
  const char* savedXdg = std::getenv("XDG_STATE_HOME");
  const std::string xdg = savedXdg != nullptr ? savedXdg : "";
  unsetenv("PROGRAMDATA");
  setenv("XDG_STATE_HOME", (dir_ / "state" / "deep").c_str(), 1);
  logLineAt("fresh", kMarch5Noon);
  EXPECT_EQ(readFile(dir_ / "state" / "deep" / "QUELLMAR" / "logs" / "worker-20250305.log"),
            "2025-03-05 12:00:00 fresh\n");
  savedXdg != nullptr ? setenv("XDG_STATE_HOME", xdg.c_str(), 1) : unsetenv("XDG_STATE_HOME");
}

TEST_F(LogFileTest, UnusableBaseFolderLosesOnlyTheFileLine) {
  std::ofstream(dir_ / "file") << "x";
  setenv("PROGRAMDATA", (dir_ / "file").c_str(), 1);
  testing::internal::CaptureStderr();
  logLineAt("still echoed", kMarch5Noon);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "still echoed\n");
}

// What a call did in a child process of its own: whether it ended within the time limit
// (it is killed otherwise) and what it wrote on standard error. Changes to the environment
// made by the call stay in the child.
struct ChildRun {
  bool ended = false;
  std::string err;
};

ChildRun runInChild(const std::function<void()>& call, const fs::path& errFile, int timeoutMs = 5000) {
  ChildRun run;
  ForkedChild child = start_child([&] {
    const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 3;
    call();
    std::fflush(stderr);
    return 0;
  });
  if (!child.started()) return run;
  run.ended = child.wait(timeoutMs).exited_with(0);
  run.err = readFile(errFile);
  return run;
}

// Something other than a regular file at the day's path: the call returns at once (a FIFO
// without a reader must not hold it in open), the lines go to standard error alone, with
// one note saying so, and what is at the path is left as it was.
TEST_F(LogFileTest, SomethingElseThanAFileAtTheDaysPathLeavesStandardErrorAlone) {
  struct Odd {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> unchanged;
  };
  const fs::path target = dir_ / "target.txt";
  const Odd odds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::is_empty(p); }},
      {"link to a file",
       [&](const fs::path& p) {
         std::ofstream(target) << "kept\n";
         fs::create_symlink(target, p);
       },
       [&](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)) && readFile(target) == "kept\n"; }},
  };
  for (const Odd& odd : odds) {
    SCOPED_TRACE(odd.name);
    fs::remove_all(dir_ / "QUELLMAR");
    fs::remove(target);
    fs::create_directories(logs());
    const fs::path file = logs() / "worker-20250305.log";
    odd.make(file);
    const ChildRun run = runInChild(
        [] {
          logLineAt("one", kMarch5Noon);
          logLineAt("two", kMarch5Noon + 1);
        },
        dir_ / "stderr.txt");
    EXPECT_TRUE(run.ended) << "the log call did not return";
    EXPECT_EQ(run.err, "log file " + file.string() + " is not a regular file; logging to standard error only\none\ntwo\n");
    EXPECT_TRUE(odd.unchanged(file));
  }
}

// A line of the next day whose file is a regular one again is written to it.
TEST_F(LogFileTest, AFileAtTheNextDaysPathIsWrittenAgain) {
  fs::create_directories(logs());
  ASSERT_EQ(mkfifo((logs() / "worker-20250305.log").c_str(), 0600), 0);
  const ChildRun run = runInChild(
      [] {
        logLineAt("fifo day", kMarch5Noon);
        logLineAt("next day", kMarch5Noon + 24 * 3600);
      },
      dir_ / "stderr.txt");
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(readFile(logs() / "worker-20250306.log"), "2025-03-06 12:00:00 next day\n");
}

TEST(LogBaseFolder, ProgramDataThenXdgStateThenHome) {
  struct Case {
    const char* programData;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/pd", "/xdg", "/home/u", "/pd"},
      {"", "/xdg", "/home/u", ""},  // an empty PROGRAMDATA is used as it is
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {nullptr, "", "/home/u", "/home/u/.local/state"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state"},
      {nullptr, nullptr, nullptr, std::nullopt},  // no folder at the file-system root
      {nullptr, "", "", std::nullopt},
  };
  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome != nullptr ? savedHome : "";
  auto set = [](const char* name, const char* v) { v != nullptr ? setenv(name, v, 1) : unsetenv(name); };
  for (const Case& c : cases) {
    set("PROGRAMDATA", c.programData);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(logBaseFolder(), c.want);
  }
  unsetenv("PROGRAMDATA");
  unsetenv("XDG_STATE_HOME");
  set("HOME", savedHome != nullptr ? home.c_str() : nullptr);
}

// With no base folder nothing is created (above all not below the file-system root) and a
// line goes to standard error alone, with one note saying so. Run in a child process, so
// the environment of the tests stays as it is.
TEST(LogBaseFolder, WithoutABaseFolderLinesGoToStandardErrorOnly) {
  char pattern[] = "/tmp/brantel-log-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // 1999-01-01 12:00:00 UTC: a day whose file no run of the worker writes.
  constexpr std::time_t kOldDay = 915192000;
  const fs::path atRoot = "/.local/state/QUELLMAR/logs/worker-19990101.log";
  const bool rootFileBefore = fs::exists(atRoot);
  const ChildRun run = runInChild(
      [] {
        unsetenv("PROGRAMDATA");
        unsetenv("XDG_STATE_HOME");
        unsetenv("HOME");
        setenv("TZ", "UTC", 1);
        tzset();
        if (logBaseFolder().has_value() || !logFilePathAt(kOldDay).empty()) _exit(4);
        logLineAt("alone one", kOldDay);
        logLineAt("alone two", kOldDay);
      },
      dir / "stderr.txt");
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.err,
            "no log folder: PROGRAMDATA, XDG_STATE_HOME and HOME name none; logging to standard error only\n"
            "alone one\nalone two\n");
  if (!rootFileBefore) {
    EXPECT_FALSE(fs::exists(atRoot)) << "a log file was made below the root";
  }
  fs::remove_all(dir);
}

}  // namespace
