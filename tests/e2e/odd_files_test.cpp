// Files that are not what they should be, end to end: the production worker on the
// simulated session with a FIFO at its day's log path and a folder at the port-map entry
// that its callback service takes first. It serves as usual and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "tests/e2e/e2e_case.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kCallMs = 120000;  // generous: a loaded machine, sanitizers

// Today's log file of a worker whose PROGRAMDATA is the session's.
fs::path todays_log(const SimSession& session) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "worker-%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fs::path(session.program_data()) / "QUELLMAR" / "logs" / name;
}

// The mapping that the worker's callback service registers first: version 1 of the lowest
// transient number that nothing in the port map names yet.
fs::path first_free_mapping(const SimSession& session) {
  const fs::path map = fs::path(session.registry()) / "Software" / "OST" / "volatile_portmap";
  for (unsigned long program = 0x40000000; program < 0x40000000 + 64; ++program) {
    const std::string prefix = "rpc:" + std::to_string(program) + ":";
    bool named = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(map, ec))
      named |= entry.path().filename().string().rfind(prefix, 0) == 0;
    if (!named) return map / (prefix + "1");
  }
  return {};
}

TEST(EndToEndOddFiles, AFifoAtTheLogAndAFolderAtThePortMapEntryStopNothing) {
  fs::path log;
  fs::path mapping;
  Case c({}, Input::pipe, [&](SimSession& session) {
    log = todays_log(session);
    fs::create_directories(log.parent_path());
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    mapping = first_free_mapping(session);
    ASSERT_FALSE(mapping.empty());
    fs::create_directories(mapping);
  });
  ASSERT_TRUE(c.session.ok()) << c.session.failure();
  ASSERT_TRUE(c.connect()) << c.worker->stderr_text();
  auto& w = *c.worker;
  EXPECT_EQ(w.ask("1\tping", kCallMs), ok_line("1", R"({"pong":true,"workerVersion":"0.1.1"})"));
  EXPECT_EQ(w.ask("2\tquit", kCallMs), ok_line("2", R"({"bye":true})"));
  EXPECT_EQ(w.wait_exit(kCallMs), 0) << w.stderr_text();
  c.expect_clean();
  // The log lines went to standard error alone, said once; the FIFO is left as it was.
  const std::string err = w.stderr_text();
  const std::string note = "log file " + log.string() + " is not a regular file; logging to standard error only";
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find(note), err.rfind(note)) << err;
  EXPECT_NE(err.find("worker exiting"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(log)));
  // The folder was taken over: the registration written in its place is gone with the worker.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(mapping, ec))) << mapping;
}

}  // namespace
}  // namespace e2e
