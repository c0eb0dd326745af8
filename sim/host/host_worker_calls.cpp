// The worker's calls as the simulated host serves them: the answer plans, the toolkit call
// run on the model set, visits that call the worker back, and the acknowledgements and
// reply transfers that answer them.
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

// Hands out the first queued plan that matches, in queue order, so an earlier plan for any
// function (-1) wins over a later exact one. The copy is made before the count changes: a count of
// 2 leaves the plan queued with 1, a count of 1 removes it, and 0 keeps it for ever. With no match
// the default plan is returned and nothing is used up.
AnswerPlan Host::take_plan(int32_t function) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = plans_.begin(); it != plans_.end(); ++it) {
    if (it->function != -1 && it->function != function) continue;
    AnswerPlan plan = *it;
    if (it->count > 1) {
      --it->count;
    } else if (it->count == 1) {
      plans_.erase(it);
    }
    return plan;
  }
  return default_plan_;
}

// Spoils one header field on purpose so that a test can see how the worker takes it. An empty or
// unlisted word leaves the header as it is. For data_kind an ACK turns into a REPLY_TRANSFER and
// every other kind turns into an ACK.
void Host::apply_wrong(const std::string& wrong, PacketHeader* h) {
  if (wrong.empty()) return;
  if (wrong == "sid") h->session.serial += 2;
  else if (wrong == "id") h->id += 7;
  else if (wrong == "function") h->function += 1;
  else if (wrong == "data_kind") h->data_kind = h->data_kind == kAck ? kReplyTransfer : kAck;
  else if (wrong == "comm_version") h->comm_version = 1;
  else if (wrong == "interface") h->interface_number = 7;
}

// Serves both directions of the packet traffic: a QUESTION becomes a job that serve_worker_call
// finishes, and a reply to one of the host's own calls is acknowledged and handed to the thread
// waiting on its Pending entry. Each early exit has to free what was decoded and still answer the
// call.
void Host::on_call(RpcCall& call) {
  Incoming in;
  PacketIo io;
  io.payload = incoming_payload;
  io.context = &in;
  if (!call.decode_args(reinterpret_cast<xdrproc_t>(xdr_host_packet), &io)) {
    Event e("bad_packet");
    e.add("procedure", call.procedure).add("header", io.header_done);
    if (io.header_done) {
      e.add("interface", io.header.interface_number)
          .add("function", io.header.function)
          .add("data_kind", io.header.data_kind);
    }
    e.emit();
    release_incoming(&in);
    call.reply_system_error();
    return;
  }
  const PacketHeader& h = io.header;
  packet_event("in", h, h.interface_number == 0 ? procedure_of(in.call)
                                                 : (h.interface_number == 10 ? h.function : -1));
  if (h.data_kind == kQuestion) {
    // Checked before a job is reserved or a plan taken, so a packet of an unknown session uses up
    // neither.
    if (!session_known(h.session)) {
      Event("skip").add("reason", "unknown session").add("sid", simwire::session_id_text(h.session)).emit();
      release_incoming(&in);
      call.reply_system_error();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker_callback_ = h.request_address;
      // A header whose module address has type 0 leaves the address learnt earlier in place; the
      // abort plan sends its message there.
      if (h.mm_address.address_type != 0) worker_mm_ = h.mm_address;
      last_session_ = h.session;
    }
    // Ownership of the call record moves from in to this pointer, since release_incoming(&in) is
    // not reached from here on. The busy branch frees it through drop, and otherwise
    // serve_worker_call does. The connect text is freed separately just below.
    rpc_call_record* record = in.call;
    const int32_t mode = in.connect_mode;
    if (in.connect_text != nullptr) {
      Event("connect_request").add("mode", mode).add("text", in.connect_text).emit();
      XDR release{};
      release.x_op = XDR_FREE;
      xdr_bounded_string(&release, &in.connect_text, kConnectTextMax);
    }
    PacketHeader header = h;
    // A reserved job must be given back with end_job, also when serving fails. The reservation
    // comes before take_plan, so a call refused as busy does not consume a counted plan.
    if (!reserve_job()) {
      Event("busy").add("function", h.function).emit();
      Incoming drop;
      drop.call = record;
      release_incoming(&drop);
      call.reply_system_error();
      return;
    }
    const int32_t procedure = header.interface_number == 0 ? procedure_of(record) : header.function;
    // Functions of other interfaces are looked up under -100 minus their number, which keeps them
    // apart from toolkit procedures and from the -1 wildcard: connect function 3 is looked up as
    // -103.
    AnswerPlan plan = take_plan(header.interface_number == 0 ? procedure : -100 - header.function);
    // A plain acknowledgement goes out at once. The call is then served on this thread
    // (its answers leave without a thread switch) while another one reads the
    // connection's next calls.
    AckState ack_state = AckState::pending;
    if (acknowledges_first(plan) && plan.ack_delay_ms <= 0)
      ack_state = send_ack(call, header, plan) ? AckState::sent : AckState::failed;
    // Must come before the call is served. A visit waits here for the worker's call-back replies,
    // and a nested call the worker sends on this same connection meanwhile would otherwise stay
    // unread until this handler returned.
    call.release();
    serve_worker_call(call, header, record, mode, plan, ack_state);
    end_job();
    return;
  }
  // A reply of the worker to one of the host's own calls.
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(h.id);
    // Id and function must both match. The shared pointer is copied under mutex_, so the entry
    // stays alive after the lock is dropped even if it is taken out of pending_ meanwhile.
    if (it != pending_.end() && it->second->function == h.function) pending = it->second;
  }
  if (pending == nullptr || h.data_kind != kReplyTransfer) {
    Event("stray_reply").add("id", h.id).add("function", h.function).add("data_kind", h.data_kind).emit();
    release_incoming(&in);
    call.reply_system_error();
    return;
  }
  PacketHeader ack = h;
  ack.data_kind = kAck;
  ack.comm_version = std::min(h.comm_version, 2);
  PacketIo ack_io;
  ack_io.header = ack;
  call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &ack_io);
  // Taken only after mutex_ was released. The abort case of handle_session_message locks mutex_
  // first and the entry's mutex second, so taking mutex_ while holding this one could deadlock.
  std::lock_guard<std::mutex> lock(pending->mutex);
  // Only the first outcome counts. The reply moves to the waiting thread, and in.reply is cleared
  // so that release_incoming does not free it. A reply that comes after the entry is done was
  // still acknowledged above, but is freed here unused.
  if (!pending->done) {
    pending->reply = in.reply;
    in.reply = nullptr;
    pending->done = true;
    pending->cv.notify_all();
  }
  release_incoming(&in);
}

