#include "toolkit/transport/library_patches.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <type_traits>
#include <vector>

#include "platform/run_mode.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/transport_state.h"

namespace {

using service_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;

// ---- listening transports ------------------------------------------------------------

service_ops g_checked_rendezvous_ops;
const service_ops* g_library_rendezvous_ops = nullptr;

// Wraps the library's accept step, whose connections are read without blocking (see
// create_tcp_service_transport), so that every connection it makes is held to
// checked_accept's rule: one from a peer the run mode refuses is shut down at once (the
// library then sees its end and closes it).
bool_t checked_rendezvous_request(SVCXPRT* listener, rpc_msg* msg) {
  std::vector<int> before;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) before.push_back(svc_pollfd[i].fd);
  }
  const bool_t result = g_library_rendezvous_ops->xp_recv(listener, msg);
  const int saved_errno = errno;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    const int fd = svc_pollfd[i].fd;
    if (fd < 0 || fd == listener->xp_fd || std::find(before.begin(), before.end(), fd) != before.end()) continue;
    // The library's accept leaves the connection to started programs; ours never are.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (get_run_mode() == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        loopbackOk(reinterpret_cast<sockaddr*>(&peer))) {
      continue;
    }
    // The connection goes at once, whatever it already sent: its descriptor is taken
    // over by a socket at its end, which the library reads once and closes.
    int ended[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) == 0) {
      close(ended[1]);
      if (dup3(ended[0], fd, O_CLOEXEC) < 0) shutdown(fd, SHUT_RDWR);
      close(ended[0]);
      svc_getreq_common(fd);
    } else {
      shutdown(fd, SHUT_RDWR);
    }
  }
  errno = saved_errno;
  return result;
}

// The library's own destroy step expects its own operations table.
void checked_rendezvous_destroy(SVCXPRT* listener) {
  listener->xp_ops = g_library_rendezvous_ops;
  SVC_DESTROY(listener);
  g_transport.listeners.generation.fetch_add(1, std::memory_order_relaxed);
}

// ---- connections holding an unanswered call ---------------------------------------------

service_ops g_guarded_ops;
const service_ops* g_plain_ops = nullptr;
connection_destroy_hook g_before_destroy = nullptr;

void guarded_destroy(SVCXPRT* connection) {
  if (g_before_destroy != nullptr) g_before_destroy(connection);
  unguard_connection_destroy(connection);
  SVC_DESTROY(connection);
}

}  // namespace

void patch_listener_accept(SVCXPRT* listener) {
  g_library_rendezvous_ops = listener->xp_ops;
  g_checked_rendezvous_ops = *listener->xp_ops;
  g_checked_rendezvous_ops.xp_recv = checked_rendezvous_request;
  g_checked_rendezvous_ops.xp_destroy = checked_rendezvous_destroy;
  listener->xp_ops = &g_checked_rendezvous_ops;
}

void guard_connection_destroy(SVCXPRT* connection, connection_destroy_hook before_destroy) {
  g_before_destroy = before_destroy;
  if (g_plain_ops == nullptr) {
    g_plain_ops = connection->xp_ops;
    g_guarded_ops = *connection->xp_ops;
    g_guarded_ops.xp_destroy = guarded_destroy;
  }
  if (connection->xp_ops == g_plain_ops) connection->xp_ops = &g_guarded_ops;
}

void unguard_connection_destroy(SVCXPRT* connection) {
  if (connection->xp_ops == &g_guarded_ops && g_plain_ops != nullptr) connection->xp_ops = g_plain_ops;
}
