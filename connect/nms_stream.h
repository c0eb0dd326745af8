// The socket stream the name-server client talks over: one TCP connection with a write
// buffer that goes out on flush, blocking reads bounded by the stream's time-out, and
// the name server's serializer (big-endian int32, single bytes, and strings as an int32
// length followed by the bytes, with no terminator and no padding).
//
// Success and failure: every operation answers true or false; a failed operation also
// sets the stream's error flag, which stays set (error()), so that a stream that failed
// once is never used again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  // is still reached. The tries share the connect's wait, which has no time limit of its
  // own.
  bool connect_to(const char* host, int32_t port);
  // Takes over an already connected socket (the stream closes it).
  bool attach(int fd);
  // Send and receive time-out of every later operation, in seconds.
  bool set_timeout(int32_t seconds);

  // Raw bytes into the write buffer.
  bool write_raw(const void* data, size_t size);
  bool write_int32(int32_t value);
  // The length as int32, then the bytes.
  bool write_string(const char* text, size_t length);
  // Sends everything buffered; true when all of it went out.
  bool flush();

  // Blocking reads; false (and the error flag) on end of input, a time-out or a failure.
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

  int fd_ = -1;
  bool error_ = false;
  std::vector<uint8_t> out_;
};
