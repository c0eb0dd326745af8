// Test stand-ins for the layers the session tests do not build: the comm debug log
// (captured) and the loopback restriction (settable).
#pragma once

#include <string>
#include <vector>

// Every comm log line as "caller: text", in order.
std::vector<std::string>& captured_log();
bool log_contains(const std::string& text);

void set_fake_loopback_forced(bool forced);
