// The production worker run against a simulated host session (sim/session/sim_session.h)
// as a separate process, the way a controlling program runs it.
//
// WorkerProcess: `brantel` with its standard input, output and error; reply lines are the
// lines starting with {"id": (toolkit diagnostics may share standard output).
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/session/sim_session.h"
#include "tests/support/scoped_env.h"

namespace e2e {

// The simulated session and its helpers, under the names these tests use.
using namespace sim_session;

// Path of the worker program under test (filled in by the build).
const char* worker_exe();


// How the worker's standard input is given.
enum class Input { pipe, directory, nonblocking_empty_pipe };

class WorkerProcess {
 public:
  // exe: the worker program to run (empty: the built worker).
  WorkerProcess(const std::vector<std::string>& environment, Input input = Input::pipe, const std::string& exe = "");
  ~WorkerProcess();  // kills and reaps it when it still runs
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes one request line (LF added); false when the worker no longer reads.
  bool send(const std::string& line);
  void close_input();
  // Closes our end of its standard output (a parent that stops reading).
  void close_output();
  // The next reply line, or nothing when none came in time or output ended.
  std::optional<std::string> reply(int timeout_ms = 60000);
  // Sends a request and returns its reply ("" when none came).
  std::string ask(const std::string& line, int timeout_ms = 60000);
  // Lines of standard output that are no reply (diagnostics), read so far.
  const std::vector<std::string>& other_lines() const { return other_; }
  // Reads standard output to its end (or the deadline); true when it ended. The lines
  // read are then given by reply() (and the others by other_lines() once reply() ran).
  bool read_to_end(int timeout_ms);
  // Exit code, 128 + signal when killed, or -1 when it did not end in time.
  int wait_exit(int timeout_ms);
  // Everything it wrote on standard error so far.
  std::string stderr_text() const;
  // Processes whose parent is the worker (while it runs), and the descendants seen so far.
  std::vector<pid_t> children() const;
  void note_children();
  const std::set<pid_t>& seen_children() const { return seen_children_; }
  // Number of open descriptors of the worker (-1 when unknown).
  int descriptor_count() const;
  // What its open descriptors refer to ("3 socket:[123]", ...), for failure messages.
  std::string descriptor_list() const;

 private:
  bool fill(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::string dir_;
  std::string buffer_;
  bool out_ended_ = false;
  std::vector<std::string> other_;
  std::set<pid_t> seen_children_;
};

// Waits until each process in `pids` has ended (reaping those that became our children);
// the ones still running after the deadline.
std::vector<pid_t> wait_processes_gone(const std::set<pid_t>& pids, int timeout_ms);

}  // namespace e2e
