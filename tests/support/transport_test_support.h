// Helpers of the transport tests: environment settings restored on scope exit, a
// private registry folder per test, child processes with pipes, and the runner that
// starts a test program inside an isolated network namespace.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#include "sim/spawn/child_process.h"
#include "tests/support/scoped_env.h"
#include "toolkit/transport/loopback.h"

// The loopback restriction's setting (BRANTEL_LOOPBACK_ONLY; nullptr: absent) for the
// length of a scope. The transport reads the setting once per process, so it is made to
// read it again when the scope begins and when it ends.
class LoopbackSetting {
 public:
  explicit LoopbackSetting(const char* value) : env_(std::in_place, "BRANTEL_LOOPBACK_ONLY", value) {
    reread_loopback_setting();
  }
  ~LoopbackSetting() {
    env_.reset();
    reread_loopback_setting();
  }
  LoopbackSetting(const LoopbackSetting&) = delete;
  LoopbackSetting& operator=(const LoopbackSetting&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// An IPv4 socket address from its text form.
sockaddr_in ipv4(const char* text, uint16_t port = 0);
inline const sockaddr* sa(const void* address) { return static_cast<const sockaddr*>(address); }

// True when the peer of the connected socket closed it within the time: never blocks
// longer, so a connection that wrongly stays open fails the check instead of hanging.
bool closed_by_peer(int fd, int timeout_ms = 2000);

// A fresh 0700 folder that BRANTEL_REGISTRY_DIR points to; removed with its contents.
class TempRegistryDir {
 public:
  TempRegistryDir();
  ~TempRegistryDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  ScopedEnv env_;
};

std::string make_temp_dir();
void remove_tree(const std::string& path);
// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A started program with a pipe to its standard input and one from its standard output.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  bool started() const { return child_.started() && !child_.reaped(); }
  pid_t pid() const { return started() ? child_.pid() : -1; }
  // One line of its output without the newline; empty on end of output or after 10 s.
  std::string read_line();
  void close_stdin();
  // Exit status as waitpid reports it.
  int wait();

 private:
  sim_spawn::Child child_;
};

// Exit code of the namespace runner when namespaces cannot be made here.
constexpr int kNamespaceUnavailable = 77;
// The host name of the namespace and, when not empty, the text of a private /etc/hosts
// (bind-mounted over the real one inside the namespace only).
struct NamespaceHost {
  std::string name = "localhost";
  std::string hosts_file;
};
// Runs the program (with a gtest filter) in new network, mount and host-name namespaces
// (and a process namespace where possible) with the loopback interface up, the host name
// and hosts file of `host` and, when portmapper_argv is not empty, that portmapper started first (it
// must take UDP 127.0.0.1:111). The program sees BRANTEL_TEST_NS=kind and a private
// registry folder; it is killed after timeout_ms, and the runner's own processes a minute
// after that at the latest. Every process started there ends before this returns, and
// with the calling process should that die first. Returns the program's exit code (5
// after a time-out), or kNamespaceUnavailable.
int run_in_network_namespace(const std::string& program, const std::string& filter, const std::string& kind,
                             const std::vector<std::string>& portmapper_argv, int timeout_ms = 120000,
                             const NamespaceHost& host = {});
