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
//   never on a call; a zombie counts as gone), on the shutdown procedure, on SIGTERM/SIGINT (the program) or on the exit
//   switch; it then removes its port-map entry and closes the lock.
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

using simwire::MmReply;
using simwire::MmRequest;
using simwire::QueuedMessage;
using simwire::SessionMessage;

namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxControlBytes = 256;
constexpr int kTickMs = 50;
constexpr int kParentCheckMs = 100;
constexpr int kWriteTimeoutMs = 5000;

bool parse_int(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A zombie has ended though it still has a process id.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char buffer[512] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  const char* close_paren = std::strrchr(buffer, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  return close_paren[2] == 'Z' || close_paren[2] == 'X';
}

const char* lock_mode_name(LockMode mode) {
  switch (mode) {
    case LockMode::never: return "never";
    case LockMode::always: return "always";
    default: return "empty";
  }
}

}  // namespace

bool apply_switch(Switches* switches, const std::string& setting) {
  if (switches == nullptr) return false;
  const size_t eq = setting.find('=');
  if (eq == std::string::npos) return false;
  std::string key = trim(setting.substr(0, eq));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string value = trim(setting.substr(eq + 1));
  Switches next = *switches;
  long long number = 0;
  if (key == "lock") {
    if (value == "never") next.lock = LockMode::never;
    else if (value == "empty") next.lock = LockMode::when_empty;
    else if (value == "always") next.lock = LockMode::always;
    else return false;
  } else if (key == "alive") {
    if (!parse_int(value, 0, 1, &number)) return false;
    next.alive = number != 0;
  } else if (key == "incarnation") {
    if (!parse_int(value, INT32_MIN, INT32_MAX, &number)) return false;
    next.incarnation = static_cast<int32_t>(number);
  } else if (key == "reply") {
    if (value == "normal") next.reply = ReplyMode::normal;
    else if (value == "error") next.reply = ReplyMode::error;
    else if (value == "wrong_type") next.reply = ReplyMode::wrong_type;
    else if (value == "silent") next.reply = ReplyMode::silent;
    else return false;
  } else if (key == "reply_on") {
    if (value == "all") {
      next.reply_on = 0x1FFE;
    } else {
      uint32_t mask = 0;
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string item = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!parse_int(item, 1, 12, &number)) return false;
        mask |= 1u << number;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      next.reply_on = mask;
    }
  } else if (key == "peek_count") {
    if (value == "off") {
      next.peek_count = -2;
    } else {
      if (!parse_int(value, INT32_MIN, INT32_MAX, &number)) return false;
      next.peek_count = static_cast<int32_t>(number);
    }
  } else if (key == "version") {
    if (!parse_int(value, INT32_MIN, INT32_MAX, &number)) return false;
    next.version = static_cast<int32_t>(number);
  } else if (key == "exit") {
    if (value == "now") next.exit = ExitMode::now;
    else if (value == "abrupt") next.exit = ExitMode::abrupt;
    else if (value == "none") next.exit = ExitMode::none;
    else return false;
  } else {
    return false;
  }
  *switches = next;
  return true;
}

std::string shared_lock_name(int32_t program, int32_t version, pid_t parent_pid) {
  char name[64];
  std::snprintf(name, sizeof name, "-%d.%d.%d", program, version, static_cast<int>(parent_pid));
  return name;
}

void apply_environment(Config* config) {
  static const char* const keys[] = {"lock", "alive", "incarnation", "reply", "reply_on", "peek_count", "version", "exit"};
  for (const char* key : keys) {
    std::string name = "BRANTEL_SIM_MM_";
    for (const char* p = key; *p != '\0'; ++p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || value[0] == '\0') continue;
    if (!apply_switch(&config->switches, std::string(key) + "=" + value)) {
      std::fprintf(stderr, "sim_msg_module: ignoring %s=%s\n", name.c_str(), value);
    }
  }
  if (const char* log = std::getenv("BRANTEL_SIM_MM_LOG")) config->log_path = log;
  if (const char* control = std::getenv("BRANTEL_SIM_MM_CONTROL")) config->control_path = control;
}

