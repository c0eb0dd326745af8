// The simulated host's sessions: the session ids it knows and makes, the session messages
// it sends and answers, and the loop that reads them from its message module.
#include "sim/host/host_parts.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/kit.h"
#include "platform/net_mode.h"
#include "sim/common/mm_client.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/xdr_binding.h"
#include "toolkit/transport/socket_layer.h"

namespace simhost {

bool Host::session_known(const simwire::SessionId& sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& s : sessions_)
    if (simwire::session_id_equal(s, sid)) return true;
  return false;
}

void Host::remember_session(const simwire::SessionId& sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_session_ = sid;
  for (const auto& s : sessions_)
    if (simwire::session_id_equal(s, sid)) return;
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(sid);
}

simwire::SessionId Host::new_host_session_id(int32_t serial) {
  simwire::SessionId sid;
  std::lock_guard<std::mutex> lock(mutex_);
  if (serial == 0) {
    serial = next_serial_;
    next_serial_ += 2;
    if (next_serial_ > 1000000) next_serial_ = 1;
  }
  sid.serial = serial;
  sid.process_id = static_cast<int32_t>(::getpid());
  sid.host_number = 0;
  sid.microseconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count() %
      1000000);
  return sid;
}

simwire::SessionMessage Host::make_message(int32_t type, const simwire::SessionId& sid, int32_t request_id,
                                           int32_t reason) {
  simwire::SessionMessage m;
  m.msg_type = type;
  m.session = sid;
  m.request_id = request_id;
  m.request_address = callback_address_;
  m.mm_address = mm_address_;
  m.reason = reason;
  std::lock_guard<std::mutex> lock(mutex_);
  m.incarnation = incarnation_;
  return m;
}

bool Host::send_session_message(const simwire::ChannelAddress& to, const simwire::SessionMessage& m,
                                const char* what) {
  simwire::MmReply reply;
  clnt_stat status = peers_.send_message(to, m, &reply, current_settings().mm_call_timeout_s);
  Event("session_sent")
      .add("what", what)
      .add("msg_type", simwire::msg_type_name(m.msg_type))
      .add("sid", simwire::session_id_text(m.session))
      .add("request_id", m.request_id)
      .add("reason", m.reason)
      .add("rpc", clnt_sperrno(status))
      .add("reply_type", reply.type)
      .add("reply_value", reply.value)
      .emit();
  return status == RPC_SUCCESS && reply.type == simwire::kTypeMessage;
}

RequestPlan Host::take_request_plan() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (request_plans_.empty()) return default_request_;
  RequestPlan plan = request_plans_.front();
  if (request_plans_.front().count > 1) {
    --request_plans_.front().count;
  } else if (request_plans_.front().count == 1) {
    request_plans_.pop_front();
  }
  return plan;
}

