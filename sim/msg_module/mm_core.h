// The simulated message module: the process that keeps one application's queue of
// session messages, answers liveness, and shares a lock with that application. See
// mm_core.cpp for the behaviour and the test switches.
//
// The core is a small library so that a simulated host can run a module inside its own
// process (Module::start on a thread of its own, Module::stop to end it); the program
// sim_msg_module wraps it for the worker, which launches it as a separate process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/common/mm_wire.h"

namespace simmm {

// The version the module reports to the version check (procedure 10).
constexpr int32_t kModuleVersion = 3;
// The comm version it reports to the comm version queries (procedures 9 and 11).
constexpr int32_t kModuleCommVersion = 2;
// Most messages the queue holds; a message beyond that is refused with an error reply.
constexpr size_t kMaxQueued = 1024;

// Error codes of the error replies (request type 8).
enum ErrorCode : int32_t {
  kErrWrongRequestType = 1,  // the request's type does not belong to the procedure
  kErrQueueFull = 2,
  kErrBadMessage = 3,        // a session message of no known kind
  kErrNoSuchEntry = 4,       // delete of a queue id that is not queued
  kErrSwitched = 99,         // the "reply=error" switch
};

enum class LockMode { never, when_empty, always };
enum class ReplyMode { normal, error, wrong_type, silent };
enum class ExitMode { none, now, abrupt };

struct Switches {
  LockMode lock = LockMode::when_empty;
  bool alive = true;
  int32_t incarnation = 0;       // 0: the module's start time in seconds
  ReplyMode reply = ReplyMode::normal;
  uint32_t reply_on = 0x1FFE;    // bit n: the reply switch applies to procedure n (1..12)
  int32_t peek_count = -2;       // not -2: the count sent ahead of every peek list
  int32_t version = kModuleVersion;
  ExitMode exit = ExitMode::none;
};

// Applies one "key=value" switch; false (nothing changed) for an unknown key or value.
bool apply_switch(Switches* switches, const std::string& setting);

struct Config {
  int32_t program = 0;           // 0: a free transient number (0x40000000 up), see program()
  int32_t version = 0;
  pid_t parent_pid = 0;          // 0 or this process: no parent watch
  int32_t parent_program = 0;
  int32_t parent_version = 0;
  std::string lock_name;         // empty: the name the launching application uses
  std::string log_path;          // event log; empty: none
  std::string control_path;      // control file; empty: none
  Switches switches;
};

// The lock name shared with the launching application: "-<program>.<version>.<parent pid>".
std::string shared_lock_name(int32_t program, int32_t version, pid_t parent_pid);

// Reads the command line "<exe> <program> <version> <parent pid> <parent program>
// <parent version> [key=value ...]" on top of the environment settings. False with a
// message for a malformed line.
bool parse_command_line(int argc, char** argv, Config* out, std::string* error);
// The environment settings (BRANTEL_SIM_MM_*) into a config.
void apply_environment(Config* config);

enum class ExitReason { running, shutdown, parent_died, stopped, exit_switch, abrupt, failed };
const char* exit_reason_name(ExitReason reason);

class Module {
 public:
  explicit Module(Config config);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Listens, registers the program with the port map and takes the shared lock as the
  // lock switch says. False with a message when the module cannot serve.
  bool open(std::string* error);
  // Serves until the shutdown procedure, the parent's death, an exit switch or stop().
  // Cleans up (port map entry, lock) unless the exit was abrupt.
  ExitReason run();
  // run() on a thread of its own (after open()).
  bool start();
  // Asks run() to end; safe from a signal handler.
  void request_stop();
  // request_stop() and waits for the thread of start().
  void stop();
  // Applies a switch from another thread (taken up by the serving loop at once).
  bool set_switch(const std::string& setting);
  // Called on the serving thread each time a message is queued, so an application in the
  // same process can read its queue at once instead of polling it. Set before start().
  void set_on_queued(std::function<void()> on_queued);

  // How many messages are queued now (read from any thread; the serving thread changes it).
  size_t queued() const;
  // For an application in the same process: takes the oldest queued message as GET_NEXT
  // does, without a call (queue_id 0: nothing queued). False, and nothing taken, when the
  // module no longer serves or its GET_NEXT answer is switched: the application then asks
  // by call and meets what a caller meets.
  bool take_next(simwire::QueuedMessage* out);
  uint16_t port() const;
  // The program number it serves (the one chosen when the config asked for any).
  int32_t program() const;
  // The module's channel address (this host, its program and version).
  simwire::ChannelAddress address() const;
  ExitReason exit_reason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace simmm
