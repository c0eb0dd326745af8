/*
 * Pairs each request sent with the reply that carries its envelope id, and routes incoming
 * envelopes by kind to a waiting request, a handler or the fallback sink. A request enters the
 * pending table before it is sent and leaves it through a reply, a cancel, a failed send or
 * fail_all. One mutex guards the table, the id counter, the handlers and the sink; sends and
 * callbacks run without it, so a callback may call the session again without a deadlock.
 */
#include "connect/bootstrap/agent_session.h"

#include <algorithm>

namespace {

// Compares ids only. Lookup and insertion both rely on pending_ being sorted by ascending id.
bool id_before(const std::pair<uint64_t, std::shared_ptr<agent_pending_request>>& entry, uint64_t id) {
  return entry.first < id;
}

}  // namespace

agent_msg_session::agent_msg_session(int16_t session_value, send_fn send, uint64_t first_envelope_id)
    : session_value_(session_value), send_(std::move(send)), next_id_(first_envelope_id) {}

agent_msg_session::~agent_msg_session() { fail_all(); }

// The caller holds lock_ and uses the iterator only while holding it, since an insert or erase in
// the vector can invalidate it.
std::vector<agent_msg_session::pending_entry>::iterator agent_msg_session::find_locked(uint64_t envelope_id) {
  auto it = std::lower_bound(pending_.begin(), pending_.end(), envelope_id, id_before);
  if (it != pending_.end() && it->first == envelope_id) return it;
  return pending_.end();
}

// The caller holds lock_. Removing the entry decides who finishes the request: a final reply, a
// cancel and fail_all may race, and the later ones find nothing.
std::shared_ptr<agent_pending_request> agent_msg_session::take_locked(uint64_t envelope_id) {
  auto it = find_locked(envelope_id);
  if (it == pending_.end()) return nullptr;
  std::shared_ptr<agent_pending_request> request = std::move(it->second);
  pending_.erase(it);
  return request;
}

agent_envelope agent_msg_session::make_envelope(int32_t kind, int32_t message_id, uint64_t reply_to_id,
                                                const std::vector<uint8_t>* body, uint64_t envelope_id) const {
  agent_envelope envelope;
  envelope.session_value = session_value_;
  envelope.envelope_id = envelope_id;
  envelope.reply_to_id = reply_to_id;
  envelope.msg_class = kEnvelopeClassSession;
  envelope.name_flag = 0;
  envelope.header_data = make_session_header(kind, message_id);
  if (body != nullptr) envelope.body = *body;
  return envelope;
}

platform_status agent_msg_session::send_request(int32_t message_id, const std::vector<uint8_t>* payload,
                                                std::shared_ptr<agent_pending_request> request,
                                                uint64_t* envelope_id) {
  if (!request || !send_) return E_INVALID_ARG;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An id still pending (after the counter wrapped all the way round) is not reused.
    do {
      id = next_id_++;
    } while (find_locked(id) != pending_.end());
    auto at = std::lower_bound(pending_.begin(), pending_.end(), id, id_before);
    // Entered before the send, because the reply may arrive on another thread before send_
    // returns. With 4 and 9 pending, id 10 goes to the end; after the counter wraps, id 0 goes to
    // the front.
    pending_.insert(at, pending_entry(id, request));
  }
  if (envelope_id != nullptr) *envelope_id = id;
  const platform_status status = send_(make_envelope(kMsgKindRequest, message_id, 0, payload, id));
  if (status != E_OK) {
    // The request gets no reply: it must not stay where a later reply could reach it
    // after its owner has given it up.
    std::lock_guard<std::mutex> guard(lock_);
    // Finds nothing if fail_all was quicker. on_failure is not called here: the caller learns of
    // the failure from the status.
    take_locked(id);
  }
  return status;
}

platform_status agent_msg_session::send_message(int32_t kind, int32_t message_id, uint64_t reply_to_id,
                                                const std::vector<uint8_t>& body) {
  if (!send_) return E_INVALID_ARG;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = next_id_++;
  }
  return send_(make_envelope(kind, message_id, reply_to_id, &body, id));
}

bool agent_msg_session::offer(const std::map<int32_t, handler_fn>& by_id, const std::vector<handler_fn>& generic,
                              const agent_envelope& envelope, int32_t message_id, msg_reader* body) {
  handler_fn own;
  // Copies are taken under the lock so that a handler may register others while it runs; such a
  // change counts from the next offer.
  std::vector<handler_fn> others;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = by_id.find(message_id);
    if (it != by_id.end()) own = it->second;
    others = generic;
  }
  if (own) {
    // Each handler gets its own reader, so one that reads a part and then declines does not move
    // the position for the next.
    msg_reader copy = body != nullptr ? *body : msg_reader(nullptr, 0);
    if (own(envelope, message_id, body != nullptr ? &copy : nullptr)) return true;
  }
  for (const handler_fn& handler : others) {
    msg_reader copy = body != nullptr ? *body : msg_reader(nullptr, 0);
    if (handler && handler(envelope, message_id, body != nullptr ? &copy : nullptr)) return true;
  }
  return false;
}

