// The loopback restriction of the socket layer: sockets bind, connect and accept on the
// loopback address only, unless the setting turns the restriction off.
#pragma once

// True when the setting is absent or equals "YES" (any case); read on every call.
bool is_loopback_forced();
