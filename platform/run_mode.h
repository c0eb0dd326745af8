// The host's run mode, stored in the runtime by the initialise hand-shake. Zero until
// the host has told it; the socket layer checks addresses only while it is non-zero.
#pragma once

#include <cstdint>

int32_t get_run_mode();
void set_run_mode(int32_t mode);
