// Helpers of the message-module tests: starting a program with a chosen environment,
// waiting for it to end, and waiting for a condition, all with generous deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/spawn/child_process.h"

// A program number of its own for every module this test process starts.
int32_t fresh_program();

// Polls the condition every 20 ms until it holds or the time is up; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Starts argv[0] with this process's environment minus the module's switches and the
// address-mode settings, plus extra_env ("NAME=value"); not started() when it cannot be.
sim_spawn::Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// Waits for the process to end and answers its exit code (128 + signal when killed);
// -1 when it did not end within the time (it is then killed and reaped).
int wait_exit(sim_spawn::Child& child, std::chrono::seconds limit);
