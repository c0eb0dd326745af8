// Helpers of the trace tests: switching the trace on through the environment, and
// reading trace output with its time stamps checked and replaced.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/trace/support/capture.h"
#include "toolkit/xdr/trace.h"

// Sets both trace words through the environment, the way the connection does: first back
// to 0, then from TKDEV_OST_DEBUG (and HOSTTK_OST_DEBUG when given).
inline void trace_level(const char* tkdev, const char* hosttk = nullptr) {
  unsetenv("HOSTTK_OST_DEBUG");
  setenv("TKDEV_OST_DEBUG", "0", 1);
  read_ost_debug_env();
  setenv("TKDEV_OST_DEBUG", tkdev, 1);
  if (hosttk != nullptr) setenv("HOSTTK_OST_DEBUG", hosttk, 1);
  read_ost_debug_env();
  unsetenv("HOSTTK_OST_DEBUG");
}

inline std::string now_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "YYYY-MM-DD HH:MM:SS " at position at.
inline bool starts_with_stamp(const std::string& text, size_t at) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd ";
  if (text.size() - at < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = text[at + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// Replaces every time stamp that starts a line with "<T>" after checking that it is the
// local time between earliest and latest.
inline std::string unstamped(const std::string& text, const std::string& earliest, const std::string& latest) {
  std::string out;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    end = end == std::string::npos ? text.size() : end + 1;
    if (starts_with_stamp(text, line)) {
      const std::string when = text.substr(line, 19);
      EXPECT_GE(when, earliest);
      EXPECT_LE(when, latest);
      out += "<T>" + text.substr(line + 19, end - line - 19);
    } else {
      out += text.substr(line, end - line);
    }
    line = end;
  }
  return out;
}

// What body writes to standard output, time stamps checked and replaced with "<T>".
template <class Body>
std::string traced(Body body) {
  const std::string earliest = now_stamp();
  stream_capture out(1);
  body();
  std::string text = out.finish();
  return unstamped(text, earliest, now_stamp());
}
