#include "sim/host/host_control.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace simhost {

namespace {

// Events are queued whole and written by a thread of their own, so a slow reader of the
// control pipe never holds up an answer on the wire. One queue keeps the order in which
// they were emitted; past kMaxQueuedEventBytes an emitter waits for the writer, as it
// would on a full pipe.
constexpr size_t kMaxQueuedEventBytes = 16u << 20;
constexpr auto kLinger = std::chrono::milliseconds(1);

struct EventOutput {
  std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable room;
  std::string queued;
  int fd = -1;
  bool closing = false;
  bool writer_waiting = false;  // for the first event of a quiet spell
  std::thread writer;
};

EventOutput g_events;
// Set by the "events" setting: only the answers to commands and the life events are written.
std::atomic<bool> g_events_quiet{false};

// The events written even while events are switched off: a controller waits for them.
bool always_written(const std::string& name) {
  return name == "ok" || name == "error" || name == "ready" || name == "bye" || name == "state" ||
         name == "start_failed";
}
const auto g_start = std::chrono::steady_clock::now();

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The writer is woken by the first event after a quiet spell; events that follow within
// kLinger are written together after it, without waking the writer (or the reader) for
// each of them.
void write_events() {
  std::unique_lock<std::mutex> lock(g_events.mutex);
  bool writable = true;
  for (;;) {
    if (g_events.queued.empty() && !g_events.closing) {
      g_events.writer_waiting = true;
      g_events.wake_writer.wait(lock, [] { return !g_events.queued.empty() || g_events.closing; });
      g_events.writer_waiting = false;
    }
    if (g_events.queued.empty()) return;  // closing, and everything written
    std::string batch;
    batch.swap(g_events.queued);
    lock.unlock();
    // A reader that went away loses the rest; the host itself goes on.
    if (writable) writable = write_all(g_events.fd, batch);
    lock.lock();
    g_events.room.notify_all();
    g_events.wake_writer.wait_for(lock, kLinger, [] { return g_events.closing; });
  }
}

// Adds the members of one object to the command, a nested object's under "<key>." (up to
// kMaxDepth levels); arrays and more than kMaxKeys values are refused.
constexpr int kMaxDepth = 4;
constexpr size_t kMaxKeys = 256;

bool flatten(const nlohmann::json& object, const std::string& prefix, Command* out, std::string* reason) {
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      if (!flatten(value, prefix + key + ".", out, reason)) return false;
      continue;
    }
    if (out->size() >= kMaxKeys) {
      *reason = "too many keys";
      return false;
    }
    JsonValue v;
    if (value.is_string()) {
      v.kind = JsonValue::kString;
      v.text = value.get<std::string>();
    } else if (value.is_boolean()) {
      v.kind = JsonValue::kBool;
      v.flag = value.get<bool>();
    } else if (value.is_number()) {
      v.kind = JsonValue::kNumber;
      v.number = value.get<double>();
      if (!std::isfinite(v.number)) {
        *reason = "bad number";
        return false;
      }
    } else if (!value.is_null()) {
      *reason = "unsupported value (arrays are not taken)";
      return false;
    }
    (*out)[prefix + key] = v;
  }
  return true;
}

}  // namespace

std::optional<Command> parse_command(const std::string& line, std::string* reason) {
  if (line.size() > kMaxCommandBytes) {
    *reason = "command too long";
    return std::nullopt;
  }
  // Values nested deeper than the commands go are dropped while parsing, so no deep tree
  // is built; the command is refused afterwards.
  bool too_deep = false;
  const auto keep = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth + 1) too_deep = true;
    return !too_deep;
  };
  const nlohmann::json parsed = nlohmann::json::parse(line, keep, /*allow_exceptions=*/false);
  if (too_deep) {
    *reason = "nested too deep";
    return std::nullopt;
  }
  if (parsed.is_discarded()) {
    *reason = "not JSON";
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    *reason = "not a JSON object";
    return std::nullopt;
  }
  Command c;
  if (!flatten(parsed, "", &c, reason)) return std::nullopt;
  return c;
}

