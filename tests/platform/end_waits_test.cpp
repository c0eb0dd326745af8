// The platform's own waits at the end signals: a named-mutex wait (bounded or not), a wait
// on a watched registry key and a wait for a child end at the first signal; the stop of a
// child that ignores SIGTERM, waited for during the clean-up, is cut short by the second
// signal, and the child is still killed and reaped. A call that blocks every signal in its
// thread is ended through the end signals' own thread.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/end_signals.h"
#include "platform/named_mutex.h"
#include "platform/process_start.h"
#include "platform/reg_store.h"
#include "tests/support/forked_child.h"
#include "tests/support/transport_test_support.h"

namespace {

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A child that ends only when killed; with ignore_term it ignores SIGTERM. It is given up
// at once: the waits under test reap it.
pid_t sleeping_child(bool ignore_term) {
  return start_child([ignore_term] {
           ::signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);  // not the parent's end handler
           for (int i = 0; i < 600; ++i) ::usleep(100000);
           return 0;
         })
      .release();
}

// Each step that goes wrong ends the child with its own code. The waits run on threads of
// their own, all begun before the first signal; each would last 20 s (the unbounded
// mutex wait until the holder lets go after 10 s).
TEST(EndWaits, TheWorksWaitsEndAtTheFirstSignalAndTheCleanUpsStopAtTheSecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempRegistryDir registry;
        // Ends the child, its registry folder removed (no destructor runs).
        const auto finish = [&](int code) {
          remove_tree(registry.path());
          std::_Exit(code);
        };
        if (!install_end_signals()) finish(10);
        NamedMutex* holder = named_mutex_create("end-waits");
        NamedMutex* bounded = named_mutex_create("end-waits");
        NamedMutex* unbounded = named_mutex_create("end-waits");
        if (holder == nullptr || bounded == nullptr || unbounded == nullptr) finish(11);
        if (named_mutex_wait(holder, 0) != MutexWait::acquired) finish(12);
        if (!reg_create_key("Software\\OST\\watched")) finish(13);
        const int watch = reg_watch_key("Software\\OST\\watched");
        if (watch < 0) finish(14);
        const pid_t running = sleeping_child(false);
        if (running <= 0) finish(15);

        const uint64_t cuts = cuts_by_end();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int> failed{0};
        std::thread bounded_wait([&] {
          if (named_mutex_wait(bounded, 20000) != MutexWait::timeout) failed = 20;
        });
        std::thread unbounded_wait([&] {
          if (named_mutex_wait(unbounded, -1) != MutexWait::timeout) failed = 21;
        });
        std::thread watch_wait([&] {
          if (reg_watch_wait(watch, 20000000) != RegWatchEvent::none) failed = 22;
        });
        std::thread child_wait([&] {
          if (process_wait_end(running, 20000)) failed = 23;
        });
        // Without the end the unbounded wait ends only when the holder lets go.
        std::thread([holder] {
          const auto since = std::chrono::steady_clock::now();
          while (elapsed_ms(since) < 10000) ::usleep(100000);  // a signal may cut a sleep short
          named_mutex_release(holder);
        }).detach();
        ::usleep(200000);
        ::kill(::getpid(), SIGTERM);
        bounded_wait.join();
        unbounded_wait.join();
        watch_wait.join();
        child_wait.join();
        if (failed != 0) finish(failed);
        if (elapsed_ms(start) > 5000) finish(30);
        if (cuts_by_end() < cuts + 4) finish(31);

        // The clean-up: a wait that starts now goes on after the first signal...
        if (process_wait_end(running, 100)) finish(40);
        if (!process_stop(running, 0, 20000)) finish(41);  // ends on SIGTERM
        // ...until the second: the stop of a child that ignores SIGTERM kills it at once.
        const pid_t stubborn = sleeping_child(true);
        if (stubborn <= 0) finish(42);
        ::usleep(100000);  // its SIGTERM is ignored from here on
        std::thread hurry([] {
          ::usleep(200000);
          ::kill(::getpid(), SIGINT);
        });
        const auto stop_start = std::chrono::steady_clock::now();
        // Ended by SIGKILL, not before it. A stop that waited out its 20 s would meet the
        // hurried end's safety alarm (one second) first.
        if (process_stop(stubborn, 20000, 20000)) finish(43);
        hurry.join();
        if (elapsed_ms(stop_start) > 900) finish(44);
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) finish(45);  // no child left
        finish(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread that blocks every signal for the length of a blocking read (as the RPC library
// does for a call) is still woken at an end signal: the signal is handled on the end
// signals' own thread, which shuts the read's socket.
TEST(EndWaits, ACallThatBlocksEverySignalEndsThroughTheSignalThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!install_end_signals()) std::_Exit(10);
        // A read that is never woken fails the test instead of holding it.
        std::thread([] {
          const auto since = std::chrono::steady_clock::now();
          while (elapsed_ms(since) < 10000) ::usleep(100000);  // a signal may cut a sleep short
          std::_Exit(20);
        }).detach();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::_Exit(11);
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::thread sender([] {
          ::usleep(200000);
          ::kill(::getpid(), SIGTERM);
        });
        const auto start = std::chrono::steady_clock::now();
        {
          const end_wake_socket wake(pair[0]);
          char byte;
          if (::read(pair[0], &byte, 1) != 0) std::_Exit(12);  // shut, not answered
        }
        sender.join();
        if (end_signal_received() != SIGTERM) std::_Exit(13);
        if (elapsed_ms(start) > 5000) std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
