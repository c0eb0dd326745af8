// The simulated host as a child process: its control pipe (JSON lines in, events out),
// a private registry folder shared with the test process, and a guaranteed reap.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/spawn/child_process.h"

// A private folder (mode 0700) that the test process and the host both use as their
// registry store; removed with everything in it at the end.
class PrivateRegistry {
 public:
  PrivateRegistry();
  ~PrivateRegistry();
  const std::string& path() const { return path_; }
  // Values under the registry port map's keys (mappings and their owners).
  std::vector<std::string> portmap_values() const;

 private:
  std::string path_;
};

class HostProcess {
 public:
  // extra_env: further NAME=value settings for the host (the address mode, for example).
  explicit HostProcess(const std::string& registry_dir, const std::vector<std::string>& extra_env = {});
  ~HostProcess();  // kills and reaps the process when it still runs
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Started and not yet reaped.
  bool started() const { return child_.started() && !child_.reaped(); }
  pid_t pid() const { return started() ? child_.pid() : -1; }
  bool send(const std::string& line);
  bool send(const char* line) { return send(std::string(line)); }
  // Bytes as they are, without a line end.
  bool send_raw(const std::string& bytes);
  void close_input();
  // The next event, or a null value when none arrived in time (or output ended).
  nlohmann::json next_event(int timeout_ms);
  // Reads events until one named `name` that also passes `match`; every event read is kept
  // in seen(). Null when none arrived in time.
  nlohmann::json wait_for(const std::string& name, int timeout_ms,
                          const std::function<bool(const nlohmann::json&)>& match = nullptr);
  const std::vector<nlohmann::json>& seen() const { return seen_; }
  // Exit code, or -1 when the process did not exit normally within the time.
  int wait_exit(int timeout_ms);
  // What the process wrote on its standard error (kept in a file of the registry folder).
  std::string stderr_text() const;

 private:
  sim_spawn::Child child_;
  std::string buffer_;
  std::string stderr_path_;
  std::vector<nlohmann::json> seen_;
};