// Returns a reply the caller must free, or null when none can be made for the procedure;
// status_out is then left untouched. A failed call still yields a reply, with its error in the
// status.
rpc_reply_record* Host::run_toolkit_call(const PacketHeader& header, rpc_call_record* record, const AnswerPlan& plan,
                                         int32_t* status_out, bool* aborted) {
  const int32_t procedure = procedure_of(record);
  rpc_reply_record* reply = new_reply(record->procedure);
  if (reply == nullptr) return nullptr;
  // Results are taken to begin with their status word; TkMdlToModelitem keeps its status elsewhere
  // and is redirected on the next line.
  int32_t* status = static_cast<int32_t*>(reply->result);
  if (procedure == TKPROC_TkMdlToModelitem) status = &static_cast<TkMdlToModelitem_result*>(reply->result)->status;
  if (procedure == TKPROC_TkParameterVisit) {
    *status = run_visit(header, static_cast<const TkParameterVisit_args*>(record->args), plan, aborted);
  } else if (!models_.serve(procedure, record->args, reply->result, connection_id_)) {
    // The hand-shake calls: plain answers of a 64-bit host with Unicode strings.
    switch (procedure) {
      case 2796:  // word size
        status[0] = 0;
        status[1] = 64;
        break;
      case 5977:  // Unicode strings on
      case 5978:  // the host's encoding: Unicode, like the worker's
      case 5359:  // accuracy stored, flag set
        status[0] = 0;
        status[1] = 1;
        break;
      case 3662:  // display texts: not given (the worker falls back to what it has)
      case 3664:
        status[0] = -1;
        break;
      default:  // 358, 357, 401, 1287, 5621, 7019, 7574: status 0 and empty values
        status[0] = 0;
    }
  }
  // The planned status is put in after the call ran, so whatever the call did stays done and the
  // other result values still go out beside the forced status. Procedure 401 keeps its own.
  if (plan.status && procedure != 401) *status = *plan.status;
  *status_out = *status;
  Event e("toolkit_call");
  e.add("function", procedure)
      .add("name", proc_name_table_lookup(procedure) ? proc_name_table_lookup(procedure) : "")
      .add("status", *status);
  add_call_arguments(&e, procedure, record->args);
  e.emit();
  return reply;
}

