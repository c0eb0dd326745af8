// Test helpers for the layers the session tests do not build: the comm debug log (read
// back from the file it is written to) and the loopback restriction (settable).
#pragma once

#include <string>

void clear_captured_log();
// True when a line of the comm debug log since the last clear holds the text.
bool log_contains(const std::string& text);

void set_fake_loopback_forced(bool forced);
