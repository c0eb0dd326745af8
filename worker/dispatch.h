// Method dispatch and the handlers of the session, model, parameter and export methods.
// Every failure is thrown as std::runtime_error carrying a UTF-8 message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/vocabulary/tk_types.h"

// The most arguments any method reads; the request loop leaves out the fields after them.
inline constexpr size_t kMaxRequestArgs = 2;

// Runs a request and puts its result (a JSON text) into payload, whose old content it
// replaces and whose capacity it may keep.
void dispatchRequest(std::string_view method, const std::vector<std::string>& args, std::string& payload);
// The same, the result returned.
std::string dispatchRequest(std::string_view method, const std::vector<std::string>& args);

// The model a request works on: the host's current model, else the last model that is
// still known to the host, else none (nullptr).
model_handle resolveCurrentModel();

const char* modelTypeName(model_type_code type);
std::string modelName(model_handle model);
std::string modelDirectory(model_handle model);

std::string sessionInfoJson();
std::string modelListJson();

// Failure of a request: the message becomes the "E_NATIVE" reply.
[[noreturn]] void fail(const std::string& message);