// Calls the worker back for one parameter at a time, filter first. A nonzero filter status skips
// that parameter's action, while a nonzero action status ends the visit and becomes its result.
// With three parameters and the second one filtered out, five call-backs are made: filter and
// action, filter, filter and action.
TkError Host::run_visit(const PacketHeader& header, const TkParameterVisit_args* args, const AnswerPlan& plan,
                        bool* aborted) {
  if (args == nullptr || args->owner == nullptr) return TK_BAD_INPUTS;
  std::vector<parameter_ref> params;
  if (!models_.parameters_of(args->owner, &params)) return TK_BAD_INPUTS;
  if (params.empty()) return TK_E_NOT_FOUND;
  const uint32_t filter = static_cast<uint32_t>(args->filter_slot & 0xFFFFFFFFu);
  const uint32_t action = static_cast<uint32_t>(args->action_slot & 0xFFFFFFFFu);
  bool first = true;
  for (const auto& p : params) {
    HostCall hc;
    hc.interface_number = 10;
    hc.mrc = plan.callback_mrc;
    hc.param = p;
    hc.session = header.session;
    hc.target = header.request_address;
    hc.tag = "visit";
    if (filter != kNoSlot) {
      hc.function = TKREV_call_TkParameterFilter_func;
      hc.slot = filter;
      // The planned abort applies to the visit's first call-back alone, be it a filter or, without
      // one, an action.
      if (first) hc.abort_after_ack = plan.callback_abort;
      first = false;
      HostCallResult r = call_worker(hc);
      if (r.outcome == "aborted" || r.outcome == "aborted by the worker") *aborted = true;
      if (!r.answered) return TK_COMM_ERROR;
      if (r.status != TK_NO_ERROR) continue;
      // The same HostCall is used again for the action, so the abort point is cleared lest it
      // strike a second time.
      hc.abort_after_ack = -1;
    }
    if (action != kNoSlot) {
      hc.function = TKREV_call_TkParameterAction_func;
      hc.slot = action;
      hc.status_arg = TK_NO_ERROR;
      if (first) hc.abort_after_ack = plan.callback_abort;
      first = false;
      HostCallResult r = call_worker(hc);
      if (r.outcome == "aborted" || r.outcome == "aborted by the worker") *aborted = true;
      if (!r.answered) return TK_COMM_ERROR;
      if (r.status != TK_NO_ERROR) return r.status;
    }
  }
  return TK_NO_ERROR;
}

// Sends the reply as a call of the host's own to the address named in the question, and waits for
// the answer. The reply is only borrowed; the caller frees it. The outcome text tells a missing
// connection from a failed call.
bool Host::send_reply_transfer(const PacketHeader& question, rpc_reply_record* reply, const AnswerPlan& plan,
                               std::string* outcome) {
  PacketIo out;
  Outgoing payload;
  // Starting from the question's header sends its id, session and function back unchanged, apart
  // from the fields set below.
  out.header = question;
  out.header.data_kind = kReplyTransfer;
  out.header.may_return_callback = 0;
  out.header.request_address = callback_address_;
  out.header.mm_address = mm_address_;
  out.header.comm_version = std::min(question.comm_version, 2);
  name_addresses(plan.names, &out.header);
  if (plan.mode == "garbage_reply") {
    payload.kind = Outgoing::kGarbage;
    payload.garbage = garbage_bytes(64);
  } else if (reply != nullptr) {
    payload.kind = Outgoing::kReply;
    payload.reply = reply;
  }
  apply_wrong(plan.wrong, &out.header);
  out.payload = outgoing_payload;
  out.context = &payload;
  std::string truncated;
  if (plan.mode == "truncated_reply") {
    // The reply's record ends in the middle of its result.
    PacketIo head_only = out;
    head_only.payload = nullptr;
    // Coding the packet without its payload gives the header's length, which shows where the
    // result begins.
    const size_t head = encoded_bytes(&head_only).size();
    const std::string whole = encoded_bytes(&out);
    // Keeps the header and half of the result, but at least 4 bytes of it, and drops at least 4
    // bytes at the end. With a header of 200 bytes, a whole of 300 keeps 250. A whole of 204 gives
    // 202, is raised to 204, and then falls back to 200 because something must be missing.
    size_t keep = head + (whole.size() > head ? (whole.size() - head) / 2 : 0);
    if (keep < head + 4) keep = head + 4;
    if (keep + 4 > whole.size()) keep = whole.size() >= 4 ? whole.size() - 4 : 0;
    truncated = cut_bytes(whole, keep);
    out.raw = &truncated;
  }
  PacketIo answer;
  timeval timeout{current_settings().reply_transfer_timeout_s, 10};
  packet_event("out", out.header);
  bool no_client = false;
  // The procedure number comes from the altered header, so a wrong function also changes which
  // procedure is called, while the destination is still the question's own address.
  clnt_stat status = peers_.call(question.request_address, static_cast<uint32_t>(out.header.function),
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &out,
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &answer, timeout, &no_client);
  // The creation error text is read at once, because the RPC library keeps only the latest one.
  if (no_client) {
    *outcome = std::string("no_client: ") + clnt_spcreateerror("");
    return false;
  }
  if (status != RPC_SUCCESS) {
    *outcome = std::string("rpc_error: ") + clnt_sperrno(status);
    return false;
  }
  // The answer's header is reported but not compared with anything, so "delivered" means that the
  // RPC call succeeded.
  packet_event("answer", answer.header);
  *outcome = "delivered";
  return true;
}

