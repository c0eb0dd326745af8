// The simulated message module.
//
// Command line (as the worker launches it):
//   sim_msg_module <program> <version> <parent pid> <parent program> <parent version> [key=value ...]
// all numbers decimal; the trailing key=value words are switches (below), applied after
// the environment's.
//
// What it does
// - Listens on TCP (the loopback address while sockets are held there), registers
//   (program, version, TCP, port) through the port map front (a real portmapper or the
//   registry map under BRANTEL_REGISTRY_DIR), taking over an entry that the launching
//   application left for the number, and removes its entry when it ends.
// - Serves ONC RPC itself (record marking, call header, accepted reply) on one thread,
//   so that several modules and a simulated host can live in one process.
// - Keeps one queue of session messages, oldest first; queue ids count up from 1.
//     1 MESSAGE: a message for this module's application is queued; the reply carries
//       the incarnation number, or 0 (nothing queued) while "not alive" or once the
//       parent is gone. Senders address the receiving module directly, so every
//       message that arrives here is for this module's application.
//     2 ARE_YOU_ALIVE: the incarnation number, 0 while "not alive".
//     3 GET_NEXT: removes and answers the oldest message of any kind.
//     4 GET_NEXT_SESSION: removes and answers the oldest non-REQUEST message whose
//       session id equals the one asked for (all four fields).
//     5 PEEK: answers every REQUEST, CANCEL and ABORT, oldest first, and removes none.
//     6 DELETE: removes the entry; an id that is not queued gets error 4.
//     7 INITIALIZE: keeps the application's incarnation and comm version and answers a
//       session number (1, 2, ...).
//     8 shutdown (request type 9): answers type 9, then ends.
//     9 comm version, first form (request type 10): answers type 10 with 2.
//    10 version check (plain XDR int in and out): answers 3.
//    11 comm version (request type 11): answers type 11 with 2.
//    12 GET_NEXT_REQUEST_ID: removes and answers the oldest non-REQUEST message whose
//       request id has the asked id's absolute value (an ACCEPT may carry another
//       session id than the request it answers; a REQUEST is never taken here, since
//       other processes' request numbers collide with this application's).
//    99 control: an XDR string "key=value" (at most 256 bytes); answers int 1 when the
//       switch was applied, 0 when not.
//   A request whose type does not belong to its procedure gets error 1; a full queue
//   error 2; a message of no known kind error 3. Undecodable arguments get the RPC
//   GARBAGE_ARGS answer, unknown procedures PROC_UNAVAIL.
// - The lock shared with the application is the named mutex "-<program>.<version>.<parent
//   pid>" (the lock files under the private runtime folder). By default the module holds
//   it while its queue is empty and releases it as soon as a message is queued, so the
//   application's "lock held" test means "nothing for you yet" and its wait on the lock
//   wakes when a message arrives. A take that fails because the application is testing
//   the lock at that instant is repeated on the next tick (50 ms).
// - Ends when the parent process is gone (checked every 100 ms by the serving loop,
//   never on a call; a zombie counts as gone once none of its threads is left, and so
//   does a process id taken by a new process), on the shutdown procedure, on
//   SIGTERM/SIGINT (the program) or on the exit switch; it then removes its port-map
//   entry and closes the lock.
// - Event log: one line per call and per life event, appended to the file that
//   BRANTEL_SIM_MM_LOG names: "<seconds>.<microseconds> proc=<n> type=<name> <fields>
//   reply=<name> <fields>", "... event=<name> <fields>". Without that setting nothing is
//   logged at all (what a timed run wants).
//
// Switches (environment BRANTEL_SIM_MM_<KEY> with the key in upper case, trailing
// command-line words key=value, lines key=value of the control file that
// BRANTEL_SIM_MM_CONTROL names — re-read whenever it changes — or the control procedure):
//   lock=never|empty|always  the lock is never held / held while the queue is empty
//                            (default) / always held
//   alive=0|1                0: liveness and MESSAGE answer 0 ("not alive")
//   incarnation=N            the incarnation number it answers (0: its start time)
//   reply=normal|error|wrong_type|silent
//                            replaces the answer of the procedures in reply_on: an
//                            error reply (error 99), a reply of the next type with a
//                            well-formed body, or no reply at all. A replaced answer
//                            has no effect (nothing queued, removed or shut down). The
//                            plain-int version check answers SYSTEM_ERR for error and
//                            wrong_type.
//   reply_on=all|N[,N...]    the procedures the reply switch applies to (default all 1-12)
//   peek_count=N|off         the count sent ahead of every peek list, whatever it holds
//   version=N                the version the version check answers (default 3)
//   exit=now|abrupt          ends at once: cleanly, or without removing its port-map
//                            entry and lock (the program then ends with code 3)
// Other settings: BRANTEL_SIM_MM_LOG (event log), BRANTEL_SIM_MM_CONTROL (control file).
#include "sim/msg_module/mm_core.h"
#include "sim/msg_module/mm_state.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/net_mode.h"
#include "sim/common/mm_client.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/socket_layer.h"

