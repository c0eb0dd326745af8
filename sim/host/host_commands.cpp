// The control commands of the simulated host (see the notes of the sim-host developer for
// the list and their keys).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/common/mm_client.h"
#include "sim/host/host.h"

namespace simhost {

namespace {

bool parse_sid(const std::string& text, simwire::SessionId* out) {
  long long a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lld.%lld.%lld.%lld%c", &a, &b, &c, &d, &tail) != 4) return false;
  out->serial = static_cast<int32_t>(a);
  out->process_id = static_cast<int32_t>(b);
  out->host_number = static_cast<int32_t>(c);
  out->microseconds = static_cast<uint32_t>(d);
  return true;
}

// The clamp works on the 64-bit value before it is narrowed to int, so a huge number ends as
// 100000 instead of wrapping, and a negative one ends as 0.
int clamp_seconds(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 100000)); }

// The id goes back as text whatever its JSON kind: a string as it came, a number through cmd_int,
// so both 7 and "7" are answered with "7". Without an id in the command the event has none.
void reply_ok(const Command& c) {
  Event e("ok");
  e.add("cmd", cmd_text(c, "cmd"));
  if (cmd_has(c, "id")) e.add("id", cmd_text(c, "id", std::to_string(cmd_int(c, "id", 0))));
  e.emit();
}

void reply_error(const Command& c, const std::string& message) {
  Event e("error");
  e.add("cmd", cmd_text(c, "cmd"));
  if (cmd_has(c, "id")) e.add("id", cmd_text(c, "id", std::to_string(cmd_int(c, "id", 0))));
  e.add("message", message).emit();
}

// The answer command refuses a mode that is not listed here, so a new mode needs its entry as well
// as the code that carries it out.
const char* const kModes[] = {"ack_then_reply", "ack_with_reply", "system_error", "garbage", "garbage_reply",
                              "truncated",      "truncated_reply", "no_answer",    "abort"};
// The empty text is an entry because it is what a plan holds when the command leaves the key out.
const char* const kWrongs[] = {"", "sid", "id", "function", "data_kind", "comm_version", "interface"};
const char* const kNames[] = {"", "host", "alias"};
const char* const kActions[] = {"accept", "accept_new_id", "reject", "ignore", "abort", "auto"};

// Taking the array by reference lets the compiler deduce its length, so the lists above can grow
// without a count to keep in step.
template <size_t N>
bool one_of(const std::string& v, const char* const (&list)[N]) {
  for (const char* item : list)
    if (v == item) return true;
  return false;
}

}  // namespace

// Asks the worker for a session and blocks the calling thread until the answer, the time-out or
// the host's stop. Returns true only for an accept. The output id is also written when the request
// was sent and failed; it stays untouched only when the worker's module address is unknown.
bool Host::host_request_session(const Command& c, simwire::SessionId* sid_out) {
  std::optional<simwire::ChannelAddress> to;
  {
    // The address is copied so that the send below runs without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    to = worker_mm_;
  }
  if (!to) {
    Event("host_request_result").add("outcome", "worker message module unknown").emit();
    return false;
  }
  simwire::SessionId sid = new_host_session_id(static_cast<int32_t>(cmd_int(c, "serial", 0)));
  auto request = std::make_shared<HostRequest>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The host's own requests count downwards from -1, so the sign tells them from positive ids.
    request->request_id = -(++next_request_id_);
    request->session = sid;
    // The request is listed before the message leaves; an answer that comes back at once would
    // otherwise find no entry to complete.
    host_requests_.push_back(request);
  }
  bool sent = send_session_message(*to, make_message(simwire::kMsgRequest, sid, request->request_id, 0), "request");
  bool accepted = false;
  // This text stands unless an answer arrives, so a wait ended by the host's stop is also reported
  // as "timeout".
  std::string outcome = sent ? "timeout" : "send failed";
  if (sent) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up mutex_ while it sleeps, so other threads can fill in the answer; done and
    // answer are read with the lock held again.
    host_request_cv_.wait_for(lock, std::chrono::seconds(cmd_int(c, "timeout_s", 30)),
                              [&] { return request->done || stopping_.load(); });
    if (request->done) {
      accepted = request->answer.msg_type == simwire::kMsgAccept;
      outcome = simwire::msg_type_name(request->answer.msg_type);
      // The accept may carry a different id from the one proposed; the accepted one counts from
      // here on.
      if (accepted) sid = request->answer.session;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed on success, time-out and failed send alike, so the list holds only requests still
    // waiting. The local shared pointer keeps the record alive for the event and the cancel below.
    host_requests_.erase(std::remove(host_requests_.begin(), host_requests_.end(), request), host_requests_.end());
  }
  // The session is made known before the event reports it, so a controller that reacts to the
  // event finds it usable.
  if (accepted) remember_session(sid);
  Event("host_request_result")
      .add("outcome", outcome)
      .add("sid", simwire::session_id_text(sid))
      .add("request_id", request->request_id)
      .emit();
  if (accepted && cmd_bool(c, "cancel_after_accept", false)) {
    // The cancel carries the request id with its sign turned: request -3 is cancelled with 3.
    send_session_message(*to, make_message(simwire::kMsgCancel, sid, -request->request_id, 6), "cancel");
  }
  *sid_out = sid;
  return accepted;
}

