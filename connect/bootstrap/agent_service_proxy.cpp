#include "connect/bootstrap/agent_service_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/framework/service_registry.h"
#include "platform/app_path.h"
#include "platform/end_signals.h"
#include "platform/utf8_text.h"

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// Time slice of the reader thread: how soon it sees a close.
constexpr int kReaderSliceMs = 50;
// The session value of our message session with the agent.
constexpr int16_t kAgentSessionValue = 1;

// Longest wait for a started agent to end after it was asked to (SIGTERM), before it is
// killed.
constexpr int kAgentEndGraceMs = 500;
constexpr int kAgentEndPollMs = 10;

struct spawned_agent {
  pid_t pid;
  uint64_t serial;  // counts the starts of the process, from 1
};

struct spawned_agents {
  std::mutex lock;
  std::vector<spawned_agent> agents;
  uint64_t starts = 0;
};

// Never destroyed: the reaper may run while the process ends.
spawned_agents& spawned() {
  static auto* instance = new spawned_agents;
  return *instance;
}

// The agent executable of the module manager's agent entry that matches the service's
// announced location (its folder or its module root; an empty location matches any
// entry), latest registration first. Empty when none is known, is a file and may run.
std::string agent_executable(const uuid16& service) {
  dlm_manager* modules = get_dlm_manager();
  service_manager* services = get_service_manager();
  if (modules == nullptr || services == nullptr) return std::string();
  const std::optional<std::u16string> location = services->service_location(service);
  if (!location) return std::string();
  std::vector<module_entry_record> entries = modules->module_entries();
  std::reverse(entries.begin(), entries.end());
  for (const module_entry_record& entry : entries) {
    if (entry.module != u"OstraneAgent" || entry.kind != u"executable" || entry.folder.empty()) continue;
    if (!location->empty() && !path_equals(*location, entry.folder) && !path_equals(*location, entry.module_root)) {
      continue;
    }
    const std::u16string exe = path_join(entry.folder, kAgentExecutableName);
    const std::string narrow = utf16_to_utf8(exe);
    if (path_is_file(exe) && ::access(narrow.c_str(), X_OK) == 0) return narrow;
  }
  return std::string();
}

// Starts the agent: argv {exe, "--socket", socket path}, our environment, standard input
// and output on /dev/null (standard output is the worker's reply channel), standard error
// shared, every other descriptor closed, a session of its own.
bool spawn_agent(const std::string& exe, const std::string& socket_path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  bool ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  sigset_t none;
  sigemptyset(&none);
  ready = ready && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = -1;
  std::string program = exe;
  std::string flag = "--socket";
  std::string where = socket_path;
  char* argv[] = {program.data(), flag.data(), where.data(), nullptr};
  const bool started = ready && posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  {
    std::lock_guard<std::mutex> guard(spawned().lock);
    spawned().agents.push_back({pid, ++spawned().starts});
  }
  // The agent serves others after the worker and may end before it: it is reaped when its
  // end is noticed, never left a zombie.
  add_child_reaper(reap_spawned_agents);
  return true;
}

agent_peer self_peer() {
  agent_peer peer;
  peer.name = "brantel";
  peer.path = "/brantel/" + std::to_string(static_cast<long>(::getpid()));
  return peer;
}

agent_peer agent_service_peer() {
  agent_peer peer;
  peer.name = "OstraneAgent_Service";
  peer.path = "/OstraneAgent/OstraneAgent_Service";
  return peer;
}

}  // namespace

