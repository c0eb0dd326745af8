// The socket stream the name-server client talks over: one TCP connection with a write
// buffer that goes out on flush, reads that wait for the peer, and the name server's
// serializer (big-endian int32, single bytes, and strings as an int32 length followed by
// the bytes, with no terminator and no padding).
//
// Waits: the socket is non-blocking and every wait (the connect, a send the peer does not
// take, a read) is a poll that ends at the first of: the stream's time-out (for each
// wait, when set), its deadline (for all the waits together, when set: what is left of a
// caller's budget), or an end signal (end_signals.h; the cut is noted there). A wait that
// ends so fails the operation.
//
// Success and failure: every operation answers true or false; a failed operation also
// sets the stream's error flag, which stays set (error()), so that a stream that failed
// once is never used again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using nms_clock = std::chrono::steady_clock;

class nms_stream {
 public:
  nms_stream() = default;
  ~nms_stream();  // closes the socket
  nms_stream(const nms_stream&) = delete;
  nms_stream& operator=(const nms_stream&) = delete;

  // Connects to host (a name or a numeric address) on port, trying each address the
  // lookup gives in turn, in the lookup's order, until one connects, through the socket
  // layer's checked connect (which keeps the loopback restriction). A null host stands
  // for this machine's loopback addresses as the lookup gives them for an unspecified
  // family (for example [::1], then 127.0.0.1), so a peer listening on only one of them
  // is still reached. The tries share the connect's wait, which ends only by the
  // stream's deadline or an end signal.
  bool connect_to(const char* host, int32_t port);
  // Takes over an already connected socket (the stream closes it).
  bool attach(int fd);
  // Time-out of each later wait (for the peer to take bytes or send some), in seconds.
  bool set_timeout(int32_t seconds);
  // The time by which every later wait ends, whatever the time-out; none: no such limit.
  void set_deadline(std::optional<nms_clock::time_point> deadline) { deadline_ = deadline; }

  // Raw bytes into the write buffer.
  bool write_raw(const void* data, size_t size);
  bool write_int32(int32_t value);
  // The length as int32, then the bytes.
  bool write_string(const char* text, size_t length);
  // Sends everything buffered; true when all of it went out.
  bool flush();

  // Reads that wait for the bytes; false (and the error flag) on end of input, a wait
  // that ended (time-out, deadline, end signal) or a failure.
  bool read_byte(uint8_t* out);
  bool read_int32(int32_t* out);
  // A string of at most max_length bytes. A negative length or one above max_length is
  // refused before anything is allocated, and sets the error flag.
  bool read_string(std::string* out, int32_t max_length);

  // Looks at the connection without blocking: 0 idle, 1 bytes are waiting to be read,
  // 2 the peer closed it or the socket failed.
  int poll();

  // Marks the stream as failed (an answer it carried could not be trusted).
  void invalidate() { error_ = true; }
  bool error() const { return error_ || fd_ < 0; }
  int fd() const { return fd_; }

 private:
  bool fail();
  bool read_exact(void* out, size_t size);
  // Waits until the socket is ready for events; false when the wait ended first.
  bool wait_ready(short events, bool timed);

  int fd_ = -1;
  bool error_ = false;
  int32_t timeout_ms_ = -1;  // each wait; -1: none
  std::optional<nms_clock::time_point> deadline_;
  std::vector<uint8_t> out_;
};
