// The loopback restriction of the socket layer: sockets bind, connect and accept on the
// loopback address only, unless the setting turns the restriction off.
#pragma once

// The setting is BRANTEL_LOOPBACK_ONLY: true when it is absent or equals "YES" (any
// case), false for any other value; read on every call.
bool is_loopback_forced();
