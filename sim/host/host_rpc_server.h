// A small ONC RPC server over TCP for the simulated host's callback service. It does not
// use the RPC library's process-wide service registry: every connection is read by a
// thread of its own, so a call whose answer the host holds back (a delayed or withheld
// acknowledgement) never stops the calls that arrive on other connections, and the
// in-process message module can serve its own program beside it.
#pragma once

#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simhost {

// Most bytes one call may carry (all its record fragments together).
constexpr size_t kMaxCallBytes = 1u << 20;
// Most connections served at once; further ones are closed at once.
constexpr int kMaxConnections = 32;

// One received call. The handler answers it exactly once through reply(), or not at all.
// A handler may move the call to another thread and answer later; an answer after the
// connection closed is dropped.
class RpcCall {
 public:
  uint32_t procedure = 0;
  uint32_t version = 0;
  // Decodes the call's arguments (the bytes after the call header).
  bool decode_args(xdrproc_t routine, void* object);
  // Sends a successful reply with the results coded by routine.
  bool reply(xdrproc_t routine, void* object);
  // Sends a reply that reports a system error / undecodable arguments.
  bool reply_system_error();
  bool reply_garbage_args();
  bool replied() const { return replied_; }
  // The raw argument bytes (what follows the call header).
  std::string args_bytes() const;

 private:
  friend class RpcServer;
  bool send_accepted(accept_stat status, xdrproc_t routine, void* object);
  struct Connection {
    std::mutex mutex;
    int fd = -1;
    bool closed = false;
  };
  std::shared_ptr<Connection> connection_;
  uint32_t xid_ = 0;
  std::vector<char> bytes_;
  size_t args_offset_ = 0;
  bool replied_ = false;
};

class RpcServer {
 public:
  using Handler = std::function<void(RpcCall& call)>;
  RpcServer() = default;
  ~RpcServer();
  // Listens on the loopback address (or every address when the loopback restriction is
  // lifted) and serves program/versions 1..max_version with the handler. Procedure 0
  // (ping) is answered by the server itself.
  bool start(uint32_t program, uint32_t max_version, Handler handler, std::string* error);
  // Stops accepting, shuts every connection down and waits for the threads.
  void stop();
  uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void serve_connection(int fd);
  void join_finished();  // with mutex_ held
  uint32_t program_ = 0;
  uint32_t max_version_ = 0;
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // connection threads that ended, to be joined
  std::atomic<int> live_{0};
};

}  // namespace simhost
