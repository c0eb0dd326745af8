// The write buffer of the pipe form of the XDR stream: bytes coded for the peer wait
// here until they are written to the pipe.
#pragma once

#include <cstdint>

constexpr int32_t kPipeStreamBufferSize = 336;

struct pipe_stream_buffer {
  int handle;                          // pipe to write to
  char data[kPipeStreamBufferSize];
  int32_t pending;                     // bytes waiting, starting at offset
  int32_t offset;                      // next byte to write
};

// Writes pending bytes from the offset until nothing is pending or limit bytes went out;
// returns the bytes written, or -1 on a write error. A buffer whose count or offset
// does not describe bytes inside it is not written (a negative count or a bad offset is
// reset to 0) and 0 is returned.
int32_t pipe_stream_write_pending(pipe_stream_buffer* buffer, int32_t limit);
// Writes until nothing is pending: 1, or 0 on a write error or an invalid buffer.
int32_t force_write_buffer(pipe_stream_buffer* buffer);
bool pipe_stream_has_pending(const pipe_stream_buffer* buffer);