namespace simmm {

namespace {

// The start time of a process (clock ticks after boot, field 22 of /proc/<pid>/stat),
// its state letter and its thread count; false when it is gone or cannot be read.
struct ProcessFacts {
  unsigned long long start_ticks = 0;
  char state = '?';
  long threads = 0;
};

bool read_process_facts(pid_t pid, ProcessFacts* facts) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char buffer[1024] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
  const char* close_paren = std::strrchr(buffer, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  facts->state = close_paren[2];
  // After the name: state (field 3) ... num_threads (field 20) ... starttime (field 22).
  const char* field = close_paren + 2;
  for (int number = 3; number < 22 && field != nullptr; ++number) {
    if (number == 20) facts->threads = std::strtol(field, nullptr, 10);
    field = std::strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  if (field == nullptr) return false;
  facts->start_ticks = std::strtoull(field, nullptr, 10);
  return true;
}

// Whether the process that was started at start_ticks has ended with all its threads. A
// killed process closes its files thread by thread: its main thread may show as a zombie,
// and the process may already have handed its children to another parent, while another
// of its threads still holds its files (and the locks on them). Only once no thread is
// left, or the process id went to a new process, are its files closed for certain.
bool process_gone(pid_t pid, unsigned long long start_ticks) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  ProcessFacts facts;
  if (!read_process_facts(pid, &facts)) return kill(pid, 0) != 0 && errno == ESRCH;
  if (start_ticks != 0 && facts.start_ticks != start_ticks) return true;
  return (facts.state == 'Z' || facts.state == 'X') && facts.threads <= 1;
}

}  // namespace

void Module::State::log_line(const char* format, ...) {
  if (config.log_path.empty()) return;
  char text[2048];
  timeval now{};
  gettimeofday(&now, nullptr);
  int used = std::snprintf(text, sizeof text, "%ld.%06ld ", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
  va_list args;
  va_start(args, format);
  int more = std::vsnprintf(text + used, sizeof text - used - 1, format, args);
  va_end(args);
  if (more < 0) more = 0;
  size_t length = std::strlen(text);
  text[length] = '\n';
  // One write per line on an O_APPEND file, so readers never see half a line.
  int fd;
  {
    std::lock_guard<std::mutex> guard(log_mutex);
    if (log_fd < 0) log_fd = ::open(config.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    fd = log_fd;
  }
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text, length + 1);
  (void)ignored;
}

bool Module::State::parent_alive() {
  const pid_t parent = config.parent_pid;
  if (parent <= 0 || parent == getpid()) return true;
  return !process_gone(parent, parent_start_ticks);
}

// With `shared` held.
void Module::State::update_lock() {
  if (lock == nullptr) return;
  bool want = false;
  switch (switches.lock) {
    case LockMode::never: want = false; break;
    case LockMode::always: want = true; break;
    case LockMode::when_empty: want = queue.empty(); break;
  }
  if (want && !lock_held) {
    // Fails only while the application tests the lock; the next tick tries again.
    if (named_mutex_wait(lock, 0) == MutexWait::acquired) lock_held = true;
  } else if (!want && lock_held) {
    named_mutex_release(lock);
    lock_held = false;
  }
}

bool Module::State::apply_setting(const std::string& setting, const char* source) {
  const bool ok = apply_switch(&switches, setting);
  log_line("event=switch source=%s setting=%s result=%s", source, setting.c_str(), ok ? "applied" : "refused");
  update_lock();
  return ok;
}

void Module::State::check_control_file() {
  if (config.control_path.empty()) return;
  struct stat info{};
  if (stat(config.control_path.c_str(), &info) != 0) return;
  if (info.st_dev == control_dev && info.st_ino == control_ino && info.st_size == control_size &&
      info.st_mtim.tv_sec == control_mtime.tv_sec && info.st_mtim.tv_nsec == control_mtime.tv_nsec) {
    return;
  }
  control_dev = info.st_dev;
  control_ino = info.st_ino;
  control_size = info.st_size;
  control_mtime = info.st_mtim;
  FILE* file = std::fopen(config.control_path.c_str(), "re");
  if (file == nullptr) return;
  char buffer[4096];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  std::string text(buffer, n);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!line.empty() && line[0] != '#') {
      std::lock_guard<std::mutex> guard(shared);
      apply_setting(line, "file");
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void Module::State::take_inbox() {
  std::vector<std::string> settings;
  {
    std::lock_guard<std::mutex> guard(inbox_mutex);
    settings.swap(inbox);
  }
  std::lock_guard<std::mutex> guard(shared);
  for (const std::string& setting : settings) apply_setting(setting, "call");
}

bool Module::State::send_record(int fd, const std::vector<uint8_t>& bytes) {
  // One last fragment: the length with the top bit set.
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(bytes.size()));
  const auto* mark_bytes = reinterpret_cast<const uint8_t*>(&mark);
  std::vector<uint8_t> framed(mark_bytes, mark_bytes + 4);
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  size_t sent = 0;
  int waited = 0;
  while (sent < framed.size()) {
    ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < kWriteTimeoutMs) {
      pollfd out{fd, POLLOUT, 0};
      poll(&out, 1, 100);
      waited += 100;
      continue;
    }
    return false;
  }
  return true;
}

void Module::State::cleanup(bool abrupt) {
  if (!abrupt) {
    if (registered) {
      pmap_unset(static_cast<uint32_t>(config.program), static_cast<uint32_t>(config.version));
      registered = false;
    }
    if (lock != nullptr) {
      if (lock_held) named_mutex_release(lock);
      named_mutex_close(lock);
      lock = nullptr;
      lock_held = false;
    }
  }
  for (Connection& connection : connections) ::close(connection.fd);
  connections.clear();
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

size_t Module::queued() const { return state_->queue_length.load(); }

bool Module::take_next(simwire::QueuedMessage* out) {
  State& s = *state_;
  if (out == nullptr) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(s.shared);
    if (!s.serving || s.stop_requested.load()) return false;
    if (s.switches.reply != ReplyMode::normal && (s.switches.reply_on & (1u << simwire::kProcGetNext)) != 0)
      return false;
    if (s.queue.empty()) {
      out->queue_id = 0;
      return true;
    }
    out->queue_id = s.queue.front().queue_id;
    out->message = s.queue.front().message;
    s.queue.pop_front();
    s.queue_length.store(s.queue.size());
    s.log_line("event=taken qid=%d %s", out->queue_id, message_fields(out->message).c_str());
    // Only a lock held while the queue is empty changes with what was taken.
    wake = s.lock != nullptr && s.switches.lock == LockMode::when_empty && s.queue.empty();
  }
  // The serving thread makes the shared lock follow the queue.
  if (wake && s.wake_write >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(s.wake_write, &byte, 1);
    (void)ignored;
  }
  return true;
}

Module::Module(Config config) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->switches = state_->config.switches;
  timeval now{};
  gettimeofday(&now, nullptr);
  state_->start_seconds = static_cast<int32_t>(now.tv_sec);
  if (state_->start_seconds == 0) state_->start_seconds = 1;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->wake_read = pipe_fds[0];
    state_->wake_write = pipe_fds[1];
  }
}

