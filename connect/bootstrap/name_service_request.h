// The name-service request to Ostrane Agent: message 4736 (kind 1, no body), answered by
// message 4744 with the name server's port as one int32. The request reports to a waiter
// that holds one result: event kind 6 with the port, or kind 7 with -1 when the answer is
// another message, cannot be read, or will never come.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "connect/bootstrap/agent_session.h"

constexpr int32_t kWaitEventPort = 6;
constexpr int32_t kWaitEventFailure = 7;

// One result, posted once from any thread; later posts are ignored. A post makes the
// waiter's wake descriptor readable, so that a wait also watches the process's end.
class nms_port_waiter {
 public:
  nms_port_waiter();
  ~nms_port_waiter();
  nms_port_waiter(const nms_port_waiter&) = delete;
  nms_port_waiter& operator=(const nms_port_waiter&) = delete;

  // False when the wake descriptor could not be made: the waiter then cannot wait (a
  // result already posted is still answered).
  bool usable() const { return wake_fd_ >= 0; }
  void post(int32_t event_kind, int64_t value);
  // Waits until a result is there, the deadline passes or the process's end begins (the
  // first end signal); true with the result.
  bool wait_until(std::chrono::steady_clock::time_point deadline, int32_t& event_kind, int64_t& value);
  bool has_result() const;

 private:
  mutable std::mutex lock_;
  int wake_fd_ = -1;
  bool posted_ = false;
  int32_t kind_ = 0;
  int64_t value_ = 0;
};

// The pending GetNMSPort request.
class GetNMSPortRequest : public agent_pending_request {
 public:
  explicit GetNMSPortRequest(std::shared_ptr<nms_port_waiter> waiter) : waiter_(std::move(waiter)) {}
  // Message 4744: the port read from the body goes to the waiter (kind 6) and 0 is
  // returned; an unreadable body runs the failure operation and returns the read status
  // (E_IO_FAILURE, or E_INVALID_ARG without a body). Any other message runs the failure
  // operation and returns 0.
  platform_status on_reply(int32_t message_id, msg_reader* body) override;
  // Kind 7 with -1 to the waiter.
  void on_failure() override;

 private:
  std::shared_ptr<nms_port_waiter> waiter_;
};

// Reads and dispatches one incoming envelope within the given milliseconds: 0 when one
// was handled, E_TRY_AGAIN when none came in time, any other status when no answer can
// come any more (the channel is broken or closed).
using agent_pump_fn = std::function<platform_status(int timeout_ms)>;

// Asks the agent for the name server's port: sends the request on the session, then
// pumps incoming envelopes until the waiter has its result or timeout_ms have passed.
// Returns the send status when the send fails (port untouched). Otherwise 0 with port =
// the delivered value cut to 32 bits (-1 after a failure or a broken channel), or 0 when
// nothing was delivered before the deadline; the request then no longer waits.
platform_status request_nms_port(agent_msg_session& session, const agent_pump_fn& pump, int timeout_ms,
                                 int32_t& port);
