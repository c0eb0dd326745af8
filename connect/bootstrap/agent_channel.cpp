#include "connect/bootstrap/agent_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/end_signals.h"
#include "platform/runtime_dir.h"

namespace {

using steady = std::chrono::steady_clock;

// Pause between two connects while the agent comes up.
constexpr int kConnectRetryMs = 50;

int millis_left(steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

steady::time_point deadline_after(int timeout_ms) {
  return steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

enum class wait_result { ready, timeout, ended };

// Waits until the descriptor is ready for events, the deadline passes or the process's end
// begins (the bootstrap's waits serve the work: they stop at the first end signal).
wait_result wait_ready(int fd, short events, steady::time_point deadline) {
  pollfd p{fd, events, 0};
  const int n = poll_unless_ended(&p, 1, millis_left(deadline), end_level::begun);
  if (n == kPollEnded) return wait_result::ended;
  return n > 0 ? wait_result::ready : wait_result::timeout;
}

enum class read_result { done, timeout, closed, failed, ended };

// Reads exactly size bytes before the deadline.
read_result read_exact(int fd, uint8_t* data, size_t size, steady::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    switch (wait_ready(fd, POLLIN, deadline)) {
      case wait_result::ready: break;
      case wait_result::timeout: return read_result::timeout;
      case wait_result::ended: return read_result::ended;
    }
    const ssize_t n = recv(fd, data + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return read_result::closed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return read_result::failed;
    }
  }
  return read_result::done;
}

}  // namespace

std::string agent_socket_path() {
  // Checked again: the socket is trusted as the user's own agent.
  const std::string folder = private_runtime_dir_checked_now();
  if (folder.empty()) return std::string();
  std::string path = folder + "/ostrane-agent.sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::string();
  return path;
}

platform_status agent_write_all(int fd, const uint8_t* data, size_t size, int timeout_ms) {
  if (fd < 0) return E_STREAM_CLOSED;
  const steady::time_point deadline = deadline_after(timeout_ms);
  size_t sent = 0;
  while (sent < size) {
    switch (wait_ready(fd, POLLOUT, deadline)) {
      case wait_result::ready: break;
      case wait_result::timeout: return E_IO_FAILURE;
      case wait_result::ended: return E_INTERRUPTED;
    }
    const ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return E_IO_FAILURE;
    }
  }
  return E_OK;
}

platform_status agent_read_frame(int fd, std::vector<uint8_t>& frame, int timeout_ms) {
  frame.clear();
  if (fd < 0) return E_STREAM_CLOSED;
  const steady::time_point deadline = deadline_after(timeout_ms);
  uint8_t head[4];
  // The first byte decides between "nothing came" and a frame that was cut.
  switch (read_exact(fd, head, 1, deadline)) {
    case read_result::done: break;
    case read_result::timeout: return E_TRY_AGAIN;
    case read_result::closed: return E_STREAM_CLOSED;
    case read_result::failed: return E_IO_FAILURE;
    case read_result::ended: return E_INTERRUPTED;
  }
  read_result rest = read_exact(fd, head + 1, 3, deadline);
  if (rest == read_result::ended) return E_INTERRUPTED;
  if (rest != read_result::done) return E_IO_FAILURE;
  const int32_t total = static_cast<int32_t>(static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                                             static_cast<uint32_t>(head[2]) << 8 | static_cast<uint32_t>(head[3]));
  if (total < 0 || total > kAgentEnvelopeMaxBytes) return E_IO_FAILURE;
  frame.resize(4 + static_cast<size_t>(total));
  std::memcpy(frame.data(), head, 4);
  rest = read_exact(fd, frame.data() + 4, static_cast<size_t>(total), deadline);
  if (rest != read_result::done) {
    frame.clear();
    return rest == read_result::ended ? E_INTERRUPTED : E_IO_FAILURE;
  }
  return E_OK;
}

agent_channel::~agent_channel() { close(); }

bool agent_channel::is_open() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0 && !closing_;
}

void agent_channel::close_locked() {
  if (fd_ < 0) return;
  if (receivers_ > 0) {
    if (!closing_) ::shutdown(fd_, SHUT_RDWR);
    closing_ = true;
    return;
  }
  ::close(fd_);
  fd_ = -1;
  closing_ = false;
}

void agent_channel::close() {
  std::lock_guard<std::mutex> guard(lock_);
  close_locked();
}