// Gathers the order from the command, the settings and what is known of the worker, then makes the
// call. It runs as a job after the command was already answered with ok, so failures found here
// are reported as result events, not as errors.
void Host::command_call(const Command& c) {
  HostCall hc;
  hc.interface_number = static_cast<int32_t>(cmd_int(c, "interface", 10));
  hc.function = static_cast<int32_t>(cmd_int(c, "function", 97));
  hc.mrc = static_cast<int32_t>(cmd_int(c, "mrc", 0));
  // The default does not fit a signed 32-bit number; it passes through cmd_int as 64 bits and the
  // cast then keeps all 32 bits set.
  hc.slot = static_cast<uint32_t>(cmd_int(c, "slot", 0xFFFFFFFFll));
  hc.status_arg = static_cast<int32_t>(cmd_int(c, "status", 0));
  hc.null_param = cmd_bool(c, "null_param", false);
  hc.abort_after_ack = static_cast<int32_t>(cmd_int(c, "abort_after_ack", -1));
  hc.wrong = cmd_text(c, "wrong");
  hc.tag = cmd_text(c, "tag", "call");
  {
    // The settings can be changed by another command while this job runs, so the default texts are
    // read under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    hc.version_text = cmd_text(c, "version", settings_.version_text);
    hc.build_text = cmd_text(c, "build", settings_.build_text);
  }
  parameter_ref ref{};
  // If the model set can't build a reference, the optional stays empty and the call goes on
  // without one.
  if (models_.make_ref(from_utf8(cmd_text(c, "model")), from_utf8(cmd_text(c, "param", "LENGTH")), &ref)) hc.param = ref;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_callback_) {
      Event("host_call_result").add("tag", hc.tag).add("outcome", "worker callback address unknown").emit();
      return;
    }
    hc.target = *worker_callback_;
    // Fills in the session for "last"; the other choices below overwrite it. With no session so
    // far the id keeps its initial value.
    if (last_session_) hc.session = *last_session_;
  }
  const std::string session = cmd_text(c, "session", "last");
  if (session == "new") {
    // On failure host_request_session has already emitted its own result event, so no
    // host_call_result follows.
    if (!host_request_session(c, &hc.session)) return;
  } else if (session != "last" && !parse_sid(session, &hc.session)) {
    Event("host_call_result").add("tag", hc.tag).add("outcome", "bad session text").emit();
    return;
  }
  call_worker(hc);
}

