// The control pipe of the simulated host: JSON-lines commands in, time-stamped JSON-lines
// events out. Commands are flat JSON objects (nested objects are flattened into dotted
// keys, arrays are refused); events are written whole, one per line, from any thread,
// in the order they were emitted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace simhost {

constexpr size_t kMaxCommandBytes = 65536;

struct JsonValue {
  enum Kind { kString, kNumber, kBool, kNull } kind = kNull;
  std::string text;
  double number = 0;
  bool flag = false;
};

using Command = std::map<std::string, JsonValue>;

// Parses one command line. nullopt (and a reason) for anything but a JSON object of
// strings, numbers, booleans, nulls and nested objects.
std::optional<Command> parse_command(const std::string& line, std::string* reason);

// Accessors with defaults; numbers given as strings are not converted.
std::string cmd_text(const Command& c, const std::string& key, const std::string& fallback = "");
int64_t cmd_int(const Command& c, const std::string& key, int64_t fallback);
double cmd_double(const Command& c, const std::string& key, double fallback);
bool cmd_bool(const Command& c, const std::string& key, bool fallback);
bool cmd_has(const Command& c, const std::string& key);

// One event under construction: {"t":..,"event":name, ...fields}.
class Event {
 public:
  explicit Event(const std::string& name);
  Event& add(const std::string& key, const std::string& value);
  Event& add(const std::string& key, const char* value);
  Event& add(const std::string& key, int64_t value);
  Event& add(const std::string& key, int32_t value) { return add(key, static_cast<int64_t>(value)); }
  Event& add(const std::string& key, uint32_t value) { return add(key, static_cast<int64_t>(value)); }
  Event& add(const std::string& key, double value);
  Event& add(const std::string& key, bool value);
  // A value that is already JSON text (such as an address object of address_json or a
  // parameter value of value_json).
  Event& add_raw(const std::string& key, const std::string& json);
  void emit();

 private:
  std::string body_;
  bool dropped_ = false;  // events switched off: nothing is built or written
};

std::string json_quote(const std::string& text);

// Where events go (a private copy of the original standard output) and the start time.
// emit() only queues its line; a writer thread started by events_open writes the lines
// in the order they were emitted, and events_close writes whatever is still queued
// before it closes the descriptor (events emitted after that are dropped).
void events_open(int fd);
// Off (true): only "ok", "error", "ready", "bye", "state" and "start_failed" are written;
// every other event is dropped where it is made, before its text is built.
void events_set_quiet(bool quiet);
void events_close();
double seconds_since_start();

}  // namespace simhost