int agent_millis_left(agent_deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

std::vector<pid_t> spawned_agent_processes() {
  std::lock_guard<std::mutex> guard(spawned().lock);
  std::vector<pid_t> pids;
  for (const spawned_agent& agent : spawned().agents) pids.push_back(agent.pid);
  return pids;
}

void reap_spawned_agents() {
  std::lock_guard<std::mutex> guard(spawned().lock);
  std::vector<spawned_agent>& agents = spawned().agents;
  agents.erase(std::remove_if(agents.begin(), agents.end(),
                              [](const spawned_agent& agent) {
                                int status = 0;
                                const pid_t done = ::waitpid(agent.pid, &status, WNOHANG);
                                return done == agent.pid || (done < 0 && errno == ECHILD);
                              }),
               agents.end());
}

uint64_t spawned_agent_mark() {
  std::lock_guard<std::mutex> guard(spawned().lock);
  return spawned().starts;
}

namespace {

// True once the process was reaped here (or is no child to wait for).
bool reaped(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  return done == pid || (done < 0 && errno != EINTR);
}

// Asks the agent (and what it started in its session's group) to end, kills it when it
// has not ended within the grace time or at once when the end is hurried, and reaps it.
void end_agent(pid_t pid) {
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentEndGraceMs);
  while (!reaped(pid)) {
    // A wait of the clean-up: a second end signal ends it at once.
    if (std::chrono::steady_clock::now() >= deadline || !pause_unless_ended(kAgentEndPollMs)) {
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
  }
}

}  // namespace

size_t end_agents_started_since(uint64_t mark) {
  std::vector<pid_t> ending;
  {
    // Taken out of the list first: the reaper does not wait for them meanwhile.
    std::lock_guard<std::mutex> guard(spawned().lock);
    std::vector<spawned_agent>& agents = spawned().agents;
    for (const spawned_agent& agent : agents) {
      if (agent.serial > mark) ending.push_back(agent.pid);
    }
    agents.erase(std::remove_if(agents.begin(), agents.end(),
                                [mark](const spawned_agent& agent) { return agent.serial > mark; }),
                 agents.end());
  }
  for (pid_t pid : ending) end_agent(pid);
  return ending.size();
}

agent_service_proxy::~agent_service_proxy() { close(); }

bool agent_service_proxy::connected() const { return connected_.load(); }

platform_status agent_service_proxy::open_channel(const uuid16& service, agent_deadline deadline) {
  const std::string path = agent_socket_path();
  if (path.empty()) return E_IO_FAILURE;
  auto channel = std::make_unique<agent_channel>(-1);
  // Nobody listens: find the agent through the service's locator and start it.
  const auto start = [&service, &path]() -> platform_status {
    const std::optional<service_registration> registration = svcm_find_service(service);
    if (!registration) return E_NOT_FOUND;
    if (registration->locator) {
      const platform_status located = registration->locator(nullptr);
      // An agent registered by an earlier start-up was announced then.
      if (located != E_OK && located != E_ALREADY_EXISTS) return located;
    }
    const std::string exe = agent_executable(service);
    if (exe.empty()) return E_NOT_FOUND;
    // No agent is started once the process is ending.
    if (end_reached(end_level::begun)) return E_INTERRUPTED;
    return spawn_agent(exe, path) ? E_OK : E_NOT_FOUND;
  };
  platform_status status = connect_agent(*channel, path, agent_millis_left(deadline), start);
  if (status != E_OK) return status;
  if (agent_millis_left(deadline) == 0) return E_TRY_AGAIN;
  status = channel->handshake(self_peer(), agent_service_peer(), agent_millis_left(deadline));
  if (status == E_TRY_AGAIN || status == E_INTERRUPTED) return status;
  if (status != E_OK) return status == E_ERROR ? E_ERROR : E_IO_FAILURE;
  std::lock_guard<std::mutex> guard(lock_);
  channel_ = std::move(channel);
  return E_OK;
}

platform_status agent_service_proxy::connect(const uuid16& service, agent_deadline deadline) {
  if (connected()) return E_OK;
  close();
  const platform_status status = open_channel(service, deadline);
  if (status != E_OK) return status;
  std::lock_guard<std::mutex> guard(lock_);
  agent_channel* channel = channel_.get();
  session_ = std::make_unique<agent_msg_session>(
      kAgentSessionValue, [this, channel](const agent_envelope& envelope) {
        const agent_deadline send_deadline{std::chrono::nanoseconds(send_deadline_ns_.load())};
        return channel->send(envelope, agent_millis_left(send_deadline));
      });
  stop_ = false;
  connected_ = true;
  try {
    reader_ = std::thread([this] { read_loop(); });
  } catch (const std::system_error&) {
    connected_ = false;
    session_.reset();
    channel_.reset();
    return E_INIT_FAILED;
  }
  return E_OK;
}

void agent_service_proxy::read_loop() {
  for (;;) {
    if (stop_.load()) return;
    const platform_status status = channel_->pump(*session_, kReaderSliceMs);
    if (status == E_OK || status == E_TRY_AGAIN) continue;
    // The channel is closed or broken: no answer can come any more.
    connected_ = false;
    session_->fail_all();
    return;
  }
}

platform_status agent_service_proxy::send_request(int32_t message_id, std::shared_ptr<agent_pending_request> request,
                                                  uint64_t* envelope_id, agent_deadline deadline) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!session_ || !connected_.load()) return E_STREAM_CLOSED;
  send_deadline_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  return session_->send_request(message_id, nullptr, std::move(request), envelope_id);
}

void agent_service_proxy::cancel(uint64_t envelope_id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_) session_->cancel(envelope_id);
}

void agent_service_proxy::close() {
  std::unique_lock<std::mutex> guard(lock_);
  stop_ = true;
  std::thread reader = std::move(reader_);
  guard.unlock();
  if (reader.joinable()) reader.join();
  guard.lock();
  if (channel_) channel_->close();
  if (session_) session_->fail_all();
  session_.reset();
  channel_.reset();
  connected_ = false;
}
