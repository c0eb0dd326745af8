// The message session with Ostrane Agent: sends session messages in envelopes, keeps the
// requests that wait for a reply in a table ordered by envelope id, and hands every
// envelope received to the right receiver by its session-message kind:
//   1 request       the request handler for the message id, else the generic request
//                   handlers, else the fallback sink
//   2 intermediate  the pending request whose envelope id is the reply-to id; it stays
//                   pending only while its reply operation answers E_IN_PROGRESS
//   3 final reply   the pending request is removed, then gets the reply
//   4 notification  the notification handler for the message id, else the generic
//                   notification handlers, else the fallback sink
//   5               the session's kind-5 handler
//   other           the fallback sink, when there is one
// A reply whose reply-to id matches no pending request also goes to the fallback sink.
// An envelope whose header data is not exactly 8 bytes is answered with E_IO_FAILURE.
//
// Thread use: envelopes may be dispatched on another thread than the one that sends;
// the pending table is guarded, and no handler runs while the guard is held.
// Every status is a platform status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "connect/bootstrap/envelope.h"

// A request that waits for its reply.
class agent_pending_request {
 public:
  virtual ~agent_pending_request() = default;
  // The reply: its message id and a reader over its body (nullptr when the envelope
  // carries a type name instead of a body). The status goes back to the dispatcher.
  virtual platform_status on_reply(int32_t message_id, msg_reader* body) = 0;
  // The request will get no reply (the session was closed or the wait gave up).
  virtual void on_failure() = 0;
};

class agent_msg_session {
 public:
  // Carries one envelope to the agent; 0 when it was sent.
  using send_fn = std::function<platform_status(const agent_envelope&)>;
  // A receiver of requests or notifications: true when it took the message.
  using handler_fn = std::function<bool(const agent_envelope&, int32_t message_id, msg_reader* body)>;
  using sink_fn = std::function<void(const agent_envelope&)>;

  // first_envelope_id: the id of the first envelope sent; each further one counts up
  // (unsigned, wrapping).
  agent_msg_session(int16_t session_value, send_fn send, uint64_t first_envelope_id = 1);
  ~agent_msg_session();
  agent_msg_session(const agent_msg_session&) = delete;
  agent_msg_session& operator=(const agent_msg_session&) = delete;

  int16_t session_value() const { return session_value_; }

  // Sends a request (kind 1) with the payload as its body (no payload: an empty body).
  // The request is entered in the pending table under the new envelope id before the
  // envelope is sent, and removed again when the send fails; the send status is the
  // result. *envelope_id (when given) receives the id.
  platform_status send_request(int32_t message_id, const std::vector<uint8_t>* payload,
                               std::shared_ptr<agent_pending_request> request, uint64_t* envelope_id = nullptr);
  // Sends any other session message (a reply, a notification): kind, message id, the
  // reply-to id, and the body.
  platform_status send_message(int32_t kind, int32_t message_id, uint64_t reply_to_id,
                               const std::vector<uint8_t>& body);

  // Hands a received envelope to its receiver (see above). Returns E_IO_FAILURE for a bad
  // header data field, the reply operation's status for a reply (E_IN_PROGRESS counted as
  // 0), and 0 otherwise.
  platform_status dispatch(const agent_envelope& envelope);

  // Takes the request out of the table without running it; true when it was pending.
  bool cancel(uint64_t envelope_id);
  // Takes every pending request out of the table and runs its failure operation.
  void fail_all();

  size_t pending_count() const;
  bool is_pending(uint64_t envelope_id) const;

  void set_request_handler(int32_t message_id, handler_fn handler);
  void add_generic_request_handler(handler_fn handler);
  void set_notification_handler(int32_t message_id, handler_fn handler);
  void add_generic_notification_handler(handler_fn handler);
  void set_kind5_handler(handler_fn handler);
  void set_fallback_sink(sink_fn sink);

 private:
  using pending_entry = std::pair<uint64_t, std::shared_ptr<agent_pending_request>>;
  std::vector<pending_entry>::iterator find_locked(uint64_t envelope_id);
  std::shared_ptr<agent_pending_request> take_locked(uint64_t envelope_id);
  bool offer(const std::map<int32_t, handler_fn>& by_id, const std::vector<handler_fn>& generic,
             const agent_envelope& envelope, int32_t message_id, msg_reader* body);
  void to_sink(const agent_envelope& envelope);
  agent_envelope make_envelope(int32_t kind, int32_t message_id, uint64_t reply_to_id,
                               const std::vector<uint8_t>* body, uint64_t envelope_id) const;

  const int16_t session_value_;
  send_fn send_;
  mutable std::mutex lock_;
  uint64_t next_id_;
  // Sorted by envelope id, unsigned; searched by halving.
  std::vector<pending_entry> pending_;
  std::map<int32_t, handler_fn> request_handlers_;
  std::vector<handler_fn> generic_request_handlers_;
  std::map<int32_t, handler_fn> notification_handlers_;
  std::vector<handler_fn> generic_notification_handlers_;
  handler_fn kind5_handler_;
  sink_fn fallback_sink_;
};
