// The runtime's string mode: Unicode (narrow texts are UTF-8; the start value) or code
// page. The initialise hand-shake switches to code-page strings when the host says it
// does not use Unicode.
#pragma once

bool unicode_mode_enabled();
void disable_unicode_mode();
// Tests and start-up code may set the mode explicitly.
void set_unicode_mode(bool enabled);
