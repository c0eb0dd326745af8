// Runs an executable with the given environment, feeds its standard input and collects
// its standard output and error, within a time limit.
#pragma once

#include <map>
#include <string>

#include "sim/spawn/child_process.h"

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

// Runs the executable with the given descriptors as its standard input and output
// (standard error on /dev/null) and waits for it: its exit code, or -1 when it did not
// exit normally within the time limit (it is then killed).
int runWithStreams(const std::string& exe, const std::map<std::string, std::string>& extraEnv, int stdinFd,
                   int stdoutFd, int timeoutMs = 20000);

inline const char* kUnset = "\x01unset";

// A running process whose standard input is written and whose standard output is read
// step by step, as a controlling program talks to the worker.
class ChildProcess {
 public:
  // Standard error goes to /dev/null, or with closedStderr to a pipe whose read end is closed.
  ChildProcess(const std::string& exe, const std::map<std::string, std::string>& extraEnv,
               bool closedStderr = false);
  ~ChildProcess();  // closes the pipes and kills the process when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return child_.started() && !child_.reaped(); }
  int pid() const { return started() ? child_.pid() : -1; }
  bool write(const std::string& bytes);
  // The next output line with its LF, or what arrived before the time limit or end of output.
  std::string readLine(int timeoutMs);
  void closeInput();
  // The exit code, or -1 when the process did not exit normally within the time limit.
  int wait(int timeoutMs);

 private:
  sim_spawn::Child child_;
  std::string pending_;
};
