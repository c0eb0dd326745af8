/*
 * One process-wide flag, true at start, which callers can switch both ways.
 */
#include "platform/string_mode.h"

namespace {
bool g_unicode = true;
}

bool unicode_mode_enabled() { return g_unicode; }
void disable_unicode_mode() { g_unicode = false; }
void set_unicode_mode(bool enabled) { g_unicode = enabled; }
