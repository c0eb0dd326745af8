// A private world for one start-up or bootstrap test: a temporary folder (mode 0700) that
// holds the registry folder (BRANTEL_REGISTRY_DIR, where the agent's socket lies), the
// log folder (OST_LOG_DIR) and the user's data folder (XDG_DATA_HOME); every process-wide
// record of the framework and the bootstrap is reset before and after; the settings the
// start-up reads are cleared for the test and restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bootstrap_temp_dir.h"

// Resets every process-wide record the start-up sequence and the bootstrap touch.
void reset_framework_state();

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or with nullptr removes) a variable for the rest of the test.
  void set_env(const char* name, const char* value);

  bootstrap_temp_dir temp_;
  std::string registry_dir_;
  std::string log_dir_;
  std::string data_dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Number of threads and of open descriptors of this process.
size_t thread_count();
size_t descriptor_count();
// Waits (up to 10 s) until the process has at most that many threads, and answers the
// count: a joined thread may still be listed for a moment while the kernel ends it.
size_t settled_thread_count(size_t at_most);
