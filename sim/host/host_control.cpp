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

#include "platform/utf8_text.h"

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

class Parser {
 public:
  Parser(const std::string& s, Command* out) : s_(s), out_(out) {}
  bool run(std::string* reason) {
    skip();
    if (!object("", 0)) {
      *reason = error_.empty() ? "not a JSON object" : error_;
      return false;
    }
    skip();
    if (pos_ != s_.size()) {
      *reason = "text after the object";
      return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 4;
  static constexpr size_t kMaxKeys = 256;

  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool eat(char c) {
    skip();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool hex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string* out) {
    if (!eat('"')) return fail("string expected");
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control byte in a string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          // One UTF-16 unit, or a surrogate pair in two escapes.
          uint32_t unit = 0;
          if (!hex4(&unit)) return fail("bad \\u escape");
          std::u16string units(1, static_cast<char16_t>(unit));
          if (unit >= 0xD800 && unit < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
            units.push_back(static_cast<char16_t>(low));
          } else if (unit >= 0xD800 && unit < 0xE000) {
            return fail("lone surrogate");
          }
          *out += utf16_to_utf8(units);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  bool value(const std::string& key, int depth) {
    skip();
    if (pos_ >= s_.size()) return fail("value expected");
    if (out_->size() >= kMaxKeys) return fail("too many keys");
    JsonValue v;
    char c = s_[pos_];
    if (c == '{') return object(key + ".", depth + 1);
    if (c == '"') {
      v.kind = JsonValue::kString;
      if (!string(&v.text)) return false;
    } else if (s_.compare(pos_, 4, "true") == 0) {
      v.kind = JsonValue::kBool;
      v.flag = true;
      pos_ += 4;
    } else if (s_.compare(pos_, 5, "false") == 0) {
      v.kind = JsonValue::kBool;
      pos_ += 5;
    } else if (s_.compare(pos_, 4, "null") == 0) {
      pos_ += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = pos_;
      while (pos_ < s_.size() && std::strchr("+-.eE0123456789", s_[pos_]) != nullptr) ++pos_;
      std::string number = s_.substr(start, pos_ - start);
      char* end = nullptr;
      v.number = std::strtod(number.c_str(), &end);
      if (end == nullptr || *end != '\0' || !std::isfinite(v.number)) return fail("bad number");
      v.kind = JsonValue::kNumber;
    } else {
      return fail("unsupported value (arrays are not taken)");
    }
    (*out_)[key] = v;
    return true;
  }
  bool object(const std::string& prefix, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    if (!eat('{')) return fail("object expected");
    if (eat('}')) return true;
    do {
      skip();
      std::string key;
      if (!string(&key)) return false;
      if (!eat(':')) return fail("':' expected");
      if (!value(prefix + key, depth)) return false;
    } while (eat(','));
    if (!eat('}')) return fail("'}' expected");
    return true;
  }

  const std::string& s_;
  Command* out_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::optional<Command> parse_command(const std::string& line, std::string* reason) {
  if (line.size() > kMaxCommandBytes) {
    *reason = "command too long";
    return std::nullopt;
  }
  Command c;
  Parser p(line, &c);
  if (!p.run(reason)) return std::nullopt;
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
