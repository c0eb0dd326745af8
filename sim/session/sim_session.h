// A whole simulated host session, the way the end-to-end tests and the simulated-session
// program use it: a private registry folder (mode 0700), the simulated host (its events are
// drained on a thread of their own, so the host never blocks on a full pipe), and the
// simulated name server holding the host's session record (built from the host's `ready`
// event), listening on a free port. worker_environment() gives the settings that make an
// unchanged `brantel` find that session: BRANTEL_REGISTRY_DIR, OSTNMSPORT,
// HOST_COMM_MSG_EXE (the simulated message module), a private PROGRAMDATA for its log.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/session/host_process.h"
#include "sim/session/sim_process.h"

namespace sim_session {

// Paths of the simulated programs (filled in by the build).
const char* msg_module_exe();
const char* name_server_exe();

// Milliseconds since an arbitrary start (steady clock).
long long now_ms();

// The session record a name server hands out for the host of a `ready` event: one
// records-file line of the simulated name server.
std::string session_record_line(const nlohmann::json& ready);

class SimSession {
 public:
  SimSession();
  ~SimSession();
  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  // Everything started and the host announced itself.
  bool ok() const { return ok_; }
  std::string failure() const { return failure_; }
  const std::string& registry() const { return registry_.path(); }
  const nlohmann::json& ready() const { return ready_; }
  pid_t host_pid() const { return host_ ? host_->pid() : -1; }
  int name_server_port() const { return name_server_ ? name_server_->port() : 0; }
  // Folder of the worker's daily log (its PROGRAMDATA).
  std::string program_data() const { return registry_.path() + "/programdata"; }

  // A control command to the host (one JSON line).
  bool send(const std::string& command);
  // Sends a command and waits for its `ok` (or `error`) event; true on `ok`.
  bool command(nlohmann::json command, int timeout_ms = 15000);
  // Waits for an event named `name` passing `match`, seen at or after index `from` of
  // events(); null when none came in time.
  nlohmann::json wait_event(const std::string& name, int timeout_ms,
                            const std::function<bool(const nlohmann::json&)>& match = nullptr,
                            size_t from = 0);
  // A copy of every event read so far, in order.
  std::vector<nlohmann::json> events() const;
  size_t event_count() const;
  // Kills the host (SIGKILL) and reaps it.
  void kill_host();
  // Ends the host with `quit` and waits for it; its exit code or -1.
  int stop_host();

  // The environment for the worker: this process's, with the session's settings and `extra`
  // ("NAME=value") put over it. With private_log the worker's daily log goes to a folder of
  // the session (PROGRAMDATA), removed with it; else it goes where the caller's settings say.
  std::vector<std::string> worker_environment(const std::vector<std::string>& extra = {},
                                              bool private_log = true) const;

  // Port-map values and named-lock files (".mutex/*.ref") of the registry folder now.
  std::set<std::string> portmap_entries() const;
  std::set<std::string> lock_names() const;
  // True while some process holds the named lock `name` (a ".ref" file name without it).
  bool lock_held(const std::string& name) const;

 private:
  void drain();

  PrivateRegistry registry_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<SimProcess> name_server_;
  nlohmann::json ready_;
  bool ok_ = false;
  std::string failure_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  bool stop_drain_ = false;
  bool host_gone_ = false;
  std::thread drainer_;
};

}  // namespace sim_session
