// The toolkit run mode: the host's run mode that the initialise hand-shake stores in the
// runtime. 0 (the start value) means no run mode is set; some diagnostics print only
// while a non-zero run mode is set.
#pragma once

#include <cstdint>

int32_t get_run_mode();
void set_run_mode(int32_t mode);