bool parse_command_line(int argc, char** argv, Config* out, std::string* error) {
  if (argc < 6) {
    *error = "usage: sim_msg_module <program> <version> <parent pid> <parent program> <parent version> [key=value ...]";
    return false;
  }
  long long values[5];
  static const char* const names[] = {"program", "version", "parent pid", "parent program", "parent version"};
  for (int i = 0; i < 5; ++i) {
    // Program numbers may be printed as signed or unsigned 32-bit values.
    const long long low = i == 2 ? 0 : INT32_MIN;
    const long long high = i == 2 ? INT32_MAX : UINT32_MAX;
    if (!parse_int(argv[i + 1], low, high, &values[i])) {
      *error = std::string("bad ") + names[i] + ": " + argv[i + 1];
      return false;
    }
  }
  out->program = static_cast<int32_t>(static_cast<uint32_t>(values[0]));
  out->version = static_cast<int32_t>(static_cast<uint32_t>(values[1]));
  out->parent_pid = static_cast<pid_t>(values[2]);
  out->parent_program = static_cast<int32_t>(static_cast<uint32_t>(values[3]));
  out->parent_version = static_cast<int32_t>(static_cast<uint32_t>(values[4]));
  for (int i = 6; i < argc; ++i) {
    if (!apply_switch(&out->switches, argv[i])) {
      *error = std::string("bad switch: ") + argv[i];
      return false;
    }
  }
  return true;
}

const char* exit_reason_name(ExitReason reason) {
  switch (reason) {
    case ExitReason::running: return "running";
    case ExitReason::shutdown: return "shutdown";
    case ExitReason::parent_died: return "parent_died";
    case ExitReason::stopped: return "stopped";
    case ExitReason::exit_switch: return "exit_switch";
    case ExitReason::abrupt: return "abrupt";
    default: return "failed";
  }
}

// ---- the module -----------------------------------------------------------------------

struct Connection {
  int fd = -1;
  std::vector<uint8_t> pending;  // bytes read and not yet taken into a record
  std::vector<uint8_t> record;   // fragments of the record being assembled
};

struct Entry {
  int32_t queue_id;
  SessionMessage message;
};

struct Module::State {
  Config config;
  Switches switches;
  int32_t start_seconds = 0;
  int listen_fd = -1;
  uint16_t port = 0;
  int wake_read = -1;
  int wake_write = -1;
  bool registered = false;
  NamedMutex* lock = nullptr;
  bool lock_held = false;
  std::vector<Connection> connections;
  std::deque<Entry> queue;
  int32_t next_queue_id = 1;
  int32_t next_session_number = 1;
  int32_t app_incarnation = 0;
  int32_t app_comm_version = 0;
  bool parent_was_ppid = false;
  // Found by the serving loop's periodic check, so a call never waits for it.
  bool parent_gone = false;
  // The event log, opened at its first line and kept open (appending) from then on.
  int log_fd = -1;
  // How many messages are queued, for an application in the same process.
  std::atomic<size_t> queue_length{0};
  // Guards the queue and the switches, which an application in the same process reads
  // too (Module::take_next); the serving thread holds it while it serves a call.
  std::mutex shared;
  bool queued_now = false;  // the call being served queued a message
  bool serving = false;     // run() serves calls
  std::mutex log_mutex;     // the log's opening
  std::atomic<bool> stop_requested{false};
  std::atomic<ExitReason> reason{ExitReason::running};
  bool shutdown_after_reply = false;
  // Control file identity last applied.
  dev_t control_dev = 0;
  ino_t control_ino = 0;
  timespec control_mtime{};
  off_t control_size = -1;
  // Switches from other threads.
  std::mutex inbox_mutex;
  std::vector<std::string> inbox;
  std::function<void()> on_queued;

  void log_line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int32_t incarnation() const { return switches.incarnation != 0 ? switches.incarnation : start_seconds; }
  bool parent_alive();
  void update_lock();
  bool apply_setting(const std::string& setting, const char* source);
  void check_control_file();
  void take_inbox();
  void serve_connection(Connection& connection, bool* keep);
  bool handle_record(Connection& connection, const std::vector<uint8_t>& record);
  bool send_record(int fd, const std::vector<uint8_t>& bytes);
  void serve_request(const MmRequest& request, MmReply& answer, std::string& fields);
  void cleanup(bool abrupt);
};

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
  if (parent_was_ppid && getppid() != parent) return false;
  return !process_gone(parent);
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

