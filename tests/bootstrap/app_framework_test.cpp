// The application framework's event thread and interface registry.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connect/bootstrap/framework/crash_handlers.h"
#include "connect/bootstrap/framework/event_bus.h"
#include "connect/bootstrap/framework/interface_registry.h"

namespace {

// Each thread of the process has one entry under /proc/self/task, so the difference between two
// counts shows how many threads were started or ended in between.
size_t thread_count() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(EventBus, RunsEventsInOrderOnOneThreadAndDrainsOnTheLastStop) {
  const size_t threads = thread_count();
  // Even an active handler is refused while the event thread is not running. The last argument of
  // create_event_handler says whether the handler starts active.
  EXPECT_EQ(post_event(create_event_handler([](int32_t, int64_t) {}, 0, true), 1, 0), E_NOT_INITIALIZED);

  std::mutex lock;
  std::vector<int64_t> seen;
  std::vector<std::thread::id> runners;
  // This handler starts inactive and takes events only after activate_event_handler below, so the
  // activation has to come before the posts.
  auto handler = create_event_handler(
      [&](int32_t kind, int64_t value) {
        std::lock_guard<std::mutex> guard(lock);
        // Kind and value are packed into one number so that a single comparison checks both: kind
        // 17 with value 3 is stored as 17003.
        seen.push_back(kind * 1000 + value);
        runners.push_back(std::this_thread::get_id());
      },
      512, false);
  ASSERT_EQ(asyncore_start(), E_OK);
  ASSERT_EQ(asyncore_start(), E_OK);  // counted
  // Two starts add one thread, not two; the second start only raises the count, which is why two
  // stops are needed below.
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_EQ(activate_event_handler(handler), E_OK);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(post_event(handler, 17, i), E_OK);
  asyncore_stop();
  EXPECT_TRUE(asyncore_running());
  asyncore_stop();  // the last stop runs what is queued, then ends the thread
  EXPECT_FALSE(asyncore_running());
  // The joined thread may stay listed for a moment while the kernel ends it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads);
  // The vectors are read without the lock because the last stop has joined the event thread, so no
  // callback can still be appending.
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 17000 + i);
  for (const auto& id : runners) EXPECT_TRUE(id == runners.front());
  EXPECT_TRUE(runners.front() != std::this_thread::get_id());
  asyncore_stop();  // a stop without a start does nothing
}

TEST(EventBus, ADetachedOrInactiveHandlerTakesNoEvents) {
  std::atomic<int> calls{0};
  auto handler = create_event_handler([&](int32_t, int64_t) { ++calls; }, 0, true);
  auto inactive = create_event_handler([&](int32_t, int64_t) { ++calls; }, 0, false);
  ASSERT_EQ(asyncore_start(), E_OK);
  // The handler was created active, so only the detach can keep its event from running. The other
  // handler was never activated.
  handler->detach();
  post_event(handler, 17, 0);
  post_event(inactive, 17, 0);
  // The last stop runs what is queued, so an event wrongly accepted would have raised the counter
  // before it is read.
  asyncore_stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(post_event(nullptr, 17, 0), E_INVALID_ARG);
}

// A start-up that fails after the event thread started leaves it running (nothing stops
// it); the process must still end with its own exit code, not through the crash handlers.
TEST(EventBus, AProcessEndingWhileTheEventThreadRunsKeepsItsExitCode) {
  // The threadsafe style runs the test program anew for the child, so the child does not inherit a
  // fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 1 means the event thread did not start and 2 means the end of the block was reached.
  // A crash while exiting would end the child by a signal or another code and fail the test.
  EXPECT_EXIT(
      {
        install_crash_handlers();
        if (asyncore_start() != E_OK) std::exit(1);
        post_event(create_event_handler([](int32_t, int64_t) {}, 0, true), 17, 0);
        std::exit(2);
      },
      ::testing::ExitedWithCode(2), "");
}

// Objects that count their lives and may fail their set-up.
std::atomic<int> g_alive{0};
// What on_created of each Counted returns. The test sets it to an error to make the set-up fail,
// then back to E_OK for the successful case.
platform_status g_setup_status = E_OK;

class Counted : public framework_interface {
 public:
  Counted() { ++g_alive; }
  ~Counted() override { --g_alive; }
  framework_interface* query_interface(const interface_id&) override { return nullptr; }
  platform_status on_created(framework_deadline) override { return g_setup_status; }
};

std::atomic<int> g_factories{0};

class CountedFactory : public interface_factory {
 public:
  CountedFactory() { ++g_factories; }
  ~CountedFactory() override { --g_factories; }
  framework_interface* create(const interface_id& id, size_t) override {
    // An id that begins with 9 plays a class whose factory yields no object, which the registry
    // reports as E_INIT_FAILED.
    if (id[0] == 9) return nullptr;
    auto* object = new Counted();
    // The origin ties the factory to the object: the test expects the factory to live as long as
    // the object and to go with its release.
    object->set_origin(this);
    return object;
  }
};

interface_factory* counted_factory() { return new CountedFactory(); }

TEST(InterfaceRegistry, ObtainingRunsTheFactoryAndTheObjectsSetUp) {
  // Registrations outlast a single test, so the registry is emptied before and after; a leftover
  // id would make a registration below fail as a duplicate.
  reset_interface_registry();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const interface_id a{1}, b{2}, none{9}, unknown{7};
  ASSERT_EQ(register_interface_class({a, counted_factory, "/Cat"}, 0), E_OK);
  ASSERT_EQ(register_interface_class({b, counted_factory, "/Cat"}, 0), E_OK);
  ASSERT_EQ(register_interface_class({none, counted_factory, "/Other"}, 0), E_OK);
  EXPECT_EQ(register_interface_class({a, counted_factory, "/Cat"}, 0), E_ALREADY_EXISTS);
  EXPECT_EQ(register_interface_class({unknown, nullptr, "/Cat"}, 0), E_INVALID_ARG);
  EXPECT_EQ(list_interfaces_in_category("/Cat"), (std::vector<interface_id>{a, b}));

  framework_interface* object = nullptr;
  // The id 7 was refused above for its null factory, so it is still unregistered here. That gives
  // E_NOT_FOUND, while a registered class that yields no object gives E_INIT_FAILED.
  EXPECT_EQ(get_interface_by_id(unknown, kInterfaceWait, &object, deadline), E_NOT_FOUND);
  EXPECT_EQ(get_interface_by_id(none, kInterfaceWait, &object, deadline), E_INIT_FAILED);
  EXPECT_EQ(get_interface_by_id(a, kInterfaceWait, nullptr, deadline), E_INVALID_ARG);
  g_setup_status = E_IO_FAILURE;
  EXPECT_EQ(get_interface_by_id(a, kInterfaceWait, &object, deadline), E_INIT_FAILED);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(g_alive.load(), 0);  // the failed object was dropped
  g_setup_status = E_OK;
  ASSERT_EQ(get_interface_by_id(a, kInterfaceWait, &object, deadline), E_OK);
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_EQ(g_factories.load(), 1);  // the object keeps its origin
  object->release();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(g_factories.load(), 0);
  reset_interface_registry();
}

}  // namespace
