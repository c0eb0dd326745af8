/*
 * Keeps a thread waiting on a pipe for as long as the object lives, with the end signals unblocked
 * in it. The destructor's byte makes the pipe readable and ends the wait.
 */
#include "platform/end_signal_catcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

end_signal_catcher::end_signal_catcher() {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  const int stop = stop_[0];
  thread_ = std::thread([stop] {
    // Whatever the creating thread blocked, this one takes the end signals.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
    pollfd wait{stop, POLLIN, 0};
    // A handler that ran on this thread interrupts poll, and the wait goes on.
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
  });
}

end_signal_catcher::~end_signal_catcher() {
  if (thread_.joinable()) {
    const char byte = 1;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
  }
  // Closed only after the join, so the thread never polls a descriptor number that has been
  // reused.
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}