Module::~Module() {
  stop();
  // An abrupt end left the port-map entry and the lock; the object's end releases them.
  state_->cleanup(false);
  if (state_->wake_read >= 0) ::close(state_->wake_read);
  if (state_->wake_write >= 0) ::close(state_->wake_write);
  if (state_->log_fd >= 0) ::close(state_->log_fd);
}

bool Module::open(std::string* error) {
  State& s = *state_;
  ignore_broken_pipe_signal();
  if (s.wake_read < 0) {
    *error = "no wake pipe";
    return false;
  }
  const int family = ipv4_mode() ? AF_INET : AF_INET6;
  s.listen_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s.listen_fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_storage address{};
  socklen_t len = 0;
  const bool loopback = is_loopback_forced();
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    len = sizeof *in4;
  }
  if (checked_bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), len) != 0 || listen(s.listen_fd, 16) != 0) {
    *error = std::string("bind/listen: ") + std::strerror(errno);
    s.cleanup(false);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  fcntl(s.listen_fd, F_SETFL, fcntl(s.listen_fd, F_GETFL) | O_NONBLOCK);

  const uint32_t version = static_cast<uint32_t>(s.config.version);
  bool registered = false;
  if (s.config.program == 0) {
    // A transient number of its own: the first free one from a seed of the process id.
    uint32_t candidate = 0x40000000u + static_cast<uint32_t>(getpid() % 0x100000) * 16u;
    for (int tries = 0; tries < 1024 && !registered; ++tries, ++candidate) {
      if (candidate > 0x5FFFFFFFu) candidate = 0x40000000u;
      registered = pmap_set(candidate, version, IPPROTO_TCP, s.port);
      if (registered) s.config.program = static_cast<int32_t>(candidate);
    }
  } else {
    // The launching application reserved the number with a port of its own; take it over.
    const uint32_t program = static_cast<uint32_t>(s.config.program);
    registered = pmap_set(program, version, IPPROTO_TCP, s.port);
    if (!registered) {
      pmap_unset(program, version);
      registered = pmap_set(program, version, IPPROTO_TCP, s.port);
    }
  }
  if (!registered) {
    *error = "port map registration refused";
    s.log_line("event=register_failed program=%d version=%d", s.config.program, s.config.version);
    s.cleanup(false);
    return false;
  }
  s.registered = true;

  std::string lock_name = s.config.lock_name.empty()
                              ? shared_lock_name(s.config.program, s.config.version, s.config.parent_pid)
                              : s.config.lock_name;
  s.lock = named_mutex_create(lock_name.c_str());
  if (s.lock == nullptr) {
    // Serving without the lock: the application then polls by call.
    s.log_line("event=lock_unavailable name=%s", lock_name.c_str());
  }
  ProcessFacts parent;
  if (s.config.parent_pid > 0 && read_process_facts(s.config.parent_pid, &parent)) {
    s.parent_start_ticks = parent.start_ticks;
  }
  s.parent_gone = !s.parent_alive();
  {
    std::lock_guard<std::mutex> guard(s.shared);
    s.update_lock();
  }
  s.log_line("event=ready program=%d version=%d parent=%d parent_program=%d parent_version=%d port=%u lock=%s "
             "lock_mode=%s incarnation=%d",
             s.config.program, s.config.version, static_cast<int>(s.config.parent_pid), s.config.parent_program,
             s.config.parent_version, s.port, lock_name.c_str(), lock_mode_name(s.switches.lock), s.incarnation());
  return true;
}

