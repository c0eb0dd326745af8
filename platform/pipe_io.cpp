/*
 * Issues a single write, repeated only while signals interrupt it.
 */
#include "platform/pipe_io.h"

#include <unistd.h>

#include <cerrno>

int32_t handle_pipe_write(int handle, const void* data, int32_t size) {
  if (size < 0 || (size > 0 && data == nullptr)) return -1;
  for (;;) {
    ssize_t written = ::write(handle, data, static_cast<size_t>(size));
    if (written >= 0) return static_cast<int32_t>(written);
    // EINTR means nothing was written, so retrying duplicates no bytes.
    if (errno != EINTR) return -1;
  }
}
