/*
 * Plays an RPC server over TCP on one background thread: it accepts a connection, reads each call
 * as a marked record, notes it and sends the next scripted reply. Connections are served one after
 * another, so a second client waits until the first connection ends. The script and the noted
 * calls are shared with the test's thread under one mutex. A pipe written by the destructor ends
 * every wait of the thread.
 */
#include "tests/session/messages/raw_rpc_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>

void put_word(Bytes& out, uint32_t word) {
  out.push_back(static_cast<uint8_t>(word >> 24));
  out.push_back(static_cast<uint8_t>(word >> 16));
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word));
}

Bytes words(std::initializer_list<uint32_t> list) {
  Bytes out;
  for (uint32_t w : list) put_word(out, w);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

namespace {

constexpr uint32_t kMaxRecord = 1 << 20;

// Fills the whole buffer or fails. The 30-second limit applies to each wait, so it starts anew
// after each partial read. End of stream, an error and a readable wake pipe all give false; the
// wake byte is left unread so that run() sees it too.
bool read_full(int fd, uint8_t* out, size_t n, int wake_fd) {
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, 30000) <= 0 || (fds[1].revents & POLLIN)) return false;
    const ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The caller must make sure that four bytes exist from at onwards; nothing is checked here.
uint32_t word_at(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

RawRpcResponder::RawRpcResponder() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads it
  // back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listen_fd_, 8);
  socklen_t len = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &len);
  port_ = ntohs(address.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because run() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

RawRpcResponder::~RawRpcResponder() {
  // Join before closing: the thread still polls these descriptors until it has seen the byte.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void RawRpcResponder::push(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void RawRpcResponder::clear_replies() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.clear();
}

std::vector<SeenCall> RawRpcResponder::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t RawRpcResponder::call_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

void RawRpcResponder::run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    while (serve(fd)) {
    }
    close(fd);
  }
}

// One call on the connection; false once the connection should end.
bool RawRpcResponder::serve(int fd) {
  Bytes record;
  bool last = false;
  while (!last) {
    uint8_t head[4];
    if (!read_full(fd, head, 4, wake_[0])) return false;
    // The top bit marks the last fragment and the other 31 hold its length: 0x80000028 is a final
    // fragment of 40 bytes.
    const uint32_t mark = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    last = (mark & 0x80000000u) != 0;
    const uint32_t length = mark & 0x7fffffffu;
    // Checked before the resize, so a large length in the mark cannot cause a large allocation.
    if (length > kMaxRecord || record.size() + length > kMaxRecord) return false;
    const size_t at = record.size();
    record.resize(at + length);
    if (length > 0 && !read_full(fd, record.data() + at, length, wake_[0])) return false;
  }
  // xid, CALL, rpcvers, prog, vers, proc, cred{flavor, length, body}, verf{...}, args.
  if (record.size() < 40) return false;
  SeenCall call;
  const uint32_t xid = word_at(record, 0);
  call.program = word_at(record, 12);
  call.version = word_at(record, 16);
  call.procedure = word_at(record, 20);
  size_t at = 24;
  for (int i = 0; i < 2; ++i) {
    if (at + 8 > record.size()) return false;
    const uint32_t length = word_at(record, at + 4);
    // Credential and verifier bodies are padded to four bytes: a length of 5 moves on by 8 + 8 =
    // 16.
    at += 8 + ((length + 3) & ~3u);
    if (at > record.size()) return false;
  }
  call.args.assign(record.begin() + static_cast<long>(at), record.end());
  ScriptedReply reply{ScriptedReply::kClose, {}};
  {
    // The call is noted even when the script is empty. The lock ends before the delay and the
    // send, so the test can go on pushing replies meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
    }
  }
  if (reply.kind == ScriptedReply::kClose) return false;
  // No answer, but the connection stays open for the next call.
  if (reply.kind == ScriptedReply::kSilent) return true;
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  uint32_t accept_stat = 0;
  if (reply.kind == ScriptedReply::kProgUnavail) accept_stat = 1;
  if (reply.kind == ScriptedReply::kProcUnavail) accept_stat = 3;
  // The xid is echoed so that the client can match the reply; then come REPLY, accepted, an empty
  // verifier and the status.
  Bytes out = words({xid, 1, 0, 0, 0, accept_stat});
  if (reply.kind == ScriptedReply::kSuccess) out = out + reply.body;
  Bytes framed = words({0x80000000u | static_cast<uint32_t>(out.size())}) + out;
  size_t sent = 0;
  while (sent < framed.size()) {
    // With MSG_NOSIGNAL a client that has gone gives an error here instead of killing the process
    // with SIGPIPE.
    const ssize_t w = send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}