void agent_msg_session::to_sink(const agent_envelope& envelope) {
  sink_fn sink;
  {
    std::lock_guard<std::mutex> guard(lock_);
    sink = fallback_sink_;
  }
  if (sink) sink(envelope);
}

platform_status agent_msg_session::dispatch(const agent_envelope& envelope) {
  session_msg_header header;
  if (read_session_header(envelope, header) != E_OK) return E_IO_FAILURE;
  const bool has_body = envelope.name_flag == 0;
  msg_reader body(envelope.body.data(), envelope.body.size());
  msg_reader* body_reader = has_body ? &body : nullptr;

  switch (header.kind) {
    case kMsgKindRequest:
      if (!offer(request_handlers_, generic_request_handlers_, envelope, header.message_id, body_reader)) {
        to_sink(envelope);
      }
      return E_OK;
    case kMsgKindIntermediateReply: {
      std::shared_ptr<agent_pending_request> request;
      {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = find_locked(envelope.reply_to_id);
        // The request stays pending while on_reply runs, as more replies may follow; the shared
        // pointer keeps it alive if it is cancelled meanwhile.
        if (it != pending_.end()) request = it->second;
      }
      if (!request) {
        to_sink(envelope);
        return E_OK;
      }
      const platform_status status = request->on_reply(header.message_id, body_reader);
      if (status == E_IN_PROGRESS) return E_OK;
      std::lock_guard<std::mutex> guard(lock_);
      // The table may have changed while it was unlocked, so the entry is looked up again and
      // removed only if it still holds the same request.
      auto it = find_locked(envelope.reply_to_id);
      if (it != pending_.end() && it->second == request) pending_.erase(it);
      return status;
    }
    case kMsgKindFinalReply: {
      std::shared_ptr<agent_pending_request> request;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken out before on_reply, so a cancel or fail_all during the call cannot reach the
        // request a second time.
        request = take_locked(envelope.reply_to_id);
      }
      if (!request) {
        to_sink(envelope);
        return E_OK;
      }
      const platform_status status = request->on_reply(header.message_id, body_reader);
      return status == E_IN_PROGRESS ? E_OK : status;
    }
    case kMsgKindNotification:
      if (!offer(notification_handlers_, generic_notification_handlers_, envelope, header.message_id, body_reader)) {
        to_sink(envelope);
      }
      return E_OK;
    case kMsgKindSession: {
      handler_fn handler;
      {
        std::lock_guard<std::mutex> guard(lock_);
        handler = kind5_handler_;
      }
      // The handler's answer is ignored, and without a handler the envelope is dropped, not passed
      // to the sink.
      if (handler) handler(envelope, header.message_id, body_reader);
      return E_OK;
    }
    default:
      to_sink(envelope);
      return E_OK;
  }
}

bool agent_msg_session::cancel(uint64_t envelope_id) {
  std::lock_guard<std::mutex> guard(lock_);
  // False means the request was no longer pending. A true result does not stop an on_reply that an
  // intermediate reply has already begun.
  return take_locked(envelope_id) != nullptr;
}

void agent_msg_session::fail_all() {
  std::vector<pending_entry> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The swap empties the table in one step, so a second call, such as the one in
    // agent_service_proxy::close after read_loop, does not fail the same request twice.
    taken.swap(pending_);
  }
  for (pending_entry& entry : taken) entry.second->on_failure();
}

size_t agent_msg_session::pending_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

bool agent_msg_session::is_pending(uint64_t envelope_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::lower_bound(pending_.begin(), pending_.end(), envelope_id, id_before);
  return it != pending_.end() && it->first == envelope_id;
}

void agent_msg_session::set_request_handler(int32_t message_id, handler_fn handler) {
  std::lock_guard<std::mutex> guard(lock_);
  request_handlers_[message_id] = std::move(handler);
}

void agent_msg_session::add_generic_request_handler(handler_fn handler) {
  std::lock_guard<std::mutex> guard(lock_);
  // offer tries these in the order they were added and stops at the first that returns true.
  generic_request_handlers_.push_back(std::move(handler));
}

void agent_msg_session::set_notification_handler(int32_t message_id, handler_fn handler) {
  std::lock_guard<std::mutex> guard(lock_);
  notification_handlers_[message_id] = std::move(handler);
}

void agent_msg_session::add_generic_notification_handler(handler_fn handler) {
  std::lock_guard<std::mutex> guard(lock_);
  generic_notification_handlers_.push_back(std::move(handler));
}

void agent_msg_session::set_kind5_handler(handler_fn handler) {
  std::lock_guard<std::mutex> guard(lock_);
  kind5_handler_ = std::move(handler);
}

void agent_msg_session::set_fallback_sink(sink_fn sink) {
  std::lock_guard<std::mutex> guard(lock_);
  // A dispatch that has already copied the old sink may still call it after this returns.
  fallback_sink_ = std::move(sink);
}
