// An end signal ends the transport's blocking waits: an RPC call whose peer never answers
// and a connect that the peer never completes. The call's connection is then unusable
// and told so, and no call goes out once the end has come. Each case runs in a process
// of its own (the end signals are the process's).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/end_signals.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/transport/timed_connect.h"

namespace {

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A loopback listener that never accepts; its address in *address.
int silent_listener(int backlog, sockaddr_in* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(address), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    return -1;
  }
  return fd;
}

// Sends the process SIGTERM after a moment, from a thread that blocks every signal (the
// signal is the process's, as a parent sends it).
std::thread end_signal_soon() {
  return std::thread([] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::usleep(200000);
    ::kill(::getpid(), SIGTERM);
  });
}

// A call to a peer that takes the connection but never answers. Exit code 0 when all is
// as it should be, else the step that went wrong.
int call_cut_by_the_end() {
  if (!install_end_signals()) return 10;
  sockaddr_in address{};
  if (silent_listener(4, &address) < 0) return 11;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 12;
  netbuf server{};
  server.buf = &address;
  server.len = server.maxlen = sizeof address;
  CLIENT* client = clnt_vc_create(fd, &server, 0x20000001, 1, 0, 0);
  if (client == nullptr) return 13;
  const uint64_t cuts = cuts_by_end();
  int in = 1;
  int out = 0;
  const timeval twenty_seconds{20, 0};
  const auto start = std::chrono::steady_clock::now();
  std::thread killer = end_signal_soon();
  const clnt_stat cut = rpc_call_unless_ended(client, 1, reinterpret_cast<xdrproc_t>(xdr_int), &in,
                                              reinterpret_cast<xdrproc_t>(xdr_int), &out, twenty_seconds,
                                              end_level::begun);
  killer.join();
  if (cut == RPC_SUCCESS || elapsed_ms(start) > 5000) return 14;
  if (cuts_by_end() == cuts) return 15;
  if (!rpc_client_broken(client)) return 16;
  // Once the end has come, no call of the work goes out.
  const clnt_stat refused = rpc_call_unless_ended(client, 1, reinterpret_cast<xdrproc_t>(xdr_int), &in,
                                                  reinterpret_cast<xdrproc_t>(xdr_int), &out, twenty_seconds,
                                                  end_level::begun);
  if (refused != RPC_INTR || cuts_by_end() != cuts + 2) return 17;
  return 0;
}

// A connect to a listener whose accept queue is full: the peer never completes it.
int connect_cut_by_the_end() {
  if (!install_end_signals()) return 10;
  sockaddr_in address{};
  if (silent_listener(0, &address) < 0) return 11;
  // Fill the accept queue: connects complete until it is full.
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 12;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{fd, POLLOUT, 0};
    full = ::poll(&p, 1, 300) == 0;
  }
  if (!full) return 13;
  time_value now{};
  get_time_of_day(&now);
  set_connect_deadline(time_value{now.seconds + 20, now.microseconds});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint64_t cuts = cuts_by_end();
  const auto start = std::chrono::steady_clock::now();
  std::thread killer = end_signal_soon();
  const int rc = connect_by_deadline(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  killer.join();
  if (rc != -1 || error != EINTR) return 14;
  if (elapsed_ms(start) > 5000) return 15;
  if (cuts_by_end() == cuts) return 16;
  return 0;
}

TEST(EndCut, ARpcCallAndAConnectEndAtTheEndSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(call_cut_by_the_end()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(connect_cut_by_the_end()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
