// The simulated message module's inner state and the helpers its parts share: the
// serving thread's connections, the message queue, and the limits it works to.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "sim/msg_module/mm_core.h"

namespace simmm {

using simwire::MmReply;
using simwire::MmRequest;
using simwire::QueuedMessage;
using simwire::SessionMessage;

constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxControlBytes = 256;
constexpr int kTickMs = 50;
constexpr int kParentCheckMs = 100;
constexpr int kWriteTimeoutMs = 5000;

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
  // The parent's start time, telling it from a later process given the same id (0: unknown).
  unsigned long long parent_start_ticks = 0;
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

// The text with blanks and line ends taken off both ends.
std::string trim(const std::string& text);
const char* lock_mode_name(LockMode mode);
// A session message as the fields of a log line.
std::string message_fields(const SessionMessage& m);

}  // namespace simmm
