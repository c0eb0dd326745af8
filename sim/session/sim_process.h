// A simulated peer started as a separate process for one test: it gets a private work
// folder for the files it writes (capture, counters), prints "port <n>" once it listens,
// and ends when its standard input is closed (the destructor does that, waits for it,
// kills it after a generous deadline, and removes the folder).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/spawn/child_process.h"

class SimProcess {
 public:
  // Starts exe with args; {dir} in an argument stands for the work folder.
  SimProcess(const std::string& exe, const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port it listens on, or 0 when it did not start.
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // A file in the work folder.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // Whole contents of a file of the work folder ("" when missing).
  std::string read(const std::string& name) const;
  // The value of a "name N" line of the counters file "counters", or -1.
  long counter(const std::string& name) const;
  // Waits (up to 20 s) until counter(name) equals value; true when it did.
  bool wait_counter(const std::string& name, long value) const;
  // Closes its input and waits for it to end; its exit status as waitpid reports it.
  int stop();

 private:
  sim_spawn::Child child_;
  int port_ = 0;
  std::string dir_;
};
