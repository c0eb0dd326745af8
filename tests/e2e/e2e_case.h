// One end-to-end case: a simulated session of its own (registry folder, host, name
// server, ports), the unchanged worker connected to it, and the check that the worker
// leaves nothing behind (processes, port-map entries, named locks and their files).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_session.h"

namespace e2e {

class Case {
 public:
  // Starts the session and the worker; connected() tells whether the worker answered.
  explicit Case(const std::vector<std::string>& extra_env = {}, Input input = Input::pipe)
      : Case(extra_env, input, nullptr) {}
  // The same, with `prepare` run on the session before the worker starts (files put in
  // its way); what it leaves in the port map and among the locks counts as there before.
  Case(const std::vector<std::string>& extra_env, Input input, const std::function<void(SimSession&)>& prepare) {
    start_worker(extra_env, input, prepare);
  }
  // Starts the session only: the worker follows with start_worker (once the session is
  // set up for it).
  struct SessionOnly {};
  explicit Case(SessionOnly) {}

  void start_worker(const std::vector<std::string>& extra_env = {}, Input input = Input::pipe,
                    const std::function<void(SimSession&)>& prepare = nullptr) {
    if (!session.ok()) return;
    if (prepare) prepare(session);
    portmap_before = session.portmap_entries();
    locks_before = session.lock_names();
    // The worker's message module logs its start and its end: a module that lived too
    // briefly to be seen among the worker's children is still known to have ended.
    std::vector<std::string> env = extra_env;
    env.push_back("BRANTEL_SIM_MM_LOG=" + module_log());
    worker = std::make_unique<WorkerProcess>(session.worker_environment(env), input);
  }

  bool ready() const { return session.ok() && worker && worker->started(); }

  // A first "ping" proves the worker connected and reads requests; then its children
  // (its message module) are known.
  bool connect() {
    if (!ready()) return false;
    const std::string r = worker->ask("0\tping", 90000);
    worker->note_children();
    return r == R"({"id":"0","ok":true,"result":{"pong":true,"workerVersion":"0.1.1"}})";
  }

  std::string pid() const { return std::to_string(worker->pid()); }
  std::string connection_id() const { return session.ready().value("connection_id", std::string()); }

  // After the worker ended: its processes are gone, the port map holds only what it held
  // before the worker started, and no named lock created since is held or has a file left.
  void expect_clean(bool module_started = true) {
    ASSERT_TRUE(worker);
    ASSERT_NE(worker->wait_exit(0), -1) << "the worker still runs";
    const std::vector<pid_t> left = wait_processes_gone(worker->seen_children(), 30000);
    EXPECT_TRUE(left.empty()) << "a process of the worker is left behind";
    if (module_started) {
      EXPECT_TRUE(module_log_has("event=ready", 0)) << "the worker started no message module";
      EXPECT_TRUE(module_log_has("event=exit", 30000)) << "the worker's message module did not end";
    }
    for (const std::string& entry : session.portmap_entries())
      EXPECT_TRUE(portmap_before.count(entry)) << "port-map entry left behind: " << entry;
    for (const std::string& name : session.lock_names())
      if (!locks_before.count(name)) {
        EXPECT_FALSE(session.lock_held(name)) << "named lock still held: " << name;
        EXPECT_TRUE(false) << "named lock file left behind: " << name;
      }
  }

  std::string module_log() const { return session.registry() + "/worker-mm.log"; }

  // Whether the module's log holds the text, waiting up to timeout_ms for it.
  bool module_log_has(const std::string& text, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      std::ifstream in(module_log());
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  SimSession session;
  std::set<std::string> portmap_before;
  std::set<std::string> locks_before;
  std::unique_ptr<WorkerProcess> worker;
};

// A reply line as the worker writes it.
inline std::string ok_line(const std::string& id, const std::string& result) {
  return "{\"id\":\"" + id + "\",\"ok\":true,\"result\":" + result + "}";
}
inline std::string error_line(const std::string& id, const std::string& message) {
  return "{\"id\":\"" + id + "\",\"ok\":false,\"error\":{\"code\":\"E_NATIVE\",\"message\":\"" + message + "\"}}";
}

}  // namespace e2e
