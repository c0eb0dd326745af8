// Simulated peers for the session-message tests: the simulated message module started as
// a separate process, and a host application played by a thread that reads the host's
// module queue and answers session requests as the test tells it (using the simulated
// peers' own record coders and client, never the worker's session code).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/mm_client.h"
#include "sim/common/mm_wire.h"
#include "sim/spawn/child_process.h"
#include "tests/support/loopback_address.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"

simwire::ChannelAddress to_sim(const PeerChannelAddress& a);
simwire::SessionId to_sim(const Session_Id& id);
Session_Id from_sim(const simwire::SessionId& id);

// One simulated message module process: "<program> 2 <this pid> <parent program> 1
// [switches]". Ended (SIGTERM, then SIGKILL) and reaped when destroyed.
class SimModuleProcess {
 public:
  SimModuleProcess(int32_t program, const std::vector<std::string>& switches);
  ~SimModuleProcess();
  SimModuleProcess(const SimModuleProcess&) = delete;
  SimModuleProcess& operator=(const SimModuleProcess&) = delete;

  // Registered in the port map within the time (the module is serving).
  bool wait_ready(int timeout_ms = 20000);
  // Ended by itself within the time; *code gets its exit code.
  bool wait_exit(int timeout_ms, int* code);
  bool running();
  int32_t program() const { return program_; }
  PeerChannelAddress address() const;

 private:
  int32_t program_;
  sim_spawn::Child child_;
};

// The host application behind a module: takes every message from its module's queue
// (procedure 3) and answers requests.
class HostPlayer {
 public:
  enum class Answer { accept, reject, ignore };
  HostPlayer(const PeerChannelAddress& module, const PeerChannelAddress& callback);
  ~HostPlayer();
  void set_answer(Answer answer) { answer_ = answer; }
  // The session id the host picks when it accepts a request for a new session.
  void set_new_session(const Session_Id& id);
  void start();
  void stop();
  std::vector<simwire::SessionMessage> seen();
  // Waits until a message of the type was seen; false after the time.
  bool wait_for(int32_t msg_type, int timeout_ms = 20000);
  size_t count(int32_t msg_type);

 private:
  void run();
  PeerChannelAddress module_;
  PeerChannelAddress callback_;
  std::atomic<Answer> answer_{Answer::accept};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Session_Id new_session_{20, 777, 5, 1};
  std::vector<simwire::SessionMessage> seen_;
  std::thread thread_;
};

// Sends one session message to the module at the address as a peer would.
bool send_to_module(const PeerChannelAddress& module, const simwire::SessionMessage& message);
// Applies a "key=value" switch to the running module (its control procedure); true when
// the module took it. A switch that ends the module may get no answer.
bool module_switch(const PeerChannelAddress& module, const std::string& setting);
// The module's queued requests, cancels and aborts (procedure 5); -1 on failure.
int peek_count(const PeerChannelAddress& module);
