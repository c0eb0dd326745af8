// A service proxy to Ostrane Agent: connects a message session to the agent service over
// the agent's socket and keeps a reader thread that hands every envelope received to the
// session (replies reach their waiting requests from that thread).
//
// Connecting: when nothing listens on the agent's socket, the service's locator (the one
// registered with the service) finds the agent's executable; the executable
// <folder>/ostraneagent.exe of the agent's module entry is started (posix_spawn, argv
// {exe, "--socket", socket path}, no shell; standard input and output on /dev/null, no
// descriptor of ours inherited, a session of its own) and the connect is retried until
// the deadline. Then the channel's connect exchange runs. Every wait is bounded by the
// caller's deadline and ends at the process's first end signal (E_INTERRUPTED; no agent is
// started once the end began). Statuses are platform statuses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connect/bootstrap/agent_channel.h"
#include "connect/bootstrap/agent_session.h"
#include "connect/bootstrap/uuid16.h"

using agent_deadline = std::chrono::steady_clock::time_point;

// The agent executable's file name in its folder.
constexpr const char16_t* kAgentExecutableName = u"ostraneagent.exe";
// Milliseconds left until the deadline, 0 when it passed.
int agent_millis_left(agent_deadline deadline);

class agent_service_proxy {
 public:
  agent_service_proxy() = default;
  ~agent_service_proxy();
  agent_service_proxy(const agent_service_proxy&) = delete;
  agent_service_proxy& operator=(const agent_service_proxy&) = delete;

  // Connects to the registered service by the deadline: E_OK; E_NOT_FOUND when the
  // service is not registered, no agent can be found or started, or none listened by the
  // deadline; E_ERROR when the agent refused the connect; E_TRY_AGAIN when the deadline
  // passed during the connect exchange; the locator's status when it failed
  // (E_ALREADY_EXISTS counts as found: the agent was registered before); E_INTERRUPTED
  // when the process's end cut the connect short; E_IO_FAILURE for a channel failure.
  platform_status connect(const uuid16& service, agent_deadline deadline);
  bool connected() const;

  // Sends a request (no payload) on the session, the send bounded by the deadline. The
  // status of the send (E_STREAM_CLOSED when the proxy is not connected).
  platform_status send_request(int32_t message_id, std::shared_ptr<agent_pending_request> request,
                               uint64_t* envelope_id, agent_deadline deadline);
  // Takes a request out of the session's pending table.
  void cancel(uint64_t envelope_id);

  // Stops the reader thread, closes the socket and fails every pending request.
  void close();

 private:
  platform_status open_channel(const uuid16& service, agent_deadline deadline);
  void read_loop();

  mutable std::mutex lock_;
  std::unique_ptr<agent_channel> channel_;
  std::unique_ptr<agent_msg_session> session_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> send_deadline_ns_{0};
};

// The agent processes this process started and has not reaped yet, oldest first. An agent
// started here serves others too: it is left running when the process ends normally.
std::vector<pid_t> spawned_agent_processes();
// Reaps the started agents that have ended; the ones still running stay listed.
void reap_spawned_agents();
// A mark of the agents started so far (a count of the starts).
uint64_t spawned_agent_mark();
// Ends the agents started after the mark that are still listed, and reaps them: each is
// asked to end (SIGTERM to its process group) and killed when it has not ended within
// half a second, or at once when a second end signal hurries the end. With mark 0: every
// agent this process started. Answers how many it ended.
size_t end_agents_started_since(uint64_t mark);
