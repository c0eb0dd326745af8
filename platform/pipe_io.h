// Writes to a pipe handle (a file descriptor here).
#pragma once

#include <cstdint>

// Writes up to size bytes; returns the bytes written (a signal or a full pipe may cut
// the write short) or -1 on a write error.
int32_t handle_pipe_write(int handle, const void* data, int32_t size);
