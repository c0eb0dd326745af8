// Connects that end in time. A peer whose accept queue is full never completes the
// handshake, and a plain connect() then waits for the system's own limit (minutes). Every
// connect to a peer goes through connect_by_deadline, which gives up at the connect
// deadline: the session engine sets it to the deadline of the call it runs; outside any
// call a connect gets kDefaultConnectSeconds.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "platform/clock.h"

constexpr int32_t kDefaultConnectSeconds = 60;

// Milliseconds from now until the deadline, 0 once it has passed.
int64_t millis_until(const time_value& deadline);

// The deadline connects end by ({0, 0}: none set). Answers the previous one.
time_value set_connect_deadline(time_value deadline);
time_value connect_deadline();

// checked_connect (the loopback restriction applies) that ends by the connect deadline:
// 0 connected; -1 with errno (ETIMEDOUT when the deadline passed, EINTR when an end
// signal of the wait's level ended it, end_signals.h). The socket keeps its blocking mode.
int connect_by_deadline(int fd, const sockaddr* address, socklen_t length);
