// Bytes from the agent on the channel's socket, read as frames (the total-length field
// and the envelope it bounds) by the frame reader, the channel's receive and pump, and
// the connect exchange. The agent has sent everything and shut its side for writing, so
// no read waits: every call is given no time at all.
//
// Byte 0 picks the reader: 0 the frame reader, 1 receive, 2 pump into a session with a
// pending name-service request, 3 the connect exchange then pump. The rest is what the
// agent sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "connect/bootstrap/agent_channel.h"
#include "connect/bootstrap/agent_session.h"
#include "connect/bootstrap/envelope.h"
#include "connect/bootstrap/name_service_request.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;  // what the agent sent must fit the socket buffer unread
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  size_t sent = 0;
  while (sent < size - 1) {
    const ssize_t n = write(fds[1], data + 1 + sent, size - 1 - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  // Each frame takes at least its 4-byte length field: the reads end.
  const size_t most_frames = sent / 4 + 2;
  const int mode = data[0] & 3;
  if (mode == 0) {
    std::vector<uint8_t> frame;
    platform_status status = E_OK;
    for (size_t i = 0; i < most_frames && status == E_OK; ++i) {
      status = agent_read_frame(fds[0], frame, 0);
      if (status == E_OK) {
        check(frame.size() >= 4 && frame.size() <= 4 + static_cast<size_t>(kAgentEnvelopeMaxBytes));
      } else {
        check(frame.empty());
      }
    }
    check(status != E_OK && status != E_TRY_AGAIN);
    close(fds[0]);
  } else {
    agent_channel channel(fds[0]);
    agent_msg_session session(1, [](const agent_envelope&) { return E_OK; });
    auto waiter = std::make_shared<nms_port_waiter>();
    session.send_request(kMsgGetNMSPortRequest, nullptr, std::make_shared<GetNMSPortRequest>(waiter));
    session.set_fallback_sink([](const agent_envelope&) {});
    platform_status status = E_OK;
    if (mode == 3) {
      status = channel.handshake(agent_peer{}, agent_peer{}, 0);
      if (status == E_ERROR) check(!channel.is_open());
    }
    for (size_t i = 0; i < most_frames && status == E_OK; ++i) {
      if (mode == 1) {
        agent_envelope envelope;
        status = channel.receive(envelope, 0);
        // A bad envelope in a whole frame leaves the channel in step and open.
        if (status == E_IO_FAILURE && channel.is_open()) status = E_OK;
      } else {
        status = channel.pump(session, 0);
      }
    }
    check(status != E_OK && status != E_TRY_AGAIN);
    check(!channel.is_open() || mode == 3);
  }
  close(fds[1]);
  return 0;
}
