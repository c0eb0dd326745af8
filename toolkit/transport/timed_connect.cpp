/*
 * Bounds a connect in time by making the socket non-blocking, starting the attempt and polling for
 * its end. The deadline is resolved once per connect from the shared g_transport record, and the
 * time left is worked out from it just before the wait. Once the socket is switched, every outcome
 * leaves through the same tail, which puts the flags back.
 */
#include "toolkit/transport/timed_connect.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

#include "platform/end_signals.h"

#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/transport_state.h"

namespace {

time_value effective_deadline() {
  const time_value& set = g_transport.connect_deadline;
  if (set.seconds != 0 || set.microseconds != 0) return set;
  time_value now{};
  get_time_of_day(&now);
  return time_value{now.seconds + kDefaultConnectSeconds, now.microseconds};
}

}  // namespace

int64_t millis_until(const time_value& deadline) {
  time_value now{};
  get_time_of_day(&now);
  // Division truncates toward zero: 500 microseconds before a deadline of 10.0 s, 1000 + (-999500
  // / 1000) gives 1.
  const int64_t ms = (static_cast<int64_t>(deadline.seconds) - now.seconds) * 1000 +
                     (static_cast<int64_t>(deadline.microseconds) - now.microseconds) / 1000;
  return ms < 0 ? 0 : ms;
}

time_value set_connect_deadline(time_value deadline) {
  const time_value previous = g_transport.connect_deadline;
  g_transport.connect_deadline = deadline;
  return previous;
}

time_value connect_deadline() { return g_transport.connect_deadline; }

int connect_by_deadline(int fd, const sockaddr* address, socklen_t length) {
  const time_value deadline = effective_deadline();
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = checked_connect(fd, address, length);
  if (rc != 0 && errno == EINPROGRESS) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int64_t wait = millis_until(deadline);
      // The wait ends at an end signal of its level as at its deadline.
      const int n = poll_unless_ended(&p, 1, static_cast<int>(wait > 1000000 ? 1000000 : wait));
      if (n == kPollEnded) {
        note_cut_by_end();
        errno = EINTR;
        rc = -1;
        break;
      }
      if (n <= 0) {
        errno = ETIMEDOUT;
        rc = -1;
        break;
      }
      // Writable only means the attempt has finished; SO_ERROR tells whether it connected (0) or
      // why it failed.
      int error = 0;
      socklen_t error_length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
      errno = error;
      rc = error == 0 ? 0 : -1;
      break;
    }
  }
  // Restoring the flags may overwrite errno, which carries the connect's result to the caller.
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return rc;
}
