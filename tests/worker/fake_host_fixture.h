// Fixture of the in-process handler tests: a fresh fake host session and fresh worker state.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_toolkit/fake_toolkit.h"
#include "worker/dispatch.h"
#include "worker/worker_state.h"

class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_tk::reset();
    workerState() = WorkerState{};
  }
  void TearDown() override {
    EXPECT_EQ(fake_tk::calls().badFrees, 0) << "an array was freed twice or was never handed out";
    EXPECT_EQ(fake_tk::calls().arraysFreed, fake_tk::calls().arraysHandedOut) << "every array is released";
    fake_tk::reset();
  }

  static fake_tk::Script& host() { return fake_tk::script(); }
  static fake_tk::Calls& calls() { return fake_tk::calls(); }

  // Adds a model and returns it for further scripting.
  static fake_tk::Model& addModel(uintptr_t handle, const std::u16string& name, model_type_code type = TK_MDL_PART,
                                  const std::u16string& directory = u"/models") {
    fake_tk::Model& m = host().models[handle];
    m.name = name;
    m.type = type;
    m.directory = directory;
    return m;
  }

  static std::string call(const std::string& method, const std::vector<std::string>& args = {}) {
    return dispatchRequest(method, args);
  }

  // The message the request fails with, or "(no failure)".
  static std::string failure(const std::string& method, const std::vector<std::string>& args = {}) {
    try {
      dispatchRequest(method, args);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  static std::string pid() { return std::to_string(::getpid()); }
};