std::string cmd_text(const Command& c, const std::string& key, const std::string& fallback) {
  auto it = c.find(key);
  return it != c.end() && it->second.kind == JsonValue::kString ? it->second.text : fallback;
}

int64_t cmd_int(const Command& c, const std::string& key, int64_t fallback) {
  auto it = c.find(key);
  if (it == c.end() || it->second.kind != JsonValue::kNumber) return fallback;
  double d = it->second.number;
  if (d < -9.0e18 || d > 9.0e18) return fallback;
  return static_cast<int64_t>(d);
}

double cmd_double(const Command& c, const std::string& key, double fallback) {
  auto it = c.find(key);
  return it != c.end() && it->second.kind == JsonValue::kNumber ? it->second.number : fallback;
}

bool cmd_bool(const Command& c, const std::string& key, bool fallback) {
  auto it = c.find(key);
  if (it == c.end()) return fallback;
  if (it->second.kind == JsonValue::kBool) return it->second.flag;
  if (it->second.kind == JsonValue::kNumber) return it->second.number != 0;
  return fallback;
}

bool cmd_has(const Command& c, const std::string& key) { return c.count(key) != 0; }

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

double seconds_since_start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

Event::Event(const std::string& name) {
  dropped_ = g_events_quiet.load(std::memory_order_relaxed) && !always_written(name);
  if (dropped_) return;
  char buf[48];
  std::snprintf(buf, sizeof buf, "{\"t\":%.6f", seconds_since_start());
  body_ = buf;
  body_ += ",\"event\":" + json_quote(name);
}

Event& Event::add(const std::string& key, const std::string& value) {
  if (dropped_) return *this;
  body_ += "," + json_quote(key) + ":" + json_quote(value);
  return *this;
}
Event& Event::add(const std::string& key, const char* value) { return add(key, std::string(value ? value : "")); }
Event& Event::add(const std::string& key, int64_t value) {
  if (dropped_) return *this;
  body_ += "," + json_quote(key) + ":" + std::to_string(value);
  return *this;
}
Event& Event::add(const std::string& key, double value) {
  if (dropped_) return *this;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(value) ? value : 0.0);
  body_ += "," + json_quote(key) + ":" + buf;
  return *this;
}
Event& Event::add(const std::string& key, bool value) {
  if (dropped_) return *this;
  body_ += "," + json_quote(key) + ":" + (value ? "true" : "false");
  return *this;
}
Event& Event::add_raw(const std::string& key, const std::string& json) {
  if (dropped_) return *this;
  body_ += "," + json_quote(key) + ":" + json;
  return *this;
}

void Event::emit() {
  if (dropped_) return;
  std::string line = body_ + "}\n";
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(g_events.mutex);
    g_events.room.wait(lock, [] {
      return g_events.queued.size() < kMaxQueuedEventBytes || g_events.fd < 0 || g_events.closing;
    });
    if (g_events.fd < 0 || g_events.closing) return;
    g_events.queued += line;
    wake = g_events.writer_waiting;
    g_events.writer_waiting = false;
  }
  if (wake) g_events.wake_writer.notify_one();
}

void events_set_quiet(bool quiet) { g_events_quiet.store(quiet, std::memory_order_relaxed); }

void events_open(int fd) {
  std::lock_guard<std::mutex> lock(g_events.mutex);
  if (g_events.fd >= 0) return;
  g_events.fd = fd;
  g_events.closing = false;
  g_events.writer = std::thread(write_events);
}

// Writes everything queued, then closes the events' descriptor.
void events_close() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    if (g_events.fd < 0) return;
    g_events.closing = true;
    writer.swap(g_events.writer);
  }
  g_events.wake_writer.notify_one();
  g_events.room.notify_all();
  if (writer.joinable()) writer.join();
  std::lock_guard<std::mutex> lock(g_events.mutex);
  ::close(g_events.fd);
  g_events.fd = -1;
  g_events.queued.clear();
}

}  // namespace simhost
