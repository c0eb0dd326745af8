/*
 * Serves RPC calls over TCP. start opens the socket and an accept thread, which queues each
 * connection for a pool of threads that grows when too few are idle. A pool thread reads one
 * connection call by call and runs the handler on it; a handler that calls release puts the
 * connection back in the queue, so the next call can be read while its own is still being
 * answered. The server's mutex_ guards the queue, the threads and the counts, and each
 * connection's mutex guards its replies and its closing.
 */
#include "sim/host/host_rpc_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/net_mode.h"
#include "toolkit/transport/loopback.h"

namespace simhost {

// n bytes of the connection: from what was read ahead first, then from the socket, which
// is read a chunk at a time (a whole small record usually comes in one read).
bool RpcCall::Connection::read_exact(void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    if (in_begin == in_end) {
      // Reached only when everything read ahead is used up, so the buffer can be filled again from
      // its start.
      in_begin = in_end = 0;
      ssize_t got;
      do {
        got = ::recv(fd, in, sizeof in, 0);
      } while (got < 0 && errno == EINTR);
      // An end of stream or an error fails the whole request, even if some of the n bytes were
      // already copied.
      if (got <= 0) return false;
      in_end = static_cast<size_t>(got);
    }
    // Takes no more than is buffered. Bytes beyond n stay for the next call, so a second record
    // that arrived in the same read is not lost.
    const size_t take = std::min(n, in_end - in_begin);
    std::memcpy(p, in + in_begin, take);
    in_begin += take;
    p += take;
    n -= take;
  }
  return true;
}

namespace {

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

// One record-marked message: fragments until the last one, bounded in total.
bool RpcServer::read_record(RpcCall::Connection& connection, std::vector<char>* out) {
  out->clear();
  for (;;) {
    uint32_t mark = 0;
    if (!connection.read_exact(&mark, 4)) return false;
    mark = ntohl(mark);
    // The top bit marks the last fragment and the other 31 hold its length: 0x80000018 is a final
    // fragment of 24 bytes.
    const bool last = (mark & 0x80000000u) != 0;
    const size_t length = mark & 0x7FFFFFFFu;
    // Checked before the buffer grows, so a length announced by the peer cannot make it exceed
    // kMaxCallBytes. The sum also bounds many small fragments together.
    if (length > kMaxCallBytes || out->size() + length > kMaxCallBytes) return false;
    const size_t at = out->size();
    out->resize(at + length);
    if (length > 0 && !connection.read_exact(out->data() + at, length)) return false;
    if (last) return true;
  }
}

namespace {

bool write_record(int fd, const char* data, size_t length) {
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(length));
  // Mark and data are joined so that they normally leave in one send.
  std::string buffer(reinterpret_cast<const char*>(&mark), 4);
  buffer.append(data, length);
  return write_all(fd, buffer.data(), buffer.size());
}

constexpr size_t kReplyBufferBytes = 1u << 20;
constexpr size_t kSmallReplyBytes = 64u << 10;

bool_t xdr_nothing(XDR*, void*) { return TRUE; }

}  // namespace

// Decodes from the end of the call header. Each call makes a new stream over the kept bytes, so
// the arguments can be decoded more than once.
bool RpcCall::decode_args(xdrproc_t routine, void* object) {
  if (args_offset_ > bytes_.size()) return false;
  XDR xdrs;
  xdrmem_create(&xdrs, bytes_.data() + args_offset_, static_cast<u_int>(bytes_.size() - args_offset_), XDR_DECODE);
  bool ok = routine(&xdrs, object) != 0;
  xdr_destroy(&xdrs);
  return ok;
}

