// Facts about the running process.
#pragma once

#include <cstdint>

// The creation time of this process (clock ticks after boot, from /proc/self/stat);
// -1 when it cannot be read. Together with the process id it names this process
// uniquely for as long as the machine runs.
int64_t process_creation_time();