namespace {

bool_t encode_nothing(XDR*, void*) { return TRUE; }

// The reply of the next request type (skipping the error type), with a body of its kind.
int32_t wrong_type_for(int32_t expected) {
  int32_t type = expected % 12 + 1;
  if (type == simwire::kTypeError) type += 1;
  return type;
}

std::string message_fields(const SessionMessage& m) {
  char text[512];
  std::snprintf(text, sizeof text, "msg=%s sid=%s rid=%d reason=%d inc=%d req_addr=%s mm_addr=%s",
                simwire::msg_type_name(m.msg_type), simwire::session_id_text(m.session).c_str(), m.request_id,
                m.reason, m.incarnation, simwire::address_text(m.request_address).c_str(),
                simwire::address_text(m.mm_address).c_str());
  return text;
}

}  // namespace

namespace {

std::string request_fields(const MmRequest& request) {
  std::string fields;
  switch (request.type) {
    case simwire::kTypeMessage: fields = message_fields(request.message); break;
    case simwire::kTypeGetNextSession: fields = "sid=" + simwire::session_id_text(request.session); break;
    case simwire::kTypeDelete: fields = "qid=" + std::to_string(request.queue_id); break;
    case simwire::kTypeInitialize:
      fields = "flag=" + std::to_string(request.init_flag) + " inc=" + std::to_string(request.init_incarnation) +
               " comm=" + std::to_string(request.init_comm_version);
      break;
    case simwire::kTypeVersion: fields = "comm=" + std::to_string(request.comm_version); break;
    case simwire::kTypeGetNextRequestId: fields = "rid=" + std::to_string(request.request_id); break;
    default: break;
  }
  return fields;
}

std::string reply_fields_of(const MmReply& answer) {
  std::string text = std::string("reply=") + simwire::request_type_name(answer.type);
  switch (answer.type) {
    case simwire::kTypeGetNext:
    case simwire::kTypeGetNextSession:
    case simwire::kTypeGetNextRequestId:
      text += " qid=" + std::to_string(answer.queued.queue_id);
      if (answer.queued.queue_id != 0) text += " " + message_fields(answer.queued.message);
      break;
    case simwire::kTypePeekRequests:
      text += " count=" + std::to_string(answer.list.size());
      if (answer.wire_count != -2) text += " wire_count=" + std::to_string(answer.wire_count);
      for (const QueuedMessage& entry : answer.list) text += " qid=" + std::to_string(entry.queue_id);
      break;
    case simwire::kTypeDelete:
    case simwire::kTypeShutdown:
      break;
    default:
      text += " value=" + std::to_string(answer.value);
      break;
  }
  return text;
}

}  // namespace

// The normal answer to a request of the procedure's own type; what it queued is noted
// in the log fields.
void Module::State::serve_request(const MmRequest& request, MmReply& answer, std::string& fields) {
  // Takes out the oldest entry that passes the test.
  auto take_first = [&](auto&& test) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (test(it->message)) {
        answer.queued.queue_id = it->queue_id;
        answer.queued.message = it->message;
        queue.erase(it);
        return;
      }
    }
    answer.queued.queue_id = 0;
  };
  switch (request.type) {
    case simwire::kTypeMessage: {
      const int32_t kind = request.message.msg_type;
      if (!switches.alive || parent_gone) {
        answer.value = 0;
      } else if (kind < simwire::kMsgRequest || kind > simwire::kMsgAbort) {
        answer.type = simwire::kTypeError;
        answer.value = kErrBadMessage;
      } else if (queue.size() >= kMaxQueued) {
        answer.type = simwire::kTypeError;
        answer.value = kErrQueueFull;
      } else {
        const int32_t id = next_queue_id;
        next_queue_id = next_queue_id == INT32_MAX ? 1 : next_queue_id + 1;
        queue.push_back(Entry{id, request.message});
        queue_length.store(queue.size());
        fields += " qid=" + std::to_string(id);
        answer.value = incarnation();
        queued_now = true;
      }
      break;
    }
    case simwire::kTypeAreYouAlive:
      answer.value = switches.alive ? incarnation() : 0;
      break;
    case simwire::kTypeGetNext:
      take_first([](const SessionMessage&) { return true; });
      break;
    case simwire::kTypeGetNextSession: {
      const simwire::SessionId wanted = request.session;
      take_first([&](const SessionMessage& m) {
        return m.msg_type != simwire::kMsgRequest && simwire::session_id_equal(m.session, wanted);
      });
      break;
    }
    case simwire::kTypeGetNextRequestId: {
      const int64_t wanted = std::llabs(static_cast<int64_t>(request.request_id));
      take_first([&](const SessionMessage& m) {
        return m.msg_type != simwire::kMsgRequest && std::llabs(static_cast<int64_t>(m.request_id)) == wanted;
      });
      break;
    }
    case simwire::kTypePeekRequests:
      for (const Entry& entry : queue) {
        const int32_t kind = entry.message.msg_type;
        if (kind == simwire::kMsgRequest || kind == simwire::kMsgCancel || kind == simwire::kMsgAbort) {
          if (answer.list.size() >= static_cast<size_t>(simwire::kMaxListEntries)) break;
          answer.list.push_back(QueuedMessage{entry.queue_id, entry.message});
        }
      }
      answer.wire_count = switches.peek_count;
      break;
    case simwire::kTypeDelete: {
      bool found = false;
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->queue_id == request.queue_id) {
          queue.erase(it);
          found = true;
          break;
        }
      }
      if (!found) {
        answer.type = simwire::kTypeError;
        answer.value = kErrNoSuchEntry;
      }
      break;
    }
    case simwire::kTypeInitialize:
      app_incarnation = request.init_incarnation;
      app_comm_version = request.init_comm_version;
      answer.value = next_session_number++;
      break;
    case simwire::kTypeShutdown:
      shutdown_after_reply = true;
      break;
    case simwire::kTypeVersionFirst:
    case simwire::kTypeVersion:
      answer.value = kModuleCommVersion;
      break;
    default:
      break;
  }
  queue_length.store(queue.size());
}

