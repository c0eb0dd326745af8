/*
 * Brings up a simulated host and a name server around one private registry folder, and gathers the
 * host's events for the callers. The constructor works in a fixed order: the host's ready event is
 * needed to write the record that the name server is started with. From then on drain() runs on
 * its own thread and appends to events_ under mutex_, while wait_event() sleeps on changed_ until
 * a matching entry appears; command() builds on it. The same mutex guards the two flags that pause
 * or stop the drainer.
 */
#include "sim/session/sim_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace sim_session {

const char* msg_module_exe() { return SIM_SESSION_MSG_MODULE_EXE; }
const char* name_server_exe() { return SIM_SESSION_NAME_SERVER_EXE; }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string session_record_line(const nlohmann::json& ready) {
  const nlohmann::json& mm = ready["mm"];
  // The record carries the program number as a signed decimal.
  const int64_t program = mm.value("program", int64_t{0});
  // Numbers from 2^31 up turn negative here: 3221225472 becomes -1073741824.
  const int32_t signed_program = static_cast<int32_t>(static_cast<uint32_t>(program));
  std::string netaddr = mm.value("netaddr", std::string());
  // 32 hex digits are the 16 bytes of an IPv6 address. An IPv4 one such as 7f000001 is padded to
  // 7f00000100000000, while the length field still says 4.
  const bool v6 = netaddr.size() == 32;
  // IPv4 mode carries the 4 address bytes and 4 zero bytes.
  if (!v6) netaddr += "00000000";
  std::ostringstream line;
  line << ready.value("pid", 1) << "\t_ProcessName=Ostrane/Designer\t_PeerType=1\t_Version=44\t_Datecode=2025102"
       << "\t_Adr1=" << ready.value("connection_id", std::string("sim-host"))
       << "\t_RPC_Peer_address_version=0\t_RPC_Peer_channel_address_type=1"
       << "\t_RPC_number=" << signed_program << "\t_RPC_version=" << mm.value("version", 2)
       << "\t_RPC_inetaddrlen=" << (v6 ? 16 : 4) << "\t_RPC_inetaddr=" << netaddr;
  return line.str();
}

// ---- SimSession ---------------------------------------------------------------------------

SimSession::SimSession() {
  // Message modules outlive a killed worker for a moment; as their new parent this
  // process can reap them and tell when they are gone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (registry_.path().empty()) {
    failure_ = "no private registry folder";
    return;
  }
  ::mkdir(program_data().c_str(), 0700);
  host_ = std::make_unique<HostProcess>(registry_.path());
  if (!host_->started()) {
    failure_ = "the simulated host did not start";
    return;
  }
  ready_ = host_->wait_for("ready", 30000);
  if (ready_.is_null()) {
    failure_ = "the simulated host did not announce itself: " + host_->stderr_text();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is seeded before the drainer starts, so what that thread appends comes after these
    // events.
    events_ = host_->seen();
  }
  drainer_ = std::thread([this] { drain(); });

  const std::string records = registry_.path() + "/records";
  {
    // The inner block closes the stream, so the record is written out before the name server is
    // started with this path.
    std::ofstream out(records);
    out << session_record_line(ready_) << "\n";
  }
  name_server_ = std::make_unique<SimProcess>(name_server_exe(), std::vector<std::string>{"--records", records});
  if (name_server_->port() <= 0) {
    failure_ = "the simulated name server did not start";
    return;
  }
  ok_ = true;
}

SimSession::~SimSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_drain_ = true;
  }
  // The drainer uses host_ without a lock, so it must be joined before host_ is reset.
  if (drainer_.joinable()) drainer_.join();
  host_.reset();
  name_server_.reset();
}

void SimSession::drain() {
  for (;;) {
    bool gone = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_drain_) return;
      gone = host_gone_;
    }
    if (gone) {
      sleep_ms(50);
      continue;
    }
    const long long started = now_ms();
    // Called without the mutex, so that waiting for the host does not block events() or
    // wait_event().
    nlohmann::json event = host_->next_event(100);
    if (event.is_null()) {
      // Output ended (or nothing came): do not spin on a closed pipe.
      if (now_ms() - started < 50) sleep_ms(50);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
}

bool SimSession::send(const std::string& command) { return host_ && host_->send(command); }