void Host::handle_session_message(const simwire::SessionMessage& m) {
  Event("session_message")
      .add("msg_type", simwire::msg_type_name(m.msg_type))
      .add("sid", simwire::session_id_text(m.session))
      .add("request_id", m.request_id)
      .add("reason", m.reason)
      .add("incarnation", m.incarnation)
      .add_raw("request_address", address_json(m.request_address))
      .add_raw("mm_address", address_json(m.mm_address))
      .emit();
  switch (m.msg_type) {
    case simwire::kMsgRequest: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_mm_ = m.mm_address;
        worker_callback_ = m.request_address;
        last_request_session_ = m.session;
        last_request_id_ = m.request_id < 0 ? -m.request_id : m.request_id;
      }
      RequestPlan plan = take_request_plan();
      const int32_t request_id = m.request_id < 0 ? -m.request_id : m.request_id;
      if (plan.action == "auto") {
        // As a host would: a request that crosses a superior request of the host's own is
        // rejected with the deadlock reason; any other is accepted.
        bool superior_own = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const auto& r : host_requests_)
            if (!r->done && compare_session_ids(r->session, m.session) > 0) superior_own = true;
        }
        plan.action = superior_own ? "reject" : "accept";
        if (superior_own) plan.reason = 1;
      }
      if (plan.action == "accept" || plan.action == "accept_new_id") {
        simwire::SessionId sid = plan.action == "accept" ? m.session : new_host_session_id(0);
        remember_session(sid);
        send_session_message(m.mm_address, make_message(simwire::kMsgAccept, sid, request_id, 0), plan.action.c_str());
      } else if (plan.action == "reject") {
        send_session_message(m.mm_address,
                             make_message(simwire::kMsgReject, m.session, request_id, plan.reason < 0 ? 1 : plan.reason),
                             "reject");
      } else if (plan.action == "abort") {
        send_session_message(m.mm_address,
                             make_message(simwire::kMsgAbort, m.session, request_id, plan.reason < 0 ? 2 : plan.reason),
                             "abort");
      } else {
        Event("session_ignored").add("sid", simwire::session_id_text(m.session)).add("request_id", m.request_id).emit();
      }
      return;
    }
    case simwire::kMsgAccept:
    case simwire::kMsgReject: {
      std::lock_guard<std::mutex> lock(mutex_);
      const int32_t id = m.request_id < 0 ? -m.request_id : m.request_id;
      for (auto& r : host_requests_)
        if (!r->done && (r->request_id == id || r->request_id == -id)) {
          r->done = true;
          r->answer = m;
        }
      host_request_cv_.notify_all();
      return;
    }
    case simwire::kMsgAbort: {
      // The worker gave the session up: the host's calls in it wait no longer.
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [id, pending] : pending_) {
        if (!simwire::session_id_equal(pending->session, m.session)) continue;
        std::lock_guard<std::mutex> pending_lock(pending->mutex);
        pending->aborted = true;
        pending->done = true;
        pending->cv.notify_all();
      }
      return;
    }
    default:
      return;  // cancels are only reported
  }
}

// The session manager: reads the module's queue whenever the module queued a message, and
// every session_poll_ms while a message it could not read waits. The module is in this
// process, so a message is taken from it directly; only while the module does not serve,
// or its GET_NEXT answer is switched, is it asked by call (and the call meets what any
// caller would).
void Host::session_loop() {
  CLIENT* client = nullptr;
  while (!stopping_) {
    {
      // Cleared before the queue is read: a message queued from here on wakes the wait below.
      std::lock_guard<std::mutex> lock(queued_mutex_);
      queued_ = false;
    }
    bool got = false;
    bool wait_for_client = false;
    for (int i = 0; i < 64 && !stopping_; ++i) {
      if (module_->queued() == 0) break;
      simwire::QueuedMessage next;
      if (!module_->take_next(&next)) {
        if (client == nullptr) client = simwire::client_for_address(mm_address_);
        if (client == nullptr) {
          wait_for_client = true;
          break;
        }
        simwire::MmRequest request;
        request.type = simwire::kTypeGetNext;
        simwire::MmReply reply;
        clnt_stat status = simwire::call_module(client, simwire::kProcGetNext, &request, &reply, 5);
        if (status != RPC_SUCCESS) {
          clnt_destroy(client);
          client = nullptr;
          break;
        }
        if (reply.type != simwire::kTypeGetNext) break;
        next = reply.queued;
      }
      if (next.queue_id == 0) break;
      got = true;
      handle_session_message(next.message);
    }
    if (wait_for_client) {
      sleep_ms(200);
      continue;
    }
    if (!got) {
      // An empty queue is waited on until the module queues a message; a message that
      // could not be read is read again after the poll interval.
      const bool nothing_queued = module_->queued() == 0;
      const auto poll = std::chrono::milliseconds(current_settings().session_poll_ms);
      std::unique_lock<std::mutex> lock(queued_mutex_);
      if (nothing_queued) {
        queued_cv_.wait(lock, [this] { return queued_ || stopping_; });
      } else {
        queued_cv_.wait_for(lock, poll, [this] { return queued_ || stopping_; });
      }
    }
  }
  if (client != nullptr) clnt_destroy(client);
}

}  // namespace simhost
