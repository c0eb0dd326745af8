// The simulated host's own calls to the worker (a control command orders them) and what
// comes back.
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

// Sends one host call to the worker and blocks until its outcome is known. The answer may carry
// the reply itself, or be a bare acknowledgement, after which the reply arrives separately and is
// matched through pending_ by call id. The result is returned and also emitted as a
// host_call_result event, on failures too.
HostCallResult Host::call_worker(const HostCall& order) {
  HostCallResult result;
  auto pending = std::make_shared<Pending>();
  pending->function = order.function;
  pending->session = order.session;
  int32_t id = 0;
  {
    // The entry is registered before anything is sent, because the reply may arrive on another
    // thread before peers_.call returns. Shared ownership keeps it alive for whoever still holds
    // it after the erase below.
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_call_id_++;
    pending_[id] = pending;
  }
  // The reversed call record: empty host text, zero header words, the procedure word,
  // the callback slot and the arguments of the procedure.
  char empty_host[1] = "";
  // The record stores pointers to these locals, so they must stay in scope until peers_.call has
  // encoded the packet.
  call_TkParameterAction_func_args action_args{};
  int32_t int_arg = order.status_arg;
  rpc_call_record record{};
  record.host = empty_host;
  record.procedure = static_cast<uint32_t>(order.function);
  record.callback_slot = order.slot;
  if (order.function == TKREV_call_TkParameterFilter_func || order.function == TKREV_call_TkParameterAction_func) {
    // Without a parameter, or with null_param set, the pointer stays null, which lets a test send
    // a call with a null parameter.
    if (order.param && !order.null_param) {
      action_args.param_room = *order.param;
      action_args.param = &action_args.param_room;
    }
    action_args.status = order.status_arg;
    // The filter's record is the action's without the trailing status.
    record.args = &action_args;
  } else if (order.function == 75 || order.function == 107 || order.function == 127) {
    record.args = &int_arg;
  }
  // user_initialize: no arguments of the host's command line, its version and build texts.
  std::string version_text = order.version_text.substr(0, kHostVersionTextMax);
  // Local copies provide writable, terminated text within the length limit. They must not be
  // changed once data() has been taken.
  std::string build_text = order.build_text.substr(0, kHostVersionTextMax);
  user_initialize_args initialize_args{};
  // The function number alone is not enough here, as its meaning depends on the interface.
  if (order.interface_number == 10 && order.function == 2) {
    initialize_args.version_text = version_text.data();
    initialize_args.build_text = build_text.data();
    record.args = &initialize_args;
  }
  Outgoing payload;
  if (order.interface_number == 4) {
    payload.kind = Outgoing::kConnect;
  } else if (order.interface_number == 0) {
    // A question on the application-to-host interface: a request record (no callback
    // slot) of a procedure without arguments, such as 598.
    payload.kind = Outgoing::kRequest;
  } else {
    payload.kind = Outgoing::kCall;
  }
  rpc_call_record* record_pointer = &record;
  payload.call = record_pointer;
  PacketIo out;
  out.header.comm_version = 2;
  out.header.interface_number = order.interface_number;
  out.header.function = order.function;
  out.header.data_kind = kQuestion;
  out.header.id = id;
  out.header.may_return_callback = order.mrc;
  out.header.request_address = callback_address_;
  out.header.mm_address = mm_address_;
  out.header.session = order.session;
  // Garbage replaces the payload and leaves the header as built; other values of wrong are applied
  // to the header instead.
  if (order.wrong == "garbage") {
    payload.kind = Outgoing::kGarbage;
    payload.garbage = garbage_bytes(40);
  } else {
    apply_wrong(order.wrong, &out.header);
  }
  out.payload = outgoing_payload;
  out.context = &payload;
  Incoming answer_payload;
  PacketIo answer;
  answer.payload = incoming_payload;
  answer.context = &answer_payload;
  packet_event("out", out.header, order.function);
  const Settings settings = current_settings();
  // Mode 3 caps the wait at 5 seconds: a configured 30 becomes 5, while a configured 2 stays 2.
  const int seconds = order.mrc == 3 ? std::min(settings.call_timeout_s, 5) : settings.call_timeout_s;
  bool no_client = false;
  // The RPC procedure number is read from the header after apply_wrong, so a function altered
  // there shows up in both places.
  clnt_stat status = peers_.call(order.target, static_cast<uint32_t>(out.header.function),
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &out,
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &answer, timeval{seconds, 0}, &no_client);
  if (no_client) {
    // Having no client is reported apart from a call that was made and failed, since the RPC
    // library keeps the creation error separately.
    result.outcome = std::string("no_client:") + clnt_spcreateerror("");
  } else if (status != RPC_SUCCESS) {
    result.outcome = std::string("rpc_error: ") + clnt_sperrno(status);
  }
  if (status == RPC_SUCCESS) {
    packet_event("answer", answer.header);
    // The reply came inside the answer, so there is no need to wait on pending.
    if (answer.header.data_kind == kAckWithReply && answer_payload.reply != nullptr) {
      result.answered = true;
      // Each result record is read through its leading 32-bit status.
      result.status = *static_cast<int32_t*>(answer_payload.reply->result);
      result.outcome = "ack_with_reply";
    } else if (answer.header.data_kind == kAck && order.mrc == 0) {
      // A bare acknowledgement leads to a wait just in mode 0. In other modes it ends the call
      // with the outcome "answer ACK".
      if (order.abort_after_ack >= 0) {
        // The host gives its own call up while the worker serves it: the worker sends no
        // reply to an aborted call, so there is nothing to wait for.
        std::optional<simwire::ChannelAddress> to;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The address is copied under the lock and the message sent after its release, so
          // network work does not hold up other users of mutex_.
          to = worker_mm_;
        }
        if (to) send_session_message(*to, make_message(simwire::kMsgAbort, order.session, 0, order.abort_after_ack), "abort");
        result.outcome = "aborted";
      }
      if (result.outcome != "aborted") {
        const int wait_s = current_settings().callback_wait_s;
        std::unique_lock<std::mutex> lock(pending->mutex);
        // The predicate covers a reply that arrived before the wait began as well as spurious
        // wake-ups. The lock stays held while the fields below are read.
        pending->cv.wait_for(lock, std::chrono::seconds(wait_s), [&] { return pending->done; });
        // The reply is tested rather than done, because a call aborted by the worker has no reply
        // to read.
        if (pending->reply != nullptr) {
          result.answered = true;
          result.status = *static_cast<int32_t*>(pending->reply->result);
          result.outcome = "reply";
        } else {
          result.outcome = pending->aborted ? "aborted by the worker" : "timeout";
        }
      }
    } else {
      result.outcome = std::string("answer ") + data_kind_name(answer.header.data_kind);
    }
  }
  // Release comes after the status has been copied out, since the reply belongs to this payload.
  release_incoming(&answer_payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed on every outcome, so timed-out and aborted calls do not pile up in the map.
    pending_.erase(id);
  }
  Event("host_call_result")
      .add("tag", order.tag)
      .add("interface", order.interface_number)
      .add("function", order.function)
      .add("id", id)
      .add("mrc", order.mrc)
      .add("answered", result.answered)
      .add("status", result.status)
      .add("outcome", result.outcome)
      .emit();
  return result;
}

}  // namespace simhost
