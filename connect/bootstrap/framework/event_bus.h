// The application framework's asynchronous core: one event thread that runs, in the order
// they were posted, the events posted to event handlers. The core is started and stopped
// by reference count; the last stop runs the events still queued, then ends the thread.
// Statuses are platform statuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "connect/bootstrap/platform_status.h"

using event_callback = std::function<void(int32_t kind, int64_t value)>;

// An event handler: events posted to it run its callback on the event thread while it is
// active and attached. Once detached it takes no more events (queued ones are dropped).
class event_handler {
 public:
  event_handler(event_callback callback, uint32_t flags) : callback_(std::move(callback)), flags_(flags) {}
  uint32_t flags() const { return flags_; }
  void activate();
  bool is_active() const;
  void detach();
  bool is_attached() const;
  // Runs the callback when active and attached (the event thread calls this).
  void deliver(int32_t kind, int64_t value);

 private:
  mutable std::mutex lock_;
  event_callback callback_;
  uint32_t flags_;
  bool active_ = false;
  bool attached_ = true;
};

// A new handler, active at once when activated is true.
std::shared_ptr<event_handler> create_event_handler(event_callback callback, uint32_t flags, bool activated);
platform_status activate_event_handler(const std::shared_ptr<event_handler>& handler);

// Starts the event thread on the first start; E_OK, or E_INIT_FAILED when the thread
// cannot be made.
platform_status asyncore_start();
// Drops one start; the last one runs the queued events and joins the thread. A stop
// without a start does nothing.
void asyncore_stop();
bool asyncore_running();

// Queues an event for the handler: E_OK; E_NOT_INITIALIZED when the core is not running;
// E_INVALID_ARG without a handler.
platform_status post_event(const std::shared_ptr<event_handler>& handler, int32_t kind, int64_t value);
