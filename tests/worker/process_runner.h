// Runs an executable with the given environment, feeds its standard input and collects
// its standard output and error, within a time limit.
#pragma once

#include <map>
#include <string>

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;         // -1 when it did not exit normally
  bool timedOut = false;
  std::string unreadInput;   // input bytes the process left in its standard input pipe
};

// extraEnv entries replace or add to the current environment; a value of "\x01unset"
// removes the variable.
ProcessResult runProcess(const std::string& exe, const std::map<std::string, std::string>& extraEnv,
                         const std::string& input, int timeoutMs = 20000);

inline const char* kUnset = "\x01unset";
