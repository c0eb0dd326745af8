/*
 * Carries one result from a reply handler to whoever waits for it. A request turns each outcome,
 * good or bad, into a single post; the waiter stores it under its lock and signals a descriptor,
 * which lets the wait poll for the process's end as well. request_nms_port does the exchange on
 * the calling thread by pumping envelopes itself, so its closing wait merely collects what was
 * posted.
 */
#include "connect/bootstrap/name_service_request.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/end_signals.h"

nms_port_waiter::nms_port_waiter() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

nms_port_waiter::~nms_port_waiter() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void nms_port_waiter::post(int32_t event_kind, int64_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first post wins: after a port of 5000 has been stored, a failure from a later cancel
  // changes nothing.
  if (posted_) return;
  posted_ = true;
  kind_ = event_kind;
  value_ = value;
  // Without a descriptor the result is still stored, which is enough for callers that poll
  // has_result.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Never drained: the descriptor stays readable once posted.
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool nms_port_waiter::wait_until(std::chrono::steady_clock::time_point deadline, int32_t& event_kind,
                                 int64_t& value) {
  std::unique_lock<std::mutex> guard(lock_);
  // The result is tested before the deadline, so a posted value is returned even when the deadline
  // has already passed.
  while (!posted_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one left counts as expired.
    if (left <= 0 || wake_fd_ < 0) return false;
    // The lock must be free during the poll, or post could not store its result and wake this
    // thread.
    guard.unlock();
    pollfd p{wake_fd_, POLLIN, 0};
    // The poll takes an int, so longer waits are clamped to about 24.8 days and the loop goes
    // round again with the time left.
    const int ready = poll_unless_ended(&p, 1, left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left), end_level::begun);
    guard.lock();
    // The end began (or poll failed): what was posted meanwhile still counts.
    if (ready == kPollEnded || ready < 0) break;
  }
  if (!posted_) return false;
  event_kind = kind_;
  value = value_;
  return true;
}

bool nms_port_waiter::has_result() const {
  std::lock_guard<std::mutex> guard(lock_);
  return posted_;
}

platform_status GetNMSPortRequest::on_reply(int32_t message_id, msg_reader* body) {
  if (message_id != kMsgNMSPort) {
    on_failure();
    return E_OK;
  }
  SvcMsgNMSPortT answer;
  const platform_status status = answer.read(body);
  if (status != E_OK) {
    on_failure();
    return status;
  }
  // The port is passed on without a range check, so zero or a negative number also arrives as an
  // answer.
  waiter_->post(kWaitEventPort, static_cast<int64_t>(answer.port));
  return E_OK;
}

void GetNMSPortRequest::on_failure() { waiter_->post(kWaitEventFailure, -1); }

platform_status request_nms_port(agent_msg_session& session, const agent_pump_fn& pump, int timeout_ms,
                                 int32_t& port) {
  using clock = std::chrono::steady_clock;
  // A negative timeout acts as 0: nothing is pumped, and only a result posted during the send can
  // count.
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto waiter = std::make_shared<nms_port_waiter>();
  auto request = std::make_shared<GetNMSPortRequest>(waiter);
  uint64_t id = 0;
  const platform_status sent = session.send_request(kMsgGetNMSPortRequest, nullptr, request, &id);
  if (sent != E_OK) return sent;

  while (!waiter->has_result()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) break;
    const platform_status pumped = pump ? pump(static_cast<int>(left)) : E_IO_FAILURE;
    // A quiet interval just loops until the deadline. Any other status, including the one used for
    // an empty pump, ends the loop, and the request is failed if cancel returns true.
    if (pumped == E_OK || pumped == E_TRY_AGAIN) continue;
    // No answer can come any more: the request fails.
    if (session.cancel(id)) request->on_failure();
    break;
  }
  int32_t kind = 0;
  int64_t value = 0;
  // A deadline of now makes this return at once, with or without a result.
  if (waiter->wait_until(clock::now(), kind, value)) {
    port = static_cast<int32_t>(value);
  } else {
    session.cancel(id);
    port = 0;
  }
  return E_OK;
}