// Decodes one call record and answers it. False when the connection must be closed.
bool Module::State::handle_record(Connection& connection, const std::vector<uint8_t>& record) {
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(record.data())), static_cast<u_int>(record.size()),
                XDR_DECODE);
  char cred_area[2 * MAX_AUTH_BYTES];
  rpc_msg call{};
  call.rm_call.cb_cred.oa_base = cred_area;
  call.rm_call.cb_verf.oa_base = cred_area + MAX_AUTH_BYTES;
  if (!xdr_callmsg(&in, &call) || call.rm_direction != CALL) {
    xdr_destroy(&in);
    log_line("event=garbage bytes=%zu", record.size());
    return false;
  }
  std::unique_lock<std::mutex> guard(shared);
  queued_now = false;

  rpc_msg reply{};
  reply.rm_xid = call.rm_xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = SUCCESS;
  reply.acpted_rply.ar_results.where = nullptr;
  reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(encode_nothing);

  const uint32_t procedure = static_cast<uint32_t>(call.rm_call.cb_proc);
  MmRequest request;
  MmReply answer;
  int32_t plain_in = 0;
  int32_t plain_out = 0;
  char control_text[kMaxControlBytes + 1] = {};
  char* control_ptr = control_text;
  bool silent = false;
  bool decoded_union = false;
  std::string fields;
  std::string reply_fields;

  auto set_union_reply = [&]() {
    reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&answer);
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(simwire::xdr_mm_reply);
  };

  if (call.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    reply_fields = "denied=rpc_mismatch";
  } else if (call.rm_call.cb_prog != static_cast<uint32_t>(config.program)) {
    reply.acpted_rply.ar_stat = PROG_UNAVAIL;
    reply_fields = "status=prog_unavail";
  } else if (call.rm_call.cb_vers != static_cast<uint32_t>(config.version)) {
    reply.acpted_rply.ar_stat = PROG_MISMATCH;
    reply.acpted_rply.ar_vers.low = static_cast<uint32_t>(config.version);
    reply.acpted_rply.ar_vers.high = static_cast<uint32_t>(config.version);
    reply_fields = "status=prog_mismatch";
  } else if (procedure == simwire::kProcNull) {
    reply_fields = "reply=void";
  } else if (procedure == simwire::kProcControl) {
    if (!xdr_string(&in, &control_ptr, kMaxControlBytes)) {
      reply.acpted_rply.ar_stat = GARBAGE_ARGS;
      reply_fields = "status=garbage_args";
    } else {
      fields = std::string("setting=") + control_text;
      plain_out = apply_setting(control_text, "procedure") ? 1 : 0;
      reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&plain_out);
      reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
      reply_fields = "reply=int value=" + std::to_string(plain_out);
    }
  } else if (procedure == simwire::kProcModuleVersion) {
    if (!xdr_int(&in, &plain_in)) {
      reply.acpted_rply.ar_stat = GARBAGE_ARGS;
      reply_fields = "status=garbage_args";
    } else {
      fields = "version=" + std::to_string(plain_in);
      const bool switched = (switches.reply_on & (1u << procedure)) != 0;
      if (switched && switches.reply == ReplyMode::silent) {
        silent = true;
      } else if (switched && switches.reply != ReplyMode::normal) {
        reply.acpted_rply.ar_stat = SYSTEM_ERR;
        reply_fields = "status=system_err";
      } else {
        plain_out = switches.version;
        reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&plain_out);
        reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
        reply_fields = "reply=int value=" + std::to_string(plain_out);
      }
    }
  } else if (simwire::request_type_for_procedure(procedure) < 0) {
    reply.acpted_rply.ar_stat = PROC_UNAVAIL;
    reply_fields = "status=proc_unavail";
  } else if (!simwire::xdr_mm_request(&in, &request)) {
    reply.acpted_rply.ar_stat = GARBAGE_ARGS;
    reply_fields = "status=garbage_args";
  } else {
    decoded_union = true;
    const int32_t expected = simwire::request_type_for_procedure(procedure);
    set_union_reply();
    fields = request_fields(request);
    const bool switched = (switches.reply_on & (1u << procedure)) != 0 && switches.reply != ReplyMode::normal;
    if (switched && switches.reply == ReplyMode::silent) {
      silent = true;
    } else if (switched && switches.reply == ReplyMode::error) {
      answer.type = simwire::kTypeError;
      answer.value = kErrSwitched;
    } else if (switched && switches.reply == ReplyMode::wrong_type) {
      answer.type = wrong_type_for(expected);
    } else if (request.type != expected) {
      answer.type = simwire::kTypeError;
      answer.value = kErrWrongRequestType;
    } else {
      answer.type = expected;
      serve_request(request, answer, fields);
    }
    if (!silent) reply_fields = reply_fields_of(answer);
  }
  xdr_destroy(&in);

  const char* type_name = decoded_union ? simwire::request_type_name(request.type) : "-";
  if (silent) reply_fields = "reply=none";
  log_line("proc=%u type=%s %s%s%s", procedure, type_name, fields.c_str(), fields.empty() ? "" : " ",
           reply_fields.c_str());

  // The lock follows the queue before anyone hears of the change.
  update_lock();
  guard.unlock();
  if (queued_now && on_queued) on_queued();
  if (silent) return true;

  // Room for the largest entry (IPv6 addresses) of every listed message.
  std::vector<uint8_t> out(8192 + answer.list.size() * 256);
  XDR encoder;
  xdrmem_create(&encoder, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  bool encoded = xdr_replymsg(&encoder, &reply);
  const u_int length = xdr_getpos(&encoder);
  xdr_destroy(&encoder);
  if (!encoded) {
    log_line("event=reply_encode_failed proc=%u", procedure);
    return false;
  }
  out.resize(length);
  return send_record(connection.fd, out);
}

