// The loopback restriction of the socket layer: sockets bind, connect and accept on the
// loopback address only, unless the setting turns the restriction off.
#pragma once

// The setting is BRANTEL_LOOPBACK_ONLY: true when it is absent or equals "YES" (any
// case), false for any other value. Read once, at the first use in the process: every
// socket the process binds, connects or accepts is checked, and its environment does not
// change while it runs.
bool is_loopback_forced();

// Makes the next use read the setting again (for a process that changes its own
// environment, such as a test).
void reread_loopback_setting();