platform_status agent_channel::connect(const std::string& path) {
  close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return E_IO_FAILURE;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking: a listener whose queue is full does not hold the connect (every read and
  // write of the channel waits through poll anyway).
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return E_IO_FAILURE;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED) return E_NOT_FOUND;
    return (error == EAGAIN || error == EINPROGRESS) ? E_TRY_AGAIN : E_IO_FAILURE;
  }
  // Only a process of the same user may answer for the agent.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
    ::close(fd);
    return E_IO_FAILURE;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) {
    // A receive still holds the old descriptor.
    ::close(fd);
    return E_IO_FAILURE;
  }
  fd_ = fd;
  return E_OK;
}

platform_status agent_channel::send(const agent_envelope& envelope, int timeout_ms) {
  std::vector<uint8_t> bytes;
  const platform_status status = encode_envelope(envelope, bytes);
  if (status != E_OK) return status;
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0 || closing_) return E_STREAM_CLOSED;
  const platform_status sent = agent_write_all(fd_, bytes.data(), bytes.size(), timeout_ms);
  // A frame written in part leaves the stream out of step.
  if (sent != E_OK) close_locked();
  return sent;
}

platform_status agent_channel::receive(agent_envelope& envelope, int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0 || closing_) return E_STREAM_CLOSED;
    fd = fd_;
    ++receivers_;
  }
  std::vector<uint8_t> frame;
  platform_status status = agent_read_frame(fd, frame, timeout_ms);
  {
    std::lock_guard<std::mutex> guard(lock_);
    --receivers_;
    if (closing_ && status == E_TRY_AGAIN) status = E_STREAM_CLOSED;
    // A frame cut by the end leaves the stream out of step, as a broken one does.
    if (closing_ || status == E_IO_FAILURE || status == E_STREAM_CLOSED || status == E_INTERRUPTED) close_locked();
  }
  if (status != E_OK) return status;
  // The frame was whole: a bad envelope inside it leaves the stream in step.
  return decode_envelope(frame.data(), frame.size(), envelope);
}

platform_status agent_channel::pump(agent_msg_session& session, int timeout_ms) {
  agent_envelope envelope;
  const platform_status status = receive(envelope, timeout_ms);
  if (status == E_IO_FAILURE && is_open()) return E_OK;  // a bad envelope in a whole frame
  if (status != E_OK) return status;
  session.dispatch(envelope);
  return E_OK;
}

platform_status agent_channel::handshake(const agent_peer& self, const agent_peer& agent, int timeout_ms) {
  const steady::time_point deadline = deadline_after(timeout_ms);
  agent_envelope request;
  request.msg_class = kEnvelopeClassControl;
  request.type = kControlConnectRequest;
  request.flag = 1;
  request.source = self;
  request.destination = agent;
  platform_status status = send(request, millis_left(deadline));
  if (status != E_OK) return status;
  agent_envelope answer;
  status = receive(answer, millis_left(deadline));
  if (status != E_OK) return status;
  if (answer.msg_class == kEnvelopeClassControl && answer.type == kControlConnectAccepted) return E_OK;
  if (answer.msg_class == kEnvelopeClassControl && answer.type == kControlConnectRefused) {
    close();
    return E_ERROR;
  }
  return E_IO_FAILURE;
}

platform_status connect_agent(agent_channel& channel, const std::string& path, int timeout_ms,
                              const std::function<platform_status()>& start) {
  const steady::time_point deadline = deadline_after(timeout_ms);
  if (end_reached(end_level::begun)) return E_INTERRUPTED;
  platform_status status = channel.connect(path);
  if (status != E_NOT_FOUND && status != E_TRY_AGAIN) return status;
  if (status == E_NOT_FOUND && start) {
    // No agent is started once the process is ending.
    if (end_reached(end_level::begun)) return E_INTERRUPTED;
    const platform_status started = start();
    if (started != E_OK) return started;
  }
  while ((status == E_NOT_FOUND || status == E_TRY_AGAIN) && steady::now() < deadline) {
    if (!pause_unless_ended(std::min(kConnectRetryMs, std::max(1, millis_left(deadline))), end_level::begun)) {
      return E_INTERRUPTED;
    }
    status = channel.connect(path);
  }
  // An agent whose queue stayed full is one that nothing could reach.
  return status == E_TRY_AGAIN ? E_NOT_FOUND : status;
}
