// A tiny ONC RPC responder for wire tests: it listens on a loopback TCP port, records each
// call it receives (program, version, procedure and the argument bytes) and answers with
// replies scripted byte for byte by the test. It knows nothing of the message-module
// records, so a fixture written by hand checks our coders from the outside.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Big-endian 4-byte words, for writing fixtures.
void put_word(Bytes& out, uint32_t word);
Bytes words(std::initializer_list<uint32_t> list);
Bytes operator+(Bytes a, const Bytes& b);

struct ScriptedReply {
  enum Kind { kSuccess, kProgUnavail, kProcUnavail, kClose, kSilent } kind = kSuccess;
  Bytes body;  // the results after the accepted-reply header (kSuccess)
  int delay_ms = 0;  // how long the responder waits before it answers
};

struct SeenCall {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  Bytes args;
};

class RawRpcResponder {
 public:
  RawRpcResponder();
  ~RawRpcResponder();
  RawRpcResponder(const RawRpcResponder&) = delete;
  RawRpcResponder& operator=(const RawRpcResponder&) = delete;

  uint16_t port() const { return port_; }
  // Replies are used in order; with none left a call gets its connection closed.
  void push(ScriptedReply reply);
  void push_body(const Bytes& body) { push(ScriptedReply{ScriptedReply::kSuccess, body}); }
  // Drops the replies not used yet.
  void clear_replies();
  std::vector<SeenCall> calls();
  size_t call_count();

 private:
  void run();
  bool serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  std::vector<SeenCall> calls_;
  std::thread thread_;
};
