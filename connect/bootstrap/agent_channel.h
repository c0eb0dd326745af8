// The channel between the bootstrap and Ostrane Agent: a Unix stream socket in the
// per-user private runtime folder (mode 0700), on which every envelope travels whole and
// is framed by its own total-length field (at most kAgentEnvelopeMaxBytes after it). Every
// read and write has a deadline; the connecting side accepts only a peer process of the
// same user.
//
// Every wait of the channel also ends at the process's first end signal (its waits serve
// the work, see platform/end_signals.h), whichever thread it runs on.
//
// Statuses (platform statuses): E_TRY_AGAIN when the deadline passed before any byte of
// an envelope arrived; E_STREAM_CLOSED when the peer closed the socket between envelopes
// or the channel is closed; E_IO_FAILURE for a socket error, a frame cut off by a close or
// the deadline, or a total length that is negative or beyond the cap (refused before
// anything is allocated); E_INTERRUPTED when the end signal cut the wait short. After
// E_IO_FAILURE or E_INTERRUPTED the channel is out of step and is closed.
//
// Thread use: one thread may receive while others send or close. A close that meets a
// receive in progress shuts the socket down (which ends the receive as a closed stream)
// and the descriptor is released when that receive returns, so its number is never
// reused under the receive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <vector>

#include "connect/bootstrap/agent_session.h"

// The agent's socket: <private runtime folder>/ostrane-agent.sock. Empty when the folder
// cannot be used or the path does not fit a socket address.
std::string agent_socket_path();

// Writes size bytes to the descriptor within timeout_ms: 0, E_IO_FAILURE, E_INTERRUPTED.
platform_status agent_write_all(int fd, const uint8_t* data, size_t size, int timeout_ms);
// Reads one whole envelope (its total-length field included) within timeout_ms.
platform_status agent_read_frame(int fd, std::vector<uint8_t>& frame, int timeout_ms);

class agent_channel {
 public:
  // Takes the connected descriptor (closed with the channel); -1 makes a closed channel.
  explicit agent_channel(int fd) : fd_(fd) {}
  ~agent_channel();
  agent_channel(const agent_channel&) = delete;
  agent_channel& operator=(const agent_channel&) = delete;

  // Connects to the socket at path without waiting: 0 with the channel open; E_NOT_FOUND
  // when nothing listens there; E_TRY_AGAIN when the listener's queue is full; E_IO_FAILURE
  // for any other failure, a path too long for a socket address, or a listener of another
  // user.
  platform_status connect(const std::string& path);
  bool is_open() const;
  void close();

  platform_status send(const agent_envelope& envelope, int timeout_ms);
  platform_status receive(agent_envelope& envelope, int timeout_ms);
  // Receives one envelope and hands it to the session (the session's status is not the
  // channel's: a bad envelope still counts as handled).
  platform_status pump(agent_msg_session& session, int timeout_ms);

  // The connect exchange: sends a connect request (class 1, type 10, flag 1, both peers)
  // and reads the answer: 0 when accepted (type 1); E_ERROR when refused (type 2; the
  // channel is closed); E_IO_FAILURE for any other answer; or the channel's status.
  platform_status handshake(const agent_peer& self, const agent_peer& agent, int timeout_ms);

 private:
  // Under lock_: closes the descriptor, or shuts it down while a receive holds it.
  void close_locked();

  mutable std::mutex lock_;
  int fd_;
  int receivers_ = 0;    // receives in progress on fd_
  bool closing_ = false;  // fd_ is shut down and goes when the last receive returns
};

// Connects the channel to the agent's socket within timeout_ms: one attempt at once; when
// nothing listens, start runs once (when given) and the attempts go on every 50 ms until
// the deadline. 0 with the channel open; start's status when it fails; E_NOT_FOUND when
// nothing listened in time; E_INTERRUPTED when the process's end began before or during
// the wait (nothing is started then); E_IO_FAILURE for any other failure of the last
// attempt.
platform_status connect_agent(agent_channel& channel, const std::string& path, int timeout_ms,
                              const std::function<platform_status()>& start);