// With no names given the header keeps its addresses: the worker's own in an ACK, the host's in a
// reply transfer, which set them beforehand. The alias form replaces the host part only for 4-byte
// addresses.
void Host::name_addresses(const std::string& names, PacketHeader* header) {
  if (names.empty()) return;
  header->request_address = callback_address_;
  header->mm_address = mm_address_;
  if (names == "alias" && header->mm_address.netaddr_length == 4) {
    static const uint8_t kAlias[4] = {127, 0, 1, 1};
    std::memcpy(header->request_address.netaddr, kAlias, 4);
    std::memcpy(header->mm_address.netaddr, kAlias, 4);
  }
}

bool Host::send_ack(RpcCall& call, const PacketHeader& header, const AnswerPlan& plan) {
  PacketIo ack;
  ack.header = header;
  ack.header.data_kind = kAck;
  ack.header.comm_version = std::min(header.comm_version, 2);
  name_addresses(plan.names, &ack.header);
  apply_wrong(plan.wrong_ack, &ack.header);
  // Reported before sending, so the event precedes whatever the worker does on receiving the ACK;
  // it also appears when the send fails.
  packet_event("out", ack.header);
  return call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &ack);
}

// Plays the plan out on the calling thread and may block for long. It owns the record, and each
// way out must call finish exactly once, which reports the outcome and frees it.
void Host::serve_worker_call(RpcCall& call, const PacketHeader& header, rpc_call_record* record,
                             int32_t connect_mode, AnswerPlan plan, AckState ack_state) {
  const int32_t procedure = header.interface_number == 0 ? procedure_of(record) : header.function;
  Incoming owned;
  owned.call = record;
  auto finish = [&](const std::string& outcome, int32_t status) {
    Event("answered")
        .add("interface", header.interface_number)
        .add("function", procedure)
        .add("mode", plan.mode)
        .add("status", status)
        .add("outcome", outcome)
        .emit();
    release_incoming(&owned);
  };
  if (plan.mode == "system_error") {
    sleep_ms(plan.ack_delay_ms);
    call.reply_system_error();
    finish("system_error", 0);
    return;
  }
  // Nothing is sent on the call, so the worker waits until its own timeout while its connection
  // stays open.
  if (plan.mode == "no_answer") {
    finish("no_answer", 0);
    return;
  }
  if (plan.mode == "garbage") {
    sleep_ms(plan.ack_delay_ms);
    PacketIo junk;
    std::string bytes = garbage_bytes(48);
    junk.raw = &bytes;
    call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &junk);
    finish("garbage", 0);
    return;
  }
  if (plan.mode == "truncated") {
    // The acknowledgement's record ends in the middle of its header.
    sleep_ms(plan.ack_delay_ms);
    PacketIo ack;
    ack.header = header;
    ack.header.data_kind = kAck;
    ack.header.comm_version = std::min(header.comm_version, 2);
    const std::string whole = encoded_bytes(&ack);
    std::string bytes = cut_bytes(whole, whole.size() / 2);
    PacketIo cut;
    cut.raw = &bytes;
    call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &cut);
    finish("truncated", 0);
    return;
  }
  int32_t status = 0;
  if (plan.mode == "ack_with_reply") {
    sleep_ms(plan.ack_delay_ms);
    bool aborted = false;
    // The toolkit call runs before the question is acknowledged, so the call-backs of a visit
    // reach the worker while its own call is still unanswered. Other interfaces get a header
    // without a reply.
    rpc_reply_record* reply =
        header.interface_number == 0 ? run_toolkit_call(header, record, plan, &status, &aborted) : nullptr;
    PacketIo out;
    Outgoing payload;
    out.header = header;
    out.header.data_kind = kAckWithReply;
    out.header.comm_version = std::min(header.comm_version, 2);
    name_addresses(plan.names, &out.header);
    payload.kind = reply != nullptr ? Outgoing::kReply : Outgoing::kNothing;
    payload.reply = reply;
    out.payload = outgoing_payload;
    out.context = &payload;
    apply_wrong(plan.wrong, &out.header);
    packet_event("out", out.header);
    bool sent = call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &out);
    // Freed only after call.reply, which codes the payload from it.
    free_reply(reply);
    finish(sent ? "ack_with_reply" : "ack_with_reply not sent", status);
    return;
  }
  // ACK now (unless it went out as the call arrived), the reply later as a transfer of its own.
  if (ack_state == AckState::pending) {
    sleep_ms(plan.ack_delay_ms);
    ack_state = send_ack(call, header, plan) ? AckState::sent : AckState::failed;
  }
  // Without an ACK the toolkit call is not run, so it has no effect on the models.
  if (ack_state == AckState::failed) {
    finish("ack not sent", 0);
    return;
  }
  // An extra call to the worker between ACK and reply; its result does not influence the answer.
  if (plan.during_function >= 0) {
    HostCall hc;
    hc.interface_number = plan.during_interface;
    hc.function = plan.during_function;
    hc.mrc = plan.during_mrc;
    hc.session = header.session;
    hc.target = header.request_address;
    hc.slot = kNoSlot;
    hc.tag = "during";
    call_worker(hc);
  }
  if (plan.mode == "abort") {
    sleep_ms(plan.reply_delay_ms);
    std::optional<simwire::ChannelAddress> to;
    {
      // The address is copied and the lock dropped before sending: make_message locks mutex_
      // itself, and this mutex cannot be taken twice by one thread. If no module address is known,
      // no message goes out.
      std::lock_guard<std::mutex> lock(mutex_);
      to = worker_mm_;
    }
    if (to) send_session_message(*to, make_message(simwire::kMsgAbort, header.session, 0, plan.abort_reason), "abort");
    finish("aborted", 0);
    return;
  }
  rpc_reply_record* reply = nullptr;
  bool aborted = false;
  if (header.interface_number == 0) {
    reply = run_toolkit_call(header, record, plan, &status, &aborted);
    if (aborted) {
      // The session was aborted while a call-back was served: no reply goes back.
      free_reply(reply);
      finish("aborted during a call-back", status);
      return;
    }
  } else if (header.interface_number == 4) {
    Event("connect").add("function", header.function).add("mode", connect_mode).emit();
    Settings settings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied so that mutex_ is free while call_worker waits; on_call needs it to deliver the
      // worker's reply.
      settings = settings_;
    }
    if (header.function == 3 && settings.user_initialize) {
      HostCall hc;
      hc.interface_number = 10;
      hc.function = 2;
      hc.mrc = settings.initialize_mrc;
      hc.slot = 0;
      hc.session = header.session;
      hc.target = header.request_address;
      hc.version_text = settings.version_text;
      hc.build_text = settings.build_text;
      hc.tag = "user_initialize";
      HostCallResult r = call_worker(hc);
      // This status only reaches the "answered" event, because a connect reply carries no reply
      // record. A call-back that fails in another way than an abort by the worker still lets the
      // reply go out.
      status = r.status;
      if (r.outcome == "aborted by the worker") {
        // The worker gave the session up while serving the call-back: no reply goes back.
        finish("aborted during user_initialize", status);
        return;
      }
    }
  }
  // The delay counts from the end of the call, not from its arrival: an ACK delay of 100 ms, a
  // call of 20 ms and a reply delay of 500 ms send the reply after about 620 ms.
  sleep_ms(plan.reply_delay_ms);
  std::string outcome;
  send_reply_transfer(header, reply, plan, &outcome);
  free_reply(reply);
  finish(outcome, status);
}

}  // namespace simhost
