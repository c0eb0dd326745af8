/*
 * Carries length-prefixed messages over one TCP socket without blocking in send or recv: when a
 * call would block, wait_ready polls within the time-out and the deadline. A stream gets its
 * socket from connect_to or attach, and the destructor closes it. Writes only gather bytes in
 * out_, so a request must be flushed before its answer is read. Failed transfers go through
 * fail(), whose flag nothing here clears; the owner then deletes the stream instead of pooling it.
 */
#include "connect/nms_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/end_signals.h"
#include "toolkit/transport/socket_layer.h"

nms_stream::~nms_stream() {
  if (fd_ >= 0) close(fd_);
}

bool nms_stream::fail() {
  error_ = true;
  return false;
}

// The shorter bound wins: a 10000 ms time-out with 2500 ms left to the deadline waits 2500 ms. A
// passed deadline gives 0, and -1 means no bound. True may also mean an error on the socket, which
// the caller's next socket call reports.
bool nms_stream::wait_ready(short events, bool timed) {
  int64_t wait_ms = timed ? timeout_ms_ : -1;
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - nms_clock::now()).count();
    const int64_t left_ms = left > 0 ? left : 0;
    wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
  }
  pollfd entry{fd_, events, 0};
  // The cap keeps a far deadline from overflowing the int.
  const int n = poll_unless_ended(&entry, 1, static_cast<int>(std::min<int64_t>(wait_ms, 0x7fffffff)));
  if (n == kPollEnded) {
    note_cut_by_end();
    return false;
  }
  return n > 0;
}

bool nms_stream::connect_to(const char* host, int32_t port) {
  // A second connect is refused, since overwriting fd_ would leak the open socket. A null host is
  // allowed and makes getaddrinfo give the loopback addresses.
  if (fd_ >= 0 || (host != nullptr && host[0] == '\0') || port < 1 || port > 65535) return fail();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[16];
  std::snprintf(service, sizeof service, "%d", static_cast<int>(port));
  addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) return fail();
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    const int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
    if (fd < 0) continue;
    // The connect goes on in the background; the wait for it is a wait of the stream.
    int rc = checked_connect(fd, entry->ai_addr, entry->ai_addrlen);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      // wait_ready polls fd_, so the descriptor is lent to it for the wait and taken back, leaving
      // the stream unconnected if this address fails. The wait is bounded by the deadline alone.
      fd_ = fd;
      const bool ready = wait_ready(POLLOUT, false);
      fd_ = -1;
      // Writable only means that the attempt has ended; SO_ERROR tells how. A refused connection
      // gives a non-zero error here, and the loop goes on to the next address.
      int error = ETIMEDOUT;
      socklen_t length = sizeof error;
      if (ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      rc = ready && error == 0 ? 0 : -1;
      // A wait that ended leaves no time for the next address.
      if (!ready) {
        close(fd);
        break;
      }
    }
    if (rc == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(list);
  return fd_ >= 0 ? true : fail();
}

// On success the stream owns fd and will close it; on refusal fd stays with the caller.
bool nms_stream::attach(int fd) {
  if (fd_ >= 0 || fd < 0) return fail();
  fd_ = fd;
  return true;
}

bool nms_stream::set_timeout(int32_t seconds) {
  if (fd_ < 0 || seconds < 0) return fail();
  // From 2147484 seconds on, the product would overflow an int32, so the time-out is capped.
  timeout_ms_ = seconds > 0x7fffffff / 1000 ? 0x7fffffff : seconds * 1000;
  return true;
}

bool nms_stream::write_raw(const void* data, size_t size) {
  if (error()) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), bytes, bytes + size);
  return true;
}

bool nms_stream::write_int32(int32_t value) {
  uint32_t wire = htonl(static_cast<uint32_t>(value));
  return write_raw(&wire, sizeof wire);
}

bool nms_stream::write_string(const char* text, size_t length) {
  // The length travels as a signed int32, so a larger one cannot be sent.
  if (length > 0x7fffffffu || (text == nullptr && length > 0)) return fail();
  return write_int32(static_cast<int32_t>(length)) && write_raw(text, length);
}

bool nms_stream::flush() {
  if (error()) return false;
  size_t sent = 0;
  while (sent < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(POLLOUT, true)) continue;
    // Part of the request may already be out, so it cannot be retried on this stream: the rest is
    // dropped and the stream marked failed.
    if (n <= 0) {
      out_.clear();
      return fail();
    }
    sent += static_cast<size_t>(n);
  }
  out_.clear();
  return true;
}

// TCP may deliver an int32 as one byte and then three, so the loop reads on until size is reached.
// Each wait gets the full time-out again; only the deadline bounds the whole read.
bool nms_stream::read_exact(void* out, size_t size) {
  if (error()) return false;
  auto* bytes = static_cast<uint8_t*>(out);
  while (size > 0) {
    ssize_t got = recv(fd_, bytes, size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(POLLIN, true)) continue;
    // Zero means the peer closed before all the bytes came, which counts as a failure too.
    if (got <= 0) return fail();
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool nms_stream::read_byte(uint8_t* out) { return read_exact(out, 1); }

bool nms_stream::read_int32(int32_t* out) {
  uint32_t wire = 0;
  if (!read_exact(&wire, sizeof wire)) return false;
  *out = static_cast<int32_t>(ntohl(wire));
  return true;
}

bool nms_stream::read_string(std::string* out, int32_t max_length) {
  int32_t length = 0;
  if (!read_int32(&length)) return false;
  // Checked before the string is sized, so a wrong length cannot cause a huge allocation. The text
  // stays unread, hence the failed stream.
  if (length < 0 || length > max_length) return fail();
  out->assign(static_cast<size_t>(length), '\0');
  return length == 0 || read_exact(out->data(), static_cast<size_t>(length));
}

// Answers 0 for an idle stream, 1 when a byte is waiting and 2 when it is closed or failed;
// nms_get_connection reuses a pooled stream only on 0.
int nms_stream::poll() {
  if (error()) return 2;
  pollfd entry{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return 2;
  if (rc == 0) return 0;
  if (entry.revents & (POLLERR | POLLNVAL)) return 2;
  uint8_t byte;
  ssize_t got;
  do {
    // A closed connection also polls as readable, so a peek tells it (0 bytes) from real data,
    // which stays in the socket for the next read.
    got = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return 2;
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 2;
  return 1;
}
