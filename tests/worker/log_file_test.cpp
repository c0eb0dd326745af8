#include "worker/log_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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

TEST(LogBaseFolder, ProgramDataThenXdgStateThenHome) {
  struct Case {
    const char* programData;
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/pd", "/xdg", "/home/u", "/pd"},
      {"", "/xdg", "/home/u", ""},  // an empty PROGRAMDATA is used as it is
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {nullptr, "", "/home/u", "/home/u/.local/state"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state"},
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

}  // namespace
