// The simulated message module's settings: its switches (their list and meaning head
// mm_core.cpp), the lock name, the environment, the command line and the exit reasons.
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

// Accepts a whole decimal number within low..high and leaves *out alone on failure. Leading blanks
// and a sign pass, as strtoll allows them; an empty text or trailing characters, as in "12x", do
// not.
bool parse_int(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  // strtoll reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

// A text of nothing but blanks gives an empty string.
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Gives the same words that apply_switch accepts for "lock"; when_empty falls to the default and
// is called "empty".
const char* lock_mode_name(LockMode mode) {
  switch (mode) {
    case LockMode::never: return "never";
    case LockMode::always: return "always";
    default: return "empty";
  }
}

bool apply_switch(Switches* switches, const std::string& setting) {
  if (switches == nullptr) return false;
  // Splits at the first "=", so any further one belongs to the value. Keys are lowered below and
  // match in any case; values must match exactly.
  const size_t eq = setting.find('=');
  if (eq == std::string::npos) return false;
  std::string key = trim(setting.substr(0, eq));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string value = trim(setting.substr(eq + 1));
  // All changes go to a copy that is stored only at the end, so a value refused halfway leaves the
  // caller's switches as they were.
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
      // Builds the mask from a comma list: "3,5" gives 0x08 | 0x20 = 0x28. The list replaces the
      // earlier mask and does not add to it.
      uint32_t mask = 0;
      size_t start = 0;
      // The "<=" gives a trailing comma one more round with an empty item, which parse_int
      // refuses; "3," is therefore an error, as is an empty value.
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
      // -2 is the stored form of "off", so the number -2 given as a value also turns the switch
      // off.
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
  // The numbers are printed signed, so a program number above 2147483647 appears negative. Both
  // processes must form the name the same way or they would not share the lock.
  std::snprintf(name, sizeof name, "-%d.%d.%d", program, version, static_cast<int>(parent_pid));
  return name;
}

// Each variable name is the prefix plus the switch's key in capitals, such as
// BRANTEL_SIM_MM_REPLY_ON. A bad value is reported on stderr and skipped, and the remaining ones
// still apply.
void apply_environment(Config* config) {
  static const char* const keys[] = {"lock", "alive", "incarnation", "reply", "reply_on", "peek_count", "version", "exit"};
  for (const char* key : keys) {
    std::string name = "BRANTEL_SIM_MM_";
    for (const char* p = key; *p != '\0'; ++p) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing counts as not set and keeps the current switch.
    if (value == nullptr || value[0] == '\0') continue;
    if (!apply_switch(&config->switches, std::string(key) + "=" + value)) {
      std::fprintf(stderr, "sim_msg_module: ignoring %s=%s\n", name.c_str(), value);
    }
  }
  // Unlike the switches, an empty value is taken here: it replaces a path already in the config
  // and so turns the log off.
  if (const char* log = std::getenv("BRANTEL_SIM_MM_LOG")) config->log_path = log;
  if (const char* control = std::getenv("BRANTEL_SIM_MM_CONTROL")) config->control_path = control;
}

// Changes only the five numbers and the switches named, so apply_environment has to run first for
// the command line to win. After a bad switch *out already holds the numbers and the earlier
// switches, so it should not be used on false.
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
    // The process id must be 0 to INT32_MAX; the other four may be anything from INT32_MIN to
    // UINT32_MAX.
    const long long high = i == 2 ? INT32_MAX : UINT32_MAX;
    if (!parse_int(argv[i + 1], low, high, &values[i])) {
      *error = std::string("bad ") + names[i] + ": " + argv[i + 1];
      return false;
    }
  }
  // Both spellings of a number end as the same 32 bits: 4294967295 and -1 are both stored as -1.
  // Nothing is stored until all five have parsed.
  out->program = static_cast<int32_t>(static_cast<uint32_t>(values[0]));
  out->version = static_cast<int32_t>(static_cast<uint32_t>(values[1]));
  out->parent_pid = static_cast<pid_t>(values[2]);
  out->parent_program = static_cast<int32_t>(static_cast<uint32_t>(values[3]));
  out->parent_version = static_cast<int32_t>(static_cast<uint32_t>(values[4]));
  // Applied from left to right, so when a key is repeated the last one counts.
  for (int i = 6; i < argc; ++i) {
    if (!apply_switch(&out->switches, argv[i])) {
      *error = std::string("bad switch: ") + argv[i];
      return false;
    }
  }
  return true;
}

// ExitReason::failed has no case of its own and shares the default with any value outside the
// enum.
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

}  // namespace simmm
