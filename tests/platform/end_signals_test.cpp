// The end signals: a handler that only notes the signal and wakes the pipe, the end
// handler run once from a wait, a further signal ending the process once the end began,
// and a SIGHUP the parent left ignored.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/end_signals.h"

namespace {

int g_reaped = 0;

pid_t g_child = -1;

void reap_child() {
  if (::waitpid(g_child, nullptr, WNOHANG) == g_child) ++g_reaped;
}

bool wait_readable(int timeout_ms) {
  pollfd p{end_signal_wake_fd(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);  // the signal itself may land in the poll
  return n == 1;
}

bool wake_readable() { return wait_readable(0); }

// Each step that goes wrong ends the child with its own code.
TEST(EndSignals, TheFirstSignalIsNotedAndKeptThenAFurtherOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        std::raise(SIGTERM);
        std::raise(SIGHUP);
        if (end_signal_received() != SIGTERM) std::_Exit(11);  // the first one counts
        if (!wake_readable()) std::_Exit(12);
        drain_end_signal_wake();
        if (wake_readable()) std::_Exit(13);
        if (end_signal_received() != SIGTERM) std::_Exit(14);  // kept for every wait to see
        end_signals_default();
        std::raise(SIGTERM);
        std::_Exit(15);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(EndSignals, AnEndedChildIsReapedWhenTheSignalsAreServed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        add_child_reaper(reap_child);
        g_child = ::fork();
        if (g_child == 0) std::_Exit(0);
        if (!wait_readable(10000)) std::_Exit(11);
        serve_child_signal();
        std::_Exit(g_reaped == 1 && end_signal_received() == 0 ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EndSignals, ASighupIgnoredOnEntryStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        if (!install_end_signals()) std::_Exit(10);
        std::raise(SIGHUP);
        end_signals_default();
        std::raise(SIGHUP);
        std::_Exit(end_signal_received() == 0 ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
