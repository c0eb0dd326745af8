// Handlers of the parameter methods and of the export method; each works on the model
// that dispatchRequest resolved and throws std::runtime_error on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/vocabulary/tk_types.h"

// {"type":...,"value":...} of a parameter's current value; {"type":"unknown","value":null}
// when the value cannot be read.
std::string paramValueJson(const parameter_ref& param);
// The JSON array of every parameter of the model, "[]" when they cannot be visited.
std::string paramListJson(model_handle model);
// Visit action: appends one entry of the parameter to the list text in app_data.
TkError paramVisitAction(parameter_ref* param, TkError status, void* app_data);

// True when the whole text is a finite decimal number (leading blanks and a sign allowed,
// no hexadecimal, infinity or NaN forms), read in the classic locale.
bool parseFiniteDecimal(std::string_view text, double& value);

std::string paramListMethod(model_handle model);
std::string paramGetMethod(model_handle model, const std::vector<std::string>& args);
std::string paramSetMethod(model_handle model, const std::vector<std::string>& args);

// Removes at most one known interchange extension (compared ignoring ASCII case).
std::string stripExportExtension(const std::string& path);
// The first of path, path + each extension of the format that is a readable regular file.
std::string locateExportedFile(const std::string& requested, const std::string& format, bool& exists,
                               int64_t& size);
std::string exportModelMethod(model_handle model, const std::vector<std::string>& args);
