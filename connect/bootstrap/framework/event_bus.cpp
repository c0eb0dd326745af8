#include "connect/bootstrap/framework/event_bus.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <tuple>

namespace {

struct queued_event {
  std::shared_ptr<event_handler> handler;
  int32_t kind;
  int64_t value;
};

// The process's asynchronous core: its start count, its thread and its queue.
struct async_core {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<queued_event> queue;
  int starts = 0;
  bool stopping = false;
  std::thread thread;
};

// Never destroyed: a start-up that failed leaves the thread running until the process
// ends, and destroying a joinable thread at exit would end the process through
// std::terminate. The thread then waits on the core's lock and condition, which must
// outlive the exit handlers.
async_core& core() {
  static auto* instance = new async_core;
  return *instance;
}

void run_events() {
  async_core& c = core();
  std::unique_lock<std::mutex> guard(c.lock);
  for (;;) {
    c.wake.wait(guard, [&c] { return c.stopping || !c.queue.empty(); });
    if (c.queue.empty()) return;  // stopping, and everything queued has run
    queued_event event = std::move(c.queue.front());
    c.queue.pop_front();
    guard.unlock();
    event.handler->deliver(event.kind, event.value);
    guard.lock();
  }
}

}  // namespace

void event_handler::activate() {
  std::lock_guard<std::mutex> guard(lock_);
  active_ = true;
}

bool event_handler::is_active() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

void event_handler::detach() {
  std::lock_guard<std::mutex> guard(lock_);
  attached_ = false;
}

bool event_handler::is_attached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return attached_;
}

void event_handler::deliver(int32_t kind, int64_t value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_ || !attached_ || !callback_) return;
  }
  callback_(kind, value);
}

std::shared_ptr<event_handler> create_event_handler(event_callback callback, uint32_t flags, bool activated) {
  auto handler = std::make_shared<event_handler>(std::move(callback), flags);
  if (activated) handler->activate();
  return handler;
}

platform_status activate_event_handler(const std::shared_ptr<event_handler>& handler) {
  if (!handler) return E_INVALID_ARG;
  handler->activate();
  return E_OK;
}

platform_status asyncore_start() {
  async_core& c = core();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.starts > 0) {
    ++c.starts;
    return E_OK;
  }
  c.stopping = false;
  try {
    c.thread = std::thread(run_events);
  } catch (const std::system_error&) {
    return E_INIT_FAILED;
  }
  c.starts = 1;
  return E_OK;
}

void asyncore_stop() {
  async_core& c = core();
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.starts == 0) return;
    if (--c.starts > 0) return;
    c.stopping = true;
    ending = std::move(c.thread);
  }
  c.wake.notify_all();
  if (ending.joinable()) ending.join();
}

bool asyncore_running() {
  async_core& c = core();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.starts > 0;
}

platform_status post_event(const std::shared_ptr<event_handler>& handler, int32_t kind, int64_t value) {
  if (!handler) return E_INVALID_ARG;
  async_core& c = core();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.starts == 0 || c.stopping) return E_NOT_INITIALIZED;
    c.queue.push_back({handler, kind, value});
  }
  c.wake.notify_one();
  return E_OK;
}