ExitReason Module::run() {
  State& s = *state_;
  if (s.listen_fd < 0) {
    s.reason = ExitReason::failed;
    return ExitReason::failed;
  }
  timeval last_parent_check{};
  gettimeofday(&last_parent_check, nullptr);
  s.check_control_file();
  {
    std::lock_guard<std::mutex> guard(s.shared);
    s.serving = true;
  }
  ExitReason reason = ExitReason::running;
  while (reason == ExitReason::running) {
    std::vector<pollfd> fds;
    fds.push_back({s.wake_read, POLLIN, 0});
    fds.push_back({s.listen_fd, POLLIN, 0});
    for (const Connection& connection : s.connections) fds.push_back({connection.fd, POLLIN, 0});
    int ready = poll(fds.data(), fds.size(), kTickMs);
    if (ready < 0 && errno != EINTR) {
      reason = ExitReason::failed;
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(s.wake_read, drain, sizeof drain) > 0) {
      }
    }
    if (s.stop_requested.load()) {
      reason = ExitReason::stopped;
      break;
    }
    s.take_inbox();
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      int fd = checked_accept(s.listen_fd, nullptr, nullptr);
      if (fd >= 0) {
        if (s.connections.size() >= kMaxConnections) {
          ::close(fd);
        } else {
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
          Connection connection;
          connection.fd = fd;
          s.connections.push_back(std::move(connection));
        }
      }
    }
    // Connections polled this round are the first fds.size() - 2 of the list.
    const size_t polled = fds.size() - 2;
    std::vector<size_t> closing;
    for (size_t i = 0; i < polled && i < s.connections.size(); ++i) {
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      bool keep = true;
      s.serve_connection(s.connections[i], &keep);
      if (!keep) closing.push_back(i);
      if (s.shutdown_after_reply) break;
    }
    for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
      ::close(s.connections[*it].fd);
      s.connections.erase(s.connections.begin() + static_cast<long>(*it));
    }
    if (s.shutdown_after_reply) {
      reason = ExitReason::shutdown;
      break;
    }
    s.check_control_file();
    if (s.switches.exit == ExitMode::now) {
      reason = ExitReason::exit_switch;
      break;
    }
    if (s.switches.exit == ExitMode::abrupt) {
      reason = ExitReason::abrupt;
      break;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    const long long since_ms = (now.tv_sec - last_parent_check.tv_sec) * 1000LL +
                               (now.tv_usec - last_parent_check.tv_usec) / 1000;
    if (since_ms >= kParentCheckMs) {
      last_parent_check = now;
      if (!s.parent_alive()) {
        s.parent_gone = true;
        reason = ExitReason::parent_died;
        break;
      }
    }
    std::lock_guard<std::mutex> guard(s.shared);
    s.update_lock();
  }
  {
    std::lock_guard<std::mutex> guard(s.shared);
    s.serving = false;
  }
  s.log_line("event=exit reason=%s queued=%zu", exit_reason_name(reason), s.queue_length.load());
  s.cleanup(reason == ExitReason::abrupt);
  s.reason = reason;
  return reason;
}