void Module::State::serve_connection(Connection& connection, bool* keep) {
  uint8_t buffer[8192];
  ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    *keep = false;
    return;
  }
  if (n < 0) return;
  connection.pending.insert(connection.pending.end(), buffer, buffer + n);
  // Take every whole fragment; a record ends with its last fragment.
  size_t offset = 0;
  while (connection.pending.size() - offset >= 4) {
    uint32_t mark;
    std::memcpy(&mark, connection.pending.data() + offset, 4);
    mark = ntohl(mark);
    const bool last = (mark & 0x80000000u) != 0;
    const size_t length = mark & 0x7FFFFFFFu;
    if (connection.record.size() + length > kMaxRecordBytes) {
      log_line("event=record_too_long bytes=%zu", connection.record.size() + length);
      *keep = false;
      return;
    }
    if (connection.pending.size() - offset - 4 < length) break;
    connection.record.insert(connection.record.end(), connection.pending.begin() + static_cast<long>(offset + 4),
                             connection.pending.begin() + static_cast<long>(offset + 4 + length));
    offset += 4 + length;
    if (last) {
      std::vector<uint8_t> record;
      record.swap(connection.record);
      if (!handle_record(connection, record)) {
        *keep = false;
        return;
      }
      if (shutdown_after_reply) break;
    }
  }
  connection.pending.erase(connection.pending.begin(), connection.pending.begin() + static_cast<long>(offset));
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
  s.parent_was_ppid = s.config.parent_pid > 0 && getppid() == s.config.parent_pid;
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