bool RpcCall::send_accepted(accept_stat status, xdrproc_t routine, void* object) {
  // A call gets one answer; later attempts send nothing and return false.
  if (replied_) return false;
  replied_ = true;
  rpc_msg msg{};
  msg.rm_xid = xid_;
  msg.rm_direction = REPLY;
  msg.rm_reply.rp_stat = MSG_ACCEPTED;
  msg.acpted_rply.ar_verf = _null_auth;
  msg.acpted_rply.ar_stat = status;
  if (status == SUCCESS) {
    msg.acpted_rply.ar_results.where = static_cast<caddr_t>(object);
    msg.acpted_rply.ar_results.proc = routine;
  }
  // Replies are small: they are coded in a buffer this thread keeps, and only one that
  // does not fit there gets the largest buffer a reply may take.
  thread_local std::vector<char> small(kSmallReplyBytes);
  std::vector<char> large;
  std::vector<char>* buffer = &small;
  bool ok = false;
  size_t length = 0;
  for (;;) {
    XDR xdrs;
    xdrmem_create(&xdrs, buffer->data(), static_cast<u_int>(buffer->size()), XDR_ENCODE);
    ok = xdr_replymsg(&xdrs, &msg) != 0;
    length = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // Two rounds at most: the small buffer, then the large one. Any coding failure leads to the
    // second round, not only a lack of room.
    if (ok || buffer == &large) break;
    large.resize(kReplyBufferBytes);
    buffer = &large;
  }
  if (!ok) {
    // The results could not be coded: the caller learns of a system error instead.
    replied_ = false;
    // The nested call cannot nest again, since its status is no longer SUCCESS. This function
    // still returns false, so the handler learns that its result was not sent.
    if (status == SUCCESS) send_accepted(SYSTEM_ERR, nullptr, nullptr);
    return false;
  }
  // Held for the whole record, because calls of one connection may be answered by different
  // threads and their bytes must not mix. The closed test keeps a late reply from going to a
  // descriptor number that has since been reused.
  std::lock_guard<std::mutex> lock(connection_->mutex);
  if (connection_->closed) return false;
  return write_record(connection_->fd, buffer->data(), length);
}

std::string RpcCall::args_bytes() const {
  if (args_offset_ > bytes_.size()) return std::string();
  return std::string(bytes_.data() + args_offset_, bytes_.size() - args_offset_);
}

// Lets a handler that will take long give up its connection. Only the first call counts. The
// handler may still reply afterwards, as the call keeps its share of the connection.
void RpcCall::release() {
  if (released_ || server_ == nullptr) return;
  released_ = true;
  {
    // Counted before the hand-off, so that stop no longer waits for this thread.
    std::lock_guard<std::mutex> lock(server_->mutex_);
    ++server_->threads_serving_released_;
  }
  server_->hand_off(connection_);
}

bool RpcCall::reply(xdrproc_t routine, void* object) { return send_accepted(SUCCESS, routine, object); }
bool RpcCall::reply_system_error() { return send_accepted(SYSTEM_ERR, nullptr, nullptr); }
bool RpcCall::reply_garbage_args() { return send_accepted(GARBAGE_ARGS, nullptr, nullptr); }

RpcServer::~RpcServer() {
  // stop leaves out the threads still serving released calls, yet those use this object, so the
  // wait below lasts until none is alive.
  stop();
  // Threads that served released calls end once their handlers returned.
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_cv_.wait(lock, [this] { return threads_alive_ == 0; });
    join_finished();
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool RpcServer::start(uint32_t program, uint32_t max_version, Handler handler, std::string* error) {
  program_ = program;
  max_version_ = max_version;
  handler_ = std::move(handler);
  const bool v6 = !ipv4_mode();
  // One socket for the chosen address family; forced loopback narrows the address it is bound to
  // below.
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the system picks a free one, which getsockname then reports for port_.
  sockaddr_storage address{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = is_loopback_forced() ? in6addr_loopback : in6addr_any;
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(is_loopback_forced() ? INADDR_LOOPBACK : INADDR_ANY);
    len = sizeof *in4;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 || ::listen(listen_fd_, 16) != 0) {
    *error = std::string("bind/listen: ") + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Started last, because the loop uses the socket and the handler set above.
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void RpcServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit is what lets the loop notice stopping_ when no one connects.
    int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Finished threads are collected with each new connection, so they do not pile up while the
      // server runs.
      join_finished();
      // A connection over the limit is closed at once, without an answer.
      if (stopping_ || live_ >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++live_;
      open_fds_.push_back(fd);
    }
    auto connection = std::make_shared<RpcCall::Connection>();
    connection->fd = fd;
    hand_off(std::move(connection));
  }
}

void RpcServer::hand_off(std::shared_ptr<RpcCall::Connection> connection) {
  std::unique_lock<std::mutex> lock(mutex_);
  unread_.push_back(std::move(connection));
  // Idle threads are compared with the whole queue, this connection included. A thread that was
  // notified but has not woken still counts as idle: with one idle and two connections queued, a
  // new thread is started so that neither waits for the other to end.
  if (threads_idle_ >= static_cast<int>(unread_.size())) {
    lock.unlock();
    work_cv_.notify_one();
    return;
  }
  // Counted here under the lock, not by the new thread, so that stop cannot miss a thread that has
  // not run yet.
  ++threads_alive_;
  threads_.emplace_back([this] { thread_loop(); });
}

void RpcServer::thread_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!unread_.empty()) {
      // Read even while stopping: a connection shut down ends at once and is closed.
      std::shared_ptr<RpcCall::Connection> connection = std::move(unread_.front());
      unread_.pop_front();
      // The lock is dropped while the connection is served, which can last as long as the peer
      // stays connected.
      lock.unlock();
      read_connection(connection);
      lock.lock();
      continue;
    }
    // Tested only with an empty queue, so connections still queued at a stop are taken out and
    // closed first.
    if (stopping_) break;
    ++threads_idle_;
    work_cv_.wait(lock, [this] { return !unread_.empty() || stopping_; });
    --threads_idle_;
  }
  --threads_alive_;
  // The last work under the lock. Whoever finds this id knows that the thread needs the mutex no
  // more.
  finished_.push_back(std::this_thread::get_id());
  ended_cv_.notify_all();
}