// Handles one command on the caller's thread. Work that waits for the worker is handed to a job,
// so ok to call, request_session or send_message means only that the command was taken; the
// outcome comes later in other events. The name server request of publish and withdraw is made
// here, before the answer.
bool Host::command(const Command& c) {
  const std::string cmd = cmd_text(c, "cmd");
  if (cmd == "quit") {
    reply_ok(c);
    return false;
  }
  if (cmd == "settings") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each key falls back to its present value, so a command changes only the settings it names.
    settings_.reply_transfer_timeout_s =
        clamp_seconds(cmd_int(c, "reply_transfer_timeout_s", settings_.reply_transfer_timeout_s));
    settings_.mm_call_timeout_s = clamp_seconds(cmd_int(c, "mm_call_timeout_s", settings_.mm_call_timeout_s));
    settings_.callback_wait_s = clamp_seconds(cmd_int(c, "callback_wait_s", settings_.callback_wait_s));
    settings_.call_timeout_s = clamp_seconds(cmd_int(c, "call_timeout_s", settings_.call_timeout_s));
    // The poll interval is held between 1 and 1000 ms, while the times in seconds above may be 0.
    settings_.session_poll_ms =
        static_cast<int>(std::clamp<int64_t>(cmd_int(c, "session_poll_ms", settings_.session_poll_ms), 1, 1000));
    settings_.user_initialize = cmd_bool(c, "user_initialize", settings_.user_initialize);
    // Texts are cut to ten bytes: "2025102abcd" is kept as "2025102abc".
    settings_.version_text = cmd_text(c, "version", settings_.version_text).substr(0, 10);
    settings_.build_text = cmd_text(c, "build", settings_.build_text).substr(0, 10);
    settings_.initialize_mrc = static_cast<int32_t>(cmd_int(c, "initialize_mrc", settings_.initialize_mrc));
    reply_ok(c);
    return true;
  }
  if (cmd == "answer") {
    AnswerPlan plan;
    plan.function = static_cast<int32_t>(cmd_int(c, "function", -1));
    // Functions of interface 4 are stored as negative numbers below -99: 0 becomes -100 and 3
    // becomes -103. They share the field with the other interfaces' functions without clashing
    // with them or with -1, which stands for any function.
    if (cmd_int(c, "interface", 0) == 4 && plan.function >= 0) plan.function = -100 - plan.function;
    plan.mode = cmd_text(c, "mode", plan.mode);
    plan.ack_delay_ms = static_cast<int>(std::clamp<int64_t>(cmd_int(c, "ack_delay_ms", 0), 0, 600000));
    plan.reply_delay_ms = static_cast<int>(std::clamp<int64_t>(cmd_int(c, "reply_delay_ms", 0), 0, 600000));
    plan.wrong = cmd_text(c, "wrong");
    plan.wrong_ack = cmd_text(c, "wrong_ack");
    plan.names = cmd_text(c, "names");
    // Set only when the key is there, because 0 is itself a status that can be forced.
    if (cmd_has(c, "status")) plan.status = static_cast<int32_t>(cmd_int(c, "status", 0));
    plan.abort_reason = static_cast<int32_t>(cmd_int(c, "abort_reason", 2));
    plan.callback_mrc = static_cast<int32_t>(cmd_int(c, "callback_mrc", 0));
    plan.callback_abort = static_cast<int32_t>(cmd_int(c, "callback_abort", -1));
    plan.during_function = static_cast<int32_t>(cmd_int(c, "during_function", -1));
    plan.during_interface = static_cast<int32_t>(cmd_int(c, "during_interface", 10));
    plan.during_mrc = static_cast<int32_t>(cmd_int(c, "during_mrc", 0));
    // A negative count is raised to 0, which means the plan never runs out.
    plan.count = static_cast<int>(std::clamp<int64_t>(cmd_int(c, "count", 1), 0, 1000000));
    // The texts are checked before anything is stored, so a refused command leaves the plans as
    // they were.
    if (!one_of(plan.mode, kModes)) {
      reply_error(c, "unknown mode " + plan.mode);
      return true;
    }
    if (!one_of(plan.names, kNames)) {
      reply_error(c, "unknown names " + plan.names);
      return true;
    }
    if (!one_of(plan.wrong, kWrongs) || !one_of(plan.wrong_ack, kWrongs)) {
      reply_error(c, "unknown wrong field " + plan.wrong);
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A default plan replaces the previous one and takes no place in the queue, so it is accepted
    // even when 256 plans are waiting.
    if (cmd_bool(c, "default", false)) {
      default_plan_ = plan;
    } else if (plans_.size() < 256) {
      plans_.push_back(plan);
    } else {
      reply_error(c, "too many plans");
      return true;
    }
    reply_ok(c);
    return true;
  }
  if (cmd == "clear_plans") {
    // The queues and both defaults are reset under one lock, so code holding the lock never sees
    // them half cleared.
    std::lock_guard<std::mutex> lock(mutex_);
    plans_.clear();
    default_plan_ = AnswerPlan{};
    request_plans_.clear();
    default_request_ = RequestPlan{};
    reply_ok(c);
    return true;
  }
  if (cmd == "on_request") {
    RequestPlan plan;
    plan.action = cmd_text(c, "action", "accept");
    plan.reason = static_cast<int32_t>(cmd_int(c, "reason", -1));
    plan.count = static_cast<int>(std::clamp<int64_t>(cmd_int(c, "count", 1), 0, 1000000));
    if (!one_of(plan.action, kActions)) {
      reply_error(c, "unknown action " + plan.action);
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (cmd_bool(c, "default", false)) {
      default_request_ = plan;
    } else if (request_plans_.size() < 256) {
      request_plans_.push_back(plan);
    }
    reply_ok(c);
    return true;
  }
  if (cmd == "current") {
    if (models_.set_current(from_utf8(cmd_text(c, "name")))) reply_ok(c);
    else reply_error(c, "no such model");
    return true;
  }
  if (cmd == "param") {
    SimParameter p;
    p.name = from_utf8(cmd_text(c, "name"));
    p.value.kind = static_cast<paramvalue_type>(cmd_int(c, "kind", TK_PARAMVALUE_DOUBLE));
    // The kind decides which member of the value is filled and whether "value" is read as number,
    // text or flag. Other kinds are passed on with no value read from the command.
    switch (p.value.kind) {
      case TK_PARAMVALUE_DOUBLE: p.value.value.d_val = cmd_double(c, "value", 0); break;
      case TK_PARAMVALUE_STRING: put_wide(p.value.value.line, kParamLineUnits, from_utf8(cmd_text(c, "value"))); break;
      case TK_PARAMVALUE_INTEGER:
      case TK_PARAMVALUE_NOTE_ID: p.value.value.i_val = static_cast<int32_t>(cmd_int(c, "value", 0)); break;
      case TK_PARAMVALUE_BOOLEAN: p.value.value.l_val = cmd_bool(c, "value", false) ? 1 : 0; break;
      default: break;
    }
    // The name is checked first, so a bad one never reaches the model set. The longest name taken
    // is one unit shorter than kWideNameUnits.
    if (p.name.empty() || p.name.size() >= kWideNameUnits || !models_.set_parameter(from_utf8(cmd_text(c, "model")), p))
      reply_error(c, "no such model, bad name or model full");
    else reply_ok(c);
    return true;
  }
  if (cmd == "clear_params") {
    if (models_.remove_parameters(from_utf8(cmd_text(c, "model")))) reply_ok(c);
    else reply_error(c, "no such model");
    return true;
  }
  if (cmd == "reset_models") {
    models_.reset();
    reply_ok(c);
    return true;
  }
  if (cmd == "call" || cmd == "request_session") {
    // The job may run after this method has returned, so it owns copies of the command and its
    // name instead of references.
    Command copy = c;
    bool started = run_job([this, copy, cmd] {
      if (cmd == "call") {
        command_call(copy);
      } else {
        // The id is not needed here; the event from host_request_session tells the controller.
        simwire::SessionId sid;
        host_request_session(copy, &sid);
      }
    });
    if (started) reply_ok(c);
    else reply_error(c, "too many jobs");
    return true;
  }
  if (cmd == "send_message") {
    static const std::map<std::string, int32_t> types = {{"request", simwire::kMsgRequest},
                                                         {"accept", simwire::kMsgAccept},
                                                         {"reject", simwire::kMsgReject},
                                                         {"cancel", simwire::kMsgCancel},
                                                         {"abort", simwire::kMsgAbort}};
    auto type = types.find(cmd_text(c, "type"));
    std::optional<simwire::ChannelAddress> to;
    simwire::SessionId sid;
    int32_t request_id = 0;
    const std::string session = cmd_text(c, "sid", "last");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      to = worker_mm_;
      if (session == "request") {
        // The worker's last session request (one the host ignored, to answer it late).
        sid = last_request_session_;
        request_id = last_request_id_;
      } else if (last_session_) {
        sid = *last_session_;
      }
    }
    // Only a sid other than the two keywords is parsed, and parsing overwrites the id picked
    // above.
    if (type == types.end() || !to ||
        (session != "last" && session != "request" && !parse_sid(session, &sid))) {
      reply_error(c, "unknown type, bad sid, or the worker's message module is not known yet");
      return true;
    }
    // A request_id in the command wins; otherwise it is the one of the worker's last request for
    // "request", and 0 for the other choices.
    request_id = static_cast<int32_t>(cmd_int(c, "request_id", request_id));
    const int32_t msg_type = type->second;
    // Done before the message is sent, since the worker may use the session as soon as it reads
    // the accept.
    if (msg_type == simwire::kMsgAccept) remember_session(sid);
    const int32_t reason = static_cast<int32_t>(cmd_int(c, "reason", 0));
    // "mm":"gone": the message names a module address where no module listens.
    const bool gone = cmd_text(c, "mm") == "gone";
    run_job([this, msg_type, to, sid, request_id, reason, gone] {
      simwire::SessionMessage m = make_message(msg_type, sid, request_id, reason);
      // The message still goes to the worker's real module; only the address it names inside is
      // changed.
      if (gone) m.mm_address.rpcnum = kGoneModuleProgram;
      send_session_message(*to, m, "command");
    });
    reply_ok(c);
    return true;
  }
  if (cmd == "publish" || cmd == "withdraw") {
    // The name server's port: the command's, else OSTNMSPORT, else 1239.
    int64_t port = 1239;
    if (const char* env = std::getenv("OSTNMSPORT")) {
      // Text that is no number gives 0 and, like a value out of range, leaves 1239 in place.
      const long value = std::strtol(env, nullptr, 10);
      if (value > 0 && value < 65536) port = value;
    }
    port = cmd_int(c, "port", port);
    // Checked before the cast to 16 bits below, which would turn 65537 into 1.
    if (port <= 0 || port > 65535) {
      reply_error(c, "bad port");
      return true;
    }
    NameRecord record;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A withdrawal reuses the record that was published, so it matches even if settings changed
      // since. With nothing published, the record is built from the command as for publish.
      if (cmd == "withdraw" && published_) {
        record = *published_;
      } else {
        record = host_name_record(mm_address_, connection_id_, cmd_text(c, "version", settings_.version_text),
                                  cmd_text(c, "datecode", settings_.build_text), cmd_text(c, "display"),
                                  cmd_text(c, "user"));
      }
    }
    // "keys": {"K": "value"} replaces or adds keys; {"K": null} leaves a key out.
    for (const auto& [key, value] : c) {
      // Nested objects arrive flattened, so {"keys": {"K": "v"}} is the single key "keys.K". The
      // prefix is five characters long; a key of just that length has no name and is skipped.
      if (key.rfind("keys.", 0) != 0 || key.size() == 5) continue;
      if (value.kind == JsonValue::kNull) record.erase(key.substr(5));
      else if (value.kind == JsonValue::kString) record[key.substr(5)] = value.text;
      else if (value.kind == JsonValue::kNumber) record[key.substr(5)] = std::to_string(cmd_int(c, key, 0));
    }
    const bool publish = cmd == "publish";
    // Called without the lock, on a private copy of the record, so the host's other threads are
    // not held up by the name server.
    const int status = name_server_request(static_cast<uint16_t>(port), publish, static_cast<int32_t>(::getpid()), record);
    if (status != 0) {
      reply_error(c, "name server answered " + std::to_string(status));
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The stored record changes only after the server answered 0. A failed withdrawal thus keeps
      // it, and the command can be repeated.
      if (publish) {
        published_ = record;
        published_port_ = static_cast<uint16_t>(port);
      } else {
        published_.reset();
      }
    }
    reply_ok(c);
    return true;
  }
  if (cmd == "mm") {
    const std::string setting = cmd_text(c, "switch");
    if (module_ && module_->set_switch(setting)) {
      // A new incarnation also goes into the host's own messages from now on.
      if (setting.rfind("incarnation=", 0) == 0) {
        // The module has taken the switch by now. The number starts after the 12 characters of
        // "incarnation=", so "incarnation=7" stores 7.
        std::lock_guard<std::mutex> lock(mutex_);
        incarnation_ = static_cast<int32_t>(std::strtol(setting.c_str() + 12, nullptr, 10));
      }
      reply_ok(c);
    } else {
      reply_error(c, "unknown switch " + setting);
    }
    return true;
  }
  if (cmd == "mm_kill") {
    // Stops the message module alone; the host goes on taking commands.
    if (module_) module_->stop();
    reply_ok(c);
    return true;
  }
  if (cmd == "state") {
    Event e("state");
    {
      // These figures are read under one lock and fit together; the job count and model summary
      // are read after it and may be slightly newer. The state event is itself the answer, with no
      // ok after it.
      std::lock_guard<std::mutex> lock(mutex_);
      e.add("sessions", static_cast<int64_t>(sessions_.size()))
          .add("last_sid", last_session_ ? simwire::session_id_text(*last_session_) : std::string())
          .add("worker_known", worker_callback_.has_value())
          .add("plans", static_cast<int64_t>(plans_.size()))
          .add("pending_calls", static_cast<int64_t>(pending_.size()));
    }
    e.add("jobs", static_cast<int64_t>(jobs_.load())).add("models", models_.summary()).emit();
    return true;
  }
  reply_error(c, "unknown command " + cmd);
  return true;
}

}  // namespace simhost
