// A small ONC RPC server over TCP for the simulated host's callback service. It does not
// use the RPC library's process-wide service registry: every connection is read by a
// thread of its own, so a call whose answer the host holds back (a delayed or withheld
// acknowledgement) never stops the calls that arrive on other connections, and the
// in-process message module can serve its own program beside it.
//
// The threads are kept for the next connection once theirs ended. A handler that goes on
// serving its call for a while (RpcCall::release) hands the reading of its connection to
// another kept thread and serves the call on, so the call's answers leave without a
// thread switch while the connection's next calls are still read at once.
#pragma once

#include <rpc/rpc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // The handler goes on with this call for a while: another thread reads the
  // connection's next calls from now on. The call stays valid until the handler returns.
  void release();

 private:
  friend class RpcServer;
  bool send_accepted(accept_stat status, xdrproc_t routine, void* object);
  struct Connection {
    std::mutex mutex;  // the answers' writes
    int fd = -1;
    bool closed = false;
    // Read ahead by the one thread that reads the connection at a time.
    char in[16384];
    size_t in_begin = 0;
    size_t in_end = 0;
    bool read_exact(void* buffer, size_t n);
  };
  std::shared_ptr<Connection> connection_;
  class RpcServer* server_ = nullptr;
  bool released_ = false;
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
  // Stops accepting, shuts every connection down and waits for the threads, but for
  // those that serve a released call: they end once their handlers return (the
  // destructor waits for them).
  void stop();
  uint16_t port() const { return port_; }

 private:
  friend class RpcCall;
  void accept_loop();
  void thread_loop();
  // Reads and serves the connection's calls until it ends or a handler releases its call.
  void read_connection(const std::shared_ptr<RpcCall::Connection>& connection);
  void hand_off(std::shared_ptr<RpcCall::Connection> connection);  // a kept thread reads it
  void join_finished();  // with mutex_ held
  static bool read_record(RpcCall::Connection& connection, std::vector<char>* out);
  uint32_t program_ = 0;
  uint32_t max_version_ = 0;
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable work_cv_;  // a connection to read, or the stop
  std::condition_variable ended_cv_;  // a thread ended or released its call
  std::deque<std::shared_ptr<RpcCall::Connection>> unread_;  // connections without a reader
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended, to be joined
  int threads_alive_ = 0;
  int threads_idle_ = 0;
  int threads_serving_released_ = 0;
  std::atomic<int> live_{0};
};

}  // namespace simhost