void RpcServer::read_connection(const std::shared_ptr<RpcCall::Connection>& connection) {
  const int fd = connection->fd;
  std::vector<char> bytes;
  while (!stopping_ && read_record(*connection, &bytes)) {
    RpcCall call;
    call.connection_ = connection;
    call.server_ = this;
    call.bytes_ = std::move(bytes);
    bytes.clear();
    XDR xdrs;
    xdrmem_create(&xdrs, call.bytes_.data(), static_cast<u_int>(call.bytes_.size()), XDR_DECODE);
    rpc_msg msg{};
    // The credentials and verifier are read into buffers of the message itself.
    char cred_area[2 * MAX_AUTH_BYTES];
    // With these pointers set, the decoder fills the stack area instead of allocating, so nothing
    // has to be freed afterwards.
    msg.rm_call.cb_cred.oa_base = cred_area;
    msg.rm_call.cb_verf.oa_base = cred_area + MAX_AUTH_BYTES;
    bool ok = xdr_callmsg(&xdrs, &msg) != 0;
    // Where the header ends the arguments begin; decode_args and args_bytes start from here.
    call.args_offset_ = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok || msg.rm_direction != CALL) break;  // not an RPC call: drop the connection
    call.xid_ = msg.rm_xid;
    call.procedure = static_cast<uint32_t>(msg.rm_call.cb_proc);
    call.version = static_cast<uint32_t>(msg.rm_call.cb_vers);
    // These refusals are answered and the connection stays open, unlike an undecodable header,
    // after which it is dropped.
    if (msg.rm_call.cb_rpcvers != RPC_MSG_VERSION || msg.rm_call.cb_prog != program_) {
      call.send_accepted(PROG_UNAVAIL, nullptr, nullptr);
      continue;
    }
    if (call.version < 1 || call.version > max_version_) {
      call.send_accepted(PROG_MISMATCH, nullptr, nullptr);
      continue;
    }
    // Procedure 0 is the customary RPC ping: an empty success, without the handler.
    if (call.procedure == 0) {
      call.reply(reinterpret_cast<xdrproc_t>(xdr_nothing), nullptr);
      continue;
    }
    handler_(call);
    if (call.released_) {
      // Another thread reads the connection now.
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken back before the thread returns to the pool, so stop waits for it again like any
      // other thread.
      --threads_serving_released_;
      ended_cv_.notify_all();
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Removed before the close, under the lock stop uses, so stop cannot shut down a reused
  // descriptor. The server's mutex is taken before the connection's; code that needs both must
  // keep that order.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  {
    std::lock_guard<std::mutex> connection_lock(connection->mutex);
    connection->closed = true;
    ::close(fd);
  }
  --live_;
}

// Needs mutex_ held. Joining under it cannot deadlock, since a listed thread has already done its
// last work with the lock.
void RpcServer::join_finished() {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void RpcServer::stop() {
  // Only the first call does the work; a later one returns at once, even if the first is still
  // waiting.
  if (stopping_.exchange(true)) return;
  // Joined before the lock is taken, as the accept loop needs the same mutex. After this no new
  // connection can be added.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Shutdown wakes threads blocked in recv with an end of stream; each reader still closes its
    // own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    work_cv_.notify_all();
    // Every thread ends but for those serving released calls.
    ended_cv_.wait(lock, [this] { return threads_alive_ == threads_serving_released_; });
    join_finished();
  }
  // Closed only now that the accept thread, which polls it, has ended.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace simhost
