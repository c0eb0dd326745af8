// The end signals: the first begins the end and wakes every wait of the work, the second
// hurries the clean-up and the process then ends by it, a third ends it at once; the wake
// pipes, blocking sockets shut at the signal, the ends of children, and a SIGHUP the
// parent left ignored.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/end_signals.h"
#include "tests/support/forked_child.h"

namespace {

int g_reaped = 0;

pid_t g_child = -1;

void reap_child() {
  if (::waitpid(g_child, nullptr, WNOHANG) == g_child) ++g_reaped;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);  // the signal itself may land in the poll
  return n == 1;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Each step that goes wrong ends the child with its own code.
TEST(EndSignals, TheFirstSignalBeginsTheEndTheSecondHurriesItAndTheProcessEndsByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        if (next_end_level() != end_level::begun) std::_Exit(11);
        std::raise(SIGTERM);
        if (end_signal_received() != SIGTERM || end_hurried()) std::_Exit(12);
        // The pipe of the first level stays readable for every wait, that of the second not.
        if (!wait_readable(end_wake_fd(end_level::begun), 0)) std::_Exit(13);
        if (!wait_readable(end_wake_fd(end_level::begun), 0)) std::_Exit(14);
        if (wait_readable(end_wake_fd(end_level::hurried), 0)) std::_Exit(15);
        // The clean-up's waits go on until the second signal.
        if (next_end_level() != end_level::hurried) std::_Exit(16);
        if (!pause_unless_ended(20)) std::_Exit(17);
        std::raise(SIGHUP);
        if (end_signal_received() != SIGTERM || !end_hurried()) std::_Exit(18);  // the first one counts
        if (pause_unless_ended(10000)) std::_Exit(19);
        finish_end();  // ends by the hurrying signal
        std::_Exit(20);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST(EndSignals, AHurriedCleanUpThatDoesNotEndIsCutShortWithinASecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        std::raise(SIGINT);
        std::raise(SIGTERM);
        const auto start = std::chrono::steady_clock::now();
        // A clean-up stuck in a wait that watches no signal.
        while (elapsed_ms(start) < 5000) ::usleep(10000);
        std::_Exit(11);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(EndSignals, AThirdSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        std::raise(SIGTERM);
        std::raise(SIGTERM);
        std::raise(SIGINT);
        std::_Exit(11);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// A wait of the work ends at the first signal, whichever thread it runs on; a socket that
// a blocking read waits on is shut down, so the read ends.
TEST(EndSignals, WaitsAndBlockingReadsEndAtTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(11);
        const uint64_t cuts = cuts_by_end();
        const auto start = std::chrono::steady_clock::now();
        std::thread pauser([] {
          if (pause_unless_ended(20000, end_level::begun)) std::_Exit(12);
        });
        std::thread poller([&] {
          pollfd p{pair[1], POLLIN, 0};
          if (poll_unless_ended(&p, 1, 20000, end_level::begun) != kPollEnded) std::_Exit(13);
        });
        std::thread killer([] {
          ::usleep(200000);
          ::kill(::getpid(), SIGTERM);
        });
        {
          end_wake_socket guard(pair[0]);
          char byte;
          if (::read(pair[0], &byte, 1) != 0) std::_Exit(14);  // ended, not answered
          note_cut_by_end();
        }
        pauser.join();
        poller.join();
        killer.join();
        if (elapsed_ms(start) > 5000) std::_Exit(15);
        if (cuts_by_end() != cuts + 1) std::_Exit(16);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The RPC library blocks every signal while its call waits for the answer. A process-wide
// end signal still shuts the socket the call waits on, and after a second one the hurried
// clean-up's alarm still ends the process, while every thread of the work blocks them.
void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

TEST(EndSignals, ReachTheProcessWhileItsThreadsBlockEverySignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(11);
        // A read that is not ended fails after 5 s instead of hanging the test.
        timeval limit{};
        limit.tv_sec = 5;
        ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        block_all_signals();
        std::thread killer([] {
          block_all_signals();
          ::usleep(200000);
          ::kill(::getpid(), SIGTERM);
        });
        end_wake_socket guard(pair[0]);
        char byte;
        const ssize_t n = ::read(pair[0], &byte, 1);
        killer.join();
        if (n != 0) std::_Exit(12);  // ended by the signal, not by the read's time limit
        if (end_signal_received() != SIGTERM) std::_Exit(13);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        block_all_signals();
        const auto start = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGINT);
        while (end_signal_received() == 0 && elapsed_ms(start) < 5000) ::usleep(1000);
        ::kill(::getpid(), SIGTERM);
        // A clean-up stuck in a call that blocks every signal.
        while (elapsed_ms(start) < 5000) ::usleep(10000);
        std::_Exit(11);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(EndSignals, PollUnlessEndedAnswersAsPollDoesBeforeTheEnd) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pollfd p{pipe_ends[0], POLLIN, 0};
  EXPECT_EQ(poll_unless_ended(&p, 1, 30, end_level::begun), 0);
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  EXPECT_EQ(poll_unless_ended(&p, 1, 1000, end_level::begun), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_EQ(poll_unless_ended(&p, kMaxPolledDescriptors + 1, 0, end_level::begun), -1);
  EXPECT_TRUE(pause_unless_ended(10, end_level::begun));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(EndSignals, AnEndedChildIsReapedWhenTheSignalsAreServed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        add_child_reaper(reap_child);
        // Given up at once: the reaper under test waits for it.
        g_child = start_child([] { return 0; }).release();
        if (!wait_readable(child_signal_wake_fd(), 10000)) std::_Exit(11);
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
        std::raise(SIGHUP);
        std::_Exit(end_signal_received() == 0 ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
