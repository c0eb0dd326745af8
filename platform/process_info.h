// Facts about the running process.
#pragma once

#include <cstdint>

// The creation time of this process (clock ticks after boot, from /proc/self/stat);
// -1 when it cannot be read. Together with the process id it names this process
// uniquely for as long as the machine runs.
int64_t process_creation_time();

// This process's id, asked of the system once per process (again in a forked child).
int32_t current_process_id();