bool SimSession::command(nlohmann::json command, int timeout_ms) {
  static std::atomic<int> next_id{1000};
  const int id = ++next_id;
  command["id"] = std::to_string(id);
  // Taken before sending, so a quick answer is not missed and older events are not searched.
  const size_t from = event_count();
  if (!send(command.dump())) return false;
  nlohmann::json answer = wait_event(
      "", timeout_ms,
      [&](const nlohmann::json& e) {
        const std::string name = e.value("event", "");
        // The host echoes the id as text.
        return (name == "ok" || name == "error") && e.contains("id") && e["id"] == std::to_string(id);
      },
      from);
  return !answer.is_null() && answer.value("event", "") == "ok";
}

nlohmann::json SimSession::wait_event(const std::string& name, int timeout_ms,
                                      const std::function<bool(const nlohmann::json&)>& match, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // match runs with mutex_ held, so it must not call events(), event_count() or another method
  // that locks it.
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from;
  for (;;) {
    for (; next < events_.size(); ++next) {
      const nlohmann::json& e = events_[next];
      if ((name.empty() || e.value("event", "") == name) && (!match || match(e))) return e;
    }
    // The wait releases the mutex. If an event arrives just as the time runs out, next is still
    // below the size and the loop looks once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next >= events_.size()) return nullptr;
  }
}

std::vector<nlohmann::json> SimSession::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t SimSession::event_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void SimSession::kill_host() {
  if (!host_ || host_->pid() <= 0) return;
  ::kill(host_->pid(), SIGKILL);
  {
    // Once this is set, drain() starts no further read of the killed host and only sleeps until it
    // is told to stop.
    std::lock_guard<std::mutex> lock(mutex_);
    host_gone_ = true;
  }
  host_->wait_exit(10000);
}

int SimSession::stop_host() {
  if (!host_ || host_->pid() <= 0) return -1;
  host_->send(R"({"cmd":"quit"})");
  const int code = host_->wait_exit(20000);
  // Unlike in kill_host(), the flag is set after the wait, so the drainer goes on reading while
  // the host shuts down and its last output does not pile up in the pipe.
  std::lock_guard<std::mutex> lock(mutex_);
  host_gone_ = true;
  return code;
}

std::vector<std::string> SimSession::worker_environment(const std::vector<std::string>& extra,
                                                       bool private_log) const {
  std::vector<std::string> ours{
      "BRANTEL_REGISTRY_DIR=" + registry_.path(),
      "OSTNMSPORT=" + std::to_string(name_server_port()),
      std::string("HOST_COMM_MSG_EXE=") + msg_module_exe(),
  };
  if (private_log) ours.push_back("PROGRAMDATA=" + program_data());
  for (const std::string& e : extra) ours.push_back(e);
  // Inherited entries with a name in this set are dropped, so no name comes from both sources.
  // Without private_log, PROGRAMDATA is in it only if extra names it; otherwise the caller's value
  // passes through.
  std::set<std::string> names;
  for (const std::string& e : ours) names.insert(env_name(e));
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e)
    if (names.count(env_name(*e)) == 0) out.emplace_back(*e);
  // Later settings win over earlier ones of the same name.
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    bool overridden = false;
    // With extra {"OSTNMSPORT=7000"}, the session's own port entry is skipped here and the later
    // one is kept.
    for (auto later = it + 1; later != ours.end(); ++later) overridden |= env_name(*later) == env_name(*it);
    if (!overridden) out.push_back(*it);
  }
  return out;
}

std::set<std::string> SimSession::portmap_entries() const {
  const std::vector<std::string> values = registry_.portmap_values();
  return {values.begin(), values.end()};
}

std::set<std::string> SimSession::lock_names() const {
  std::set<std::string> out;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(registry_.path()) / ".mutex";
  if (!std::filesystem::exists(folder, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    // "job.ref" yields "job"; the size test leaves out a file named just ".ref".
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".ref") == 0) out.insert(file.substr(0, file.size() - 4));
  }
  return out;
}

bool SimSession::lock_held(const std::string& name) const {
  const std::string path = registry_.path() + "/.mutex/" + name + ".ref";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Every open handle of a named lock holds a read lock on its ".ref" file.
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // Asks whether a write lock on the whole file (length 0) would be refused, without placing one.
  // Locks of this kind belong to the open file, not the process, so one that this process holds
  // through another open counts too. When nothing conflicts, the kernel sets l_type to F_UNLCK.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace sim_session