bool Module::start() {
  if (thread_.joinable() || state_->listen_fd < 0) return false;
  {
    // Serving from here on, though the thread may not have begun yet.
    std::lock_guard<std::mutex> guard(state_->shared);
    state_->serving = true;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void Module::request_stop() {
  state_->stop_requested.store(true);
  if (state_->wake_write >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(state_->wake_write, &byte, 1);
    (void)ignored;
  }
}

void Module::stop() {
  if (thread_.joinable()) {
    request_stop();
    thread_.join();
  }
}

void Module::set_on_queued(std::function<void()> on_queued) { state_->on_queued = std::move(on_queued); }

bool Module::set_switch(const std::string& setting) {
  Switches probe;
  if (!apply_switch(&probe, setting)) return false;
  {
    std::lock_guard<std::mutex> guard(state_->inbox_mutex);
    state_->inbox.push_back(setting);
  }
  if (state_->wake_write >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(state_->wake_write, &byte, 1);
    (void)ignored;
  }
  return true;
}

uint16_t Module::port() const { return state_->port; }

int32_t Module::program() const { return state_->config.program; }

simwire::ChannelAddress Module::address() const {
  simwire::ChannelAddress address;
  simwire::local_channel_address(state_->config.program, state_->config.version, &address);
  return address;
}

ExitReason Module::exit_reason() const { return state_->reason.load(); }

}  // namespace simmm
