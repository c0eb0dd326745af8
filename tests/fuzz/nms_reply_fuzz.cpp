// Name-server answers as a peer may send them: the bytes are what arrives on the
// connection after a query (status byte, count, records) or a ping. The first byte
// picks which answer is read; the stream ends where the input ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "connect/nms_client.h"
#include "connect/nms_search.h"
#include "connect/nms_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;  // an answer must fit the socket buffer unread
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const uint8_t mode = data[0];
  size_t sent = 0;
  while (sent < size - 1) {
    ssize_t n = write(fds[1], data + 1 + sent, size - 1 - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);

  nms_client client{1239, "127.0.0.1", false};
  nms_stream stream;
  stream.attach(fds[0]);
  if (mode & 1) {
    uint8_t byte = 0;
    stream.read_byte(&byte);
  } else {
    nms_record_array* array = (mode & 2) ? nullptr : nms_record_array_new();
    int32_t count = -1;
    nms_error* error = nms_read_query_answer(&client, &stream, array, &count);
    // Only records that are held may be taken, whatever the count announced.
    for (int32_t i = 0; i < nms_record_count(array); ++i) {
      nms_record* record = nms_record_at(array, i);
      (void)nms_map_get(record, "_Adr1");
      (void)nms_map_text(record);
    }
    (void)nms_error_text(error);
    nms_free_string(&error);
    nms_free_records(&array);
  }
  return 0;
}
