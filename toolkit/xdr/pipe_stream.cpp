/*
 * Drains a fixed buffer of coded bytes into a pipe. Each write moves the offset forward and
 * shrinks the pending count by the bytes the pipe took, so a partial write resumes where it
 * stopped. The forcing routine repeats the limited one until the count is 0 and gives up when a
 * pass makes no progress.
 */
#include "toolkit/xdr/pipe_stream.h"

#include "platform/pipe_io.h"

namespace {

// Pending bytes must lie inside the buffer: count 1..336, offset 0..335 and the run
// from the offset ending within the buffer.
bool valid(pipe_stream_buffer* b) {
  bool ok = true;
  if (b->pending < 0) {
    b->pending = 0;
    ok = false;
  }
  if (b->offset < 0 || b->offset >= kPipeStreamBufferSize) {
    b->offset = 0;
    ok = false;
  }
  return ok && b->pending >= 1 && b->pending <= kPipeStreamBufferSize &&
         b->offset + b->pending <= kPipeStreamBufferSize;
}

}  // namespace

int32_t pipe_stream_write_pending(pipe_stream_buffer* buffer, int32_t limit) {
  if (buffer == nullptr || !valid(buffer)) return 0;
  int32_t total = 0;
  while (buffer->pending > 0 && total < limit) {
    int32_t chunk = buffer->pending < limit - total ? buffer->pending : limit - total;
    int32_t written = handle_pipe_write(buffer->handle, buffer->data + buffer->offset, chunk);
    if (written < 0) return -1;
    if (written == 0) break;
    buffer->offset += written;
    buffer->pending -= written;
    total += written;
  }
  // Rewinds only an emptied buffer; while bytes remain, the offset still marks the next one to
  // send.
  if (buffer->pending == 0) buffer->offset = 0;
  return total;
}

int32_t force_write_buffer(pipe_stream_buffer* buffer) {
  if (buffer == nullptr) return 0;
  // An empty buffer succeeds here without a call, since the validity check would refuse a count of
  // 0.
  while (buffer->pending != 0) {
    int32_t written = pipe_stream_write_pending(buffer, kPipeStreamBufferSize);
    if (written <= 0) return 0;
  }
  return 1;
}

bool pipe_stream_has_pending(const pipe_stream_buffer* buffer) { return buffer != nullptr && buffer->pending > 0; }
