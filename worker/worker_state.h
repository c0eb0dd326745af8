// Process-wide state of the worker, kept from start-up to the end of the process.
#pragma once

#include <string>

#include "toolkit/vocabulary/tk_types.h"

inline constexpr const char* kWorkerVersion = "0.1.1";
inline constexpr const char* kProductName = "Ostrane Designer";

struct WorkerState {
  std::string sessionId;            // connected host session's id; empty when unknown
  peer_handle processHandle{-1, -1};
  model_handle lastModel = nullptr;  // last model opened or seen as current
};

WorkerState& workerState();
