#include "sim/host/host.h"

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

namespace {

constexpr int kMaxJobs = 32;
constexpr size_t kMaxSessions = 64;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kConnectTextMax = 260;

// The record coders look their per-procedure routines up through the RPC table binding;
// the host answers type index 0 and sends reversed calls of type index 0 (interface 10).
const xdr_type_binding* host_binding(int32_t type_index) {
  static const xdr_type_binding binding{
      xdr_call_args,
      xdr_call_result,
      xdr_revcall_args,
      xdr_revcall_result,
      static_cast<uint32_t>(std::max<size_t>(proc_xdr_largest_record(kProcArgsTable), kLargestCallArgsBytes)),
      static_cast<uint32_t>(std::max<size_t>(proc_xdr_largest_record(kProcResultTable), kLargestCallResultBytes)),
      kRevcallArgsRecordSize,
      kRevcallResultRecordSize};
  return type_index == 0 || type_index == 10 ? &binding : nullptr;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string hex_of(const uint8_t* bytes, int n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string address_json(const simwire::ChannelAddress& a) {
  int n = std::clamp(a.netaddr_length, 0, simwire::kNetAddrBytes);
  return "{\"program\":" + std::to_string(static_cast<uint32_t>(a.rpcnum)) +
         ",\"version\":" + std::to_string(a.rpcversion) + ",\"address_type\":" + std::to_string(a.address_type) +
         ",\"netaddr\":" + json_quote(hex_of(a.netaddr, n)) + "}";
}

int32_t procedure_of(const rpc_call_record* record) {
  if (record == nullptr) return -1;
  return static_cast<int32_t>(record->procedure & kProcedureNumberMask);
}

// ---- payloads ------------------------------------------------------------------------

// What a received packet carries behind its header.
struct Incoming {
  rpc_call_record* call = nullptr;    // QUESTION of interface 0
  rpc_reply_record* reply = nullptr;  // REPLY_TRANSFER / ACK_WITH_REPLY of interface 10
  int32_t connect_mode = 0;           // QUESTION of interface 4, function 3
  char* connect_text = nullptr;
};

bool_t incoming_payload(XDR* xdrs, void* context, const PacketHeader& h) {
  auto* in = static_cast<Incoming*>(context);
  if (h.interface_version != 0) return FALSE;
  if (h.data_kind == kQuestion) {
    if (h.interface_number == 0) return xdr_server_to_client_in16(xdrs, &in->call);
    if (h.interface_number == 4) {
      if (h.function == 4) return TRUE;
      if (h.function != 3) return FALSE;
      if (!xdr_int(xdrs, &in->connect_mode)) return FALSE;
      if (in->connect_mode == -2 || in->connect_mode == -3)
        return xdr_bounded_string(xdrs, &in->connect_text, kConnectTextMax);
      return TRUE;
    }
    return FALSE;
  }
  if ((h.data_kind == kReplyTransfer || h.data_kind == kAckWithReply) && h.interface_number == 10)
    return xdr_client_to_server_out16(xdrs, &in->reply);
  return FALSE;
}

void release_incoming(Incoming* in) {
  XDR release{};
  release.x_op = XDR_FREE;
  if (in->call != nullptr) xdr_server_to_client_in16(&release, &in->call);
  if (in->reply != nullptr) xdr_client_to_server_out16(&release, &in->reply);
  if (in->connect_text != nullptr) xdr_bounded_string(&release, &in->connect_text, kConnectTextMax);
  in->call = nullptr;
  in->reply = nullptr;
  in->connect_text = nullptr;
}

// What the host puts behind a header it sends.
struct Outgoing {
  enum Kind { kNothing, kReply, kCall, kRequest, kConnect, kGarbage } kind = kNothing;
  rpc_reply_record* reply = nullptr;
  rpc_call_record* call = nullptr;
  int32_t connect_mode = -1;
  std::string garbage;
};

bool_t outgoing_payload(XDR* xdrs, void* context, const PacketHeader&) {
  auto* out = static_cast<Outgoing*>(context);
  switch (out->kind) {
    case Outgoing::kNothing:
      return TRUE;
    case Outgoing::kReply:
      return xdr_server_to_client_out16(xdrs, &out->reply);
    case Outgoing::kCall:
      return xdr_client_to_server_in16(xdrs, &out->call);
    case Outgoing::kRequest:
      return xdr_server_to_client_in16(xdrs, &out->call);
    case Outgoing::kConnect:
      return xdr_int(xdrs, &out->connect_mode);
    case Outgoing::kGarbage:
      return xdr_opaque(xdrs, out->garbage.data(), static_cast<u_int>(out->garbage.size()));
  }
  return FALSE;
}

std::string garbage_bytes(size_t n) {
  std::string out;
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x & 0xFF));
  }
  return out;
}

// The bytes a packet goes out as (empty when it cannot be coded).
std::string encoded_bytes(PacketIo* io) {
  std::vector<char> buffer(1u << 16);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool ok = xdr_host_packet(&xdrs, io) != 0;
  const size_t length = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  return ok ? std::string(buffer.data(), length) : std::string();
}

// A packet cut short: the first `keep` bytes of its coding, rounded down to whole units.
std::string cut_bytes(const std::string& bytes, size_t keep) {
  keep = std::min(keep, bytes.size()) / 4 * 4;
  return bytes.substr(0, keep);
}

rpc_reply_record* new_reply(uint32_t procedure_word) {
  auto* reply = static_cast<rpc_reply_record*>(getmem(sizeof(rpc_reply_record)));
  if (reply == nullptr) return nullptr;
  reply->procedure = procedure_word;
  reply->result = getmem(host_binding(0)->result_size);
  if (reply->result == nullptr) {
    getmem_free(reply);
    return nullptr;
  }
  return reply;
}

void free_reply(rpc_reply_record* reply) {
  if (reply == nullptr) return;
  XDR release{};
  release.x_op = XDR_FREE;
  xdr_server_to_client_out16(&release, &reply);
}

// The order of two session ids that decides which of two crossing session requests goes
// first: 1 when a outranks b, -1 when b outranks a, 0 for the same id.
int compare_session_ids(const simwire::SessionId& a, const simwire::SessionId& b) {
  if (simwire::session_id_equal(a, b)) return 0;
  if (a.serial == -1) return 1;
  if (b.serial == -1) return -1;
  const bool a_odd = (a.serial % 2) != 0;
  const bool b_odd = (b.serial % 2) != 0;
  if (a_odd != b_odd) return a_odd ? 1 : -1;
  auto rank = [](const simwire::SessionId& x) {
    return static_cast<int64_t>(x.serial % 100) + static_cast<int64_t>(x.process_id % 1000) * 100 +
           static_cast<int64_t>(x.host_number % 100) * 100000 +
           static_cast<int64_t>((x.microseconds % 1000000) / 1000 % 100) * 10000000;
  };
  return rank(a) >= rank(b) ? 1 : -1;
}

// The plans whose first answer is a plain acknowledgement (the reply follows as a transfer).
bool acknowledges_first(const AnswerPlan& plan) {
  return plan.mode != "system_error" && plan.mode != "no_answer" && plan.mode != "garbage" &&
         plan.mode != "truncated" && plan.mode != "ack_with_reply";
}

std::string handle_text(model_handle h) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(handle_bits(h)));
  return buf;
}

std::string value_json(const TkParamvalue& v) {
  switch (v.kind) {
    case TK_PARAMVALUE_DOUBLE: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(v.value.d_val) ? v.value.d_val : 0.0);
      return buf;
    }
    case TK_PARAMVALUE_STRING:
      return json_quote(to_utf8(wide_text(v.value.line, kParamLineUnits)));
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_NOTE_ID:
      return std::to_string(v.value.i_val);
    case TK_PARAMVALUE_BOOLEAN:
      return std::to_string(v.value.l_val);
  }
  return "null";
}

// What the worker sent with a toolkit call, for the event: handles as hex, texts as UTF-8.
void add_call_arguments(Event* e, int32_t procedure, const void* args) {
  if (args == nullptr) return;
  switch (procedure) {
    case TKPROC_TkMdlSave:
    case TKPROC_TkMdlTypeGet:
    case TKPROC_TkMdlToModelitem:
    case TKPROC_TkMdlDisplay:
    case TKPROC_TkMdlMdlnameGet:
    case TKPROC_TkMdlDirectoryPathGet:
      e->add("model", handle_text(static_cast<const TkModelHandle_args*>(args)->model));
      break;
    case TKPROC_TkSolidRegenerate: {
      auto* a = static_cast<const TkSolidRegenerate_args*>(args);
      e->add("model", handle_text(a->model)).add("flags", a->flags);
      break;
    }
    case TKPROC_TkSessionMdlList:
      e->add("type", static_cast<const TkSessionMdlList_args*>(args)->type);
      break;
    case TKPROC_TkParameterInit: {
      auto* a = static_cast<const TkParameterInit_args*>(args);
      e->add("param", to_utf8(wide_text(a->name, kWideNameUnits)));
      if (a->owner != nullptr) e->add("model", handle_text(a->owner->owner));
      break;
    }
    case TKPROC_TkParameterVisit: {
      auto* a = static_cast<const TkParameterVisit_args*>(args);
      if (a->owner != nullptr) e->add("model", handle_text(a->owner->owner));
      e->add("filter_slot", static_cast<int64_t>(a->filter_slot & 0xFFFFFFFFu))
          .add("action_slot", static_cast<int64_t>(a->action_slot & 0xFFFFFFFFu));
      break;
    }
    case TKPROC_TkParameterScaledvalueGet:
      e->add("param", to_utf8(wide_text(static_cast<const TkParameterScaledvalueGet_args*>(args)->param.name,
                                        kWideNameUnits)));
      break;
    case TKPROC_TkParameterScaledvalueSet: {
      auto* a = static_cast<const TkParameterScaledvalueSet_args*>(args);
      e->add("param", to_utf8(wide_text(a->param.name, kWideNameUnits)))
          .add("kind", a->value.kind)
          .add_raw("value", value_json(a->value))
          .add("unit", a->unit != nullptr);
      break;
    }
    case TKPROC_TkMdlFiletypeLoad: {
      auto* a = static_cast<const TkMdlFiletypeLoad_args*>(args);
      e->add("path", to_utf8(wide_text(a->path, 4096))).add("type", a->type).add("flag", a->flag);
      break;
    }
    case TKPROC_TkIntf3DFileWriteWithDefaultProfile: {
      auto* a = static_cast<const TkIntf3DFileWriteWithDefaultProfile_args*>(args);
      e->add("model", handle_text(a->model)).add("type", a->type).add("path", to_utf8(wide_text(a->path, 4096)));
      break;
    }
    default:
      break;
  }
}

void packet_event(const char* direction, const PacketHeader& h, int32_t procedure = -1) {
  Event e("packet");
  e.add("dir", direction)
      .add("interface", h.interface_number)
      .add("function", h.function)
      .add("data_kind", h.data_kind)
      .add("kind", data_kind_name(h.data_kind))
      .add("id", h.id)
      .add("sid", simwire::session_id_text(h.session))
      .add("mrc", h.may_return_callback)
      .add("comm_version", h.comm_version);
  if (procedure >= 0) {
    e.add("procedure", procedure);
    const char* name = h.interface_number == 10 ? revcall_name_table_lookup(procedure) : proc_name_table_lookup(procedure);
    if (name != nullptr) e.add("name", name);
  }
  e.emit();
}

}  // namespace

// ---- start and stop ------------------------------------------------------------------------

Host::Host() { xdr_set_binding_provider(host_binding); }

Host::Pending::~Pending() {
  if (reply == nullptr) return;
  XDR release{};
  release.x_op = XDR_FREE;
  xdr_client_to_server_out16(&release, &reply);
}

Settings Host::current_settings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

bool Host::all_jobs_ended() const { return jobs_ == 0; }

Host::~Host() { stop(); }

bool Host::start(std::string* error) {
  ignore_broken_pipe_signal();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // The callback service takes the first transient program number from a seed of the
  // process id that the port map does not refuse; its message module then takes one of its own.
  uint32_t candidate = 0x48000000u + ((pid * 16u) & 0x0FFFFFF0u);
  std::string last_error = "no free program number";
  for (int attempt = 0; attempt < 64 && program_ == 0; ++attempt, candidate += 2) {
    simwire::ChannelAddress probe;
    if (!simwire::local_channel_address(static_cast<int32_t>(candidate), 2, &probe)) {
      *error = "the local host name does not resolve";
      return false;
    }
    std::string server_error;
    server_ = std::make_unique<RpcServer>();
    RpcServer* server = server_.get();
    if (!server->start(candidate, 2, [this](RpcCall& call) { on_call(call); }, &server_error)) {
      *error = server_error;
      return false;
    }
    if (!pmap_set(candidate, 2, IPPROTO_TCP, server->port()) || !pmap_set(candidate, 1, IPPROTO_TCP, server->port())) {
      pmap_unset(candidate, 2);
      pmap_unset(candidate, 1);
      server_.reset();
      last_error = "port map registration failed";
      continue;
    }
    simmm::Config config;
    config.program = 0;  // the module takes a free transient number of its own
    config.version = 2;
    config.parent_pid = 0;
    config.parent_program = static_cast<int32_t>(candidate);
    config.parent_version = 2;
    config.switches.lock = simmm::LockMode::never;
    auto module = std::make_unique<simmm::Module>(config);
    module->set_on_queued([this] {
      {
        std::lock_guard<std::mutex> lock(queued_mutex_);
        queued_ = true;
      }
      queued_cv_.notify_one();
    });
    std::string module_error;
    if (!module->open(&module_error) || !module->start()) {
      pmap_unset(candidate, 2);
      pmap_unset(candidate, 1);
      server_.reset();
      last_error = "message module: " + module_error;
      continue;
    }
    module_ = std::move(module);
    program_ = candidate;
    callback_address_ = probe;
    mm_address_ = module_->address();
  }
  if (program_ != 0) {
    // The module's incarnation goes into the host's own session messages.
    if (CLIENT* client = simwire::client_for_address(mm_address_)) {
      simwire::MmRequest request;
      request.type = simwire::kTypeAreYouAlive;
      simwire::MmReply reply;
      if (simwire::call_module(client, simwire::kProcAreYouAlive, &request, &reply, 10) == RPC_SUCCESS &&
          reply.type == simwire::kTypeAreYouAlive)
        incarnation_ = reply.value;
      clnt_destroy(client);
    }
  }
  if (program_ == 0) {
    *error = last_error;
    return false;
  }
  char name[256] = "localhost";
  gethostname(name, sizeof name - 1);
  for (char* p = name; *p; ++p)
    if (*p == ':') *p = '_';
  const int n = ipv4_mode() ? 8 : mm_address_.netaddr_length;
  connection_id_ = std::string("host:") + name + ":address_version:" + std::to_string(mm_address_.address_version) +
                   ":address_type:" + std::to_string(mm_address_.address_type) +
                   ":rpcnum:" + std::to_string(mm_address_.rpcnum) + ":rpcversion:" + std::to_string(mm_address_.rpcversion) +
                   ":netaddr:" + hex_of(mm_address_.netaddr, n) +
                   ":netaddr_length:" + std::to_string(mm_address_.netaddr_length);
  session_thread_ = std::thread([this] { session_loop(); });
  Event("ready")
      .add("pid", static_cast<int64_t>(pid))
      .add_raw("callback", address_json(callback_address_))
      .add_raw("mm", address_json(mm_address_).insert(1, "\"incarnation\":" + std::to_string(incarnation_) + ","))
      .add("connection_id", connection_id_)
      .emit();
  return true;
}

void Host::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(queued_mutex_);
    queued_cv_.notify_all();
  }
  if (session_thread_.joinable()) session_thread_.join();
  {
    // Wake the host's own calls that still wait for the worker.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, pending] : pending_) {
      std::lock_guard<std::mutex> pending_lock(pending->mutex);
      pending->done = true;
      pending->cv.notify_all();
    }
    host_request_cv_.notify_all();
  }
  if (published_) name_server_request(published_port_, false, static_cast<int32_t>(::getpid()), *published_);
  if (server_) server_->stop();
  // Jobs end with their own time-outs; give them a moment, then go on without them.
  for (int i = 0; i < 300 && jobs_ > 0; ++i) sleep_ms(10);
  end_job_threads();
  peers_.clear();
  if (module_) module_->stop();
  if (program_ != 0) {
    pmap_unset(program_, 2);
    pmap_unset(program_, 1);
  }
}

bool Host::run_job(std::function<void()> job) {
  if (!reserve_job()) return false;
  queue_job(std::move(job));
  return true;
}

void Host::end_job() {
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  --jobs_;
}

bool Host::reserve_job() {
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  if (stopping_ || jobs_closing_ || jobs_ >= kMaxJobs) return false;
  ++jobs_;
  return true;
}

// The job of a reservation: it runs even when the host stops meanwhile (the job threads
// end only once the queue is empty).
void Host::queue_job(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(jobs_mutex_);
  if (jobs_closing_) {
    // The job threads were ended under this reservation: a thread of its own, left to
    // the process's end like the job threads that still ran.
    std::thread([this, job = std::move(job)] {
      job();
      std::lock_guard<std::mutex> lock(jobs_mutex_);
      --jobs_;
    }).detach();
    return;
  }
  job_queue_.push_back(std::move(job));
  // A waiting thread takes the job; a new thread only when every one is busy. Since
  // jobs_ counts this job too, a busy thread ends its job before the last one is taken.
  if (jobs_waiting_ >= static_cast<int>(job_queue_.size()) || job_threads_.size() >= static_cast<size_t>(kMaxJobs)) {
    lock.unlock();
    jobs_cv_.notify_one();
  } else {
    job_threads_.emplace_back([this] { job_thread(); });
  }
}

void Host::job_thread() {
  std::unique_lock<std::mutex> lock(jobs_mutex_);
  for (;;) {
    while (!job_queue_.empty()) {
      std::function<void()> job = std::move(job_queue_.front());
      job_queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --jobs_;
    }
    if (jobs_closing_) return;
    ++jobs_waiting_;
    jobs_cv_.wait(lock, [this] { return !job_queue_.empty() || jobs_closing_; });
    --jobs_waiting_;
  }
}

// Ends the waiting job threads. When every job ended the threads are joined; otherwise
// they are left to the process's end (a job still waits on the worker).
void Host::end_job_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    jobs_closing_ = true;
    threads.swap(job_threads_);
  }
  jobs_cv_.notify_all();
  const bool all_ended = jobs_ == 0;
  for (auto& t : threads) {
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  }
}

// ---- sessions ------------------------------------------------------------------------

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

// ---- the worker's calls ------------------------------------------------------------------------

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

void Host::apply_wrong(const std::string& wrong, PacketHeader* h) {
  if (wrong.empty()) return;
  if (wrong == "sid") h->session.serial += 2;
  else if (wrong == "id") h->id += 7;
  else if (wrong == "function") h->function += 1;
  else if (wrong == "data_kind") h->data_kind = h->data_kind == kAck ? kReplyTransfer : kAck;
  else if (wrong == "comm_version") h->comm_version = 1;
  else if (wrong == "interface") h->interface_number = 7;
}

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
    if (!session_known(h.session)) {
      Event("skip").add("reason", "unknown session").add("sid", simwire::session_id_text(h.session)).emit();
      release_incoming(&in);
      call.reply_system_error();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      worker_callback_ = h.request_address;
      if (h.mm_address.address_type != 0) worker_mm_ = h.mm_address;
      last_session_ = h.session;
    }
    rpc_call_record* record = in.call;
    const int32_t mode = in.connect_mode;
    if (in.connect_text != nullptr) {
      Event("connect_request").add("mode", mode).add("text", in.connect_text).emit();
      XDR release{};
      release.x_op = XDR_FREE;
      xdr_bounded_string(&release, &in.connect_text, kConnectTextMax);
    }
    PacketHeader header = h;
    if (!reserve_job()) {
      Event("busy").add("function", h.function).emit();
      Incoming drop;
      drop.call = record;
      release_incoming(&drop);
      call.reply_system_error();
      return;
    }
    const int32_t procedure = header.interface_number == 0 ? procedure_of(record) : header.function;
    AnswerPlan plan = take_plan(header.interface_number == 0 ? procedure : -100 - header.function);
    // A plain acknowledgement goes out at once. The call is then served on this thread
    // (its answers leave without a thread switch) while another one reads the
    // connection's next calls.
    AckState ack_state = AckState::pending;
    if (acknowledges_first(plan) && plan.ack_delay_ms <= 0)
      ack_state = send_ack(call, header, plan) ? AckState::sent : AckState::failed;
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
  std::lock_guard<std::mutex> lock(pending->mutex);
  if (!pending->done) {
    pending->reply = in.reply;
    in.reply = nullptr;
    pending->done = true;
    pending->cv.notify_all();
  }
  release_incoming(&in);
}

rpc_reply_record* Host::run_toolkit_call(const PacketHeader& header, rpc_call_record* record, const AnswerPlan& plan,
                                         int32_t* status_out, bool* aborted) {
  const int32_t procedure = procedure_of(record);
  rpc_reply_record* reply = new_reply(record->procedure);
  if (reply == nullptr) return nullptr;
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
      if (first) hc.abort_after_ack = plan.callback_abort;
      first = false;
      HostCallResult r = call_worker(hc);
      if (r.outcome == "aborted" || r.outcome == "aborted by the worker") *aborted = true;
      if (!r.answered) return TK_COMM_ERROR;
      if (r.status != TK_NO_ERROR) continue;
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

bool Host::send_reply_transfer(const PacketHeader& question, rpc_reply_record* reply, const AnswerPlan& plan,
                               std::string* outcome) {
  PacketIo out;
  Outgoing payload;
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
    const size_t head = encoded_bytes(&head_only).size();
    const std::string whole = encoded_bytes(&out);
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
  clnt_stat status = peers_.call(question.request_address, static_cast<uint32_t>(out.header.function),
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &out,
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &answer, timeout, &no_client);
  if (no_client) {
    *outcome = std::string("no_client: ") + clnt_spcreateerror("");
    return false;
  }
  if (status != RPC_SUCCESS) {
    *outcome = std::string("rpc_error: ") + clnt_sperrno(status);
    return false;
  }
  packet_event("answer", answer.header);
  *outcome = "delivered";
  return true;
}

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
  packet_event("out", ack.header);
  return call.reply(reinterpret_cast<xdrproc_t>(xdr_host_packet), &ack);
}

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
    free_reply(reply);
    finish(sent ? "ack_with_reply" : "ack_with_reply not sent", status);
    return;
  }
  // ACK now (unless it went out as the call arrived), the reply later as a transfer of its own.
  if (ack_state == AckState::pending) {
    sleep_ms(plan.ack_delay_ms);
    ack_state = send_ack(call, header, plan) ? AckState::sent : AckState::failed;
  }
  if (ack_state == AckState::failed) {
    finish("ack not sent", 0);
    return;
  }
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
      status = r.status;
      if (r.outcome == "aborted by the worker") {
        // The worker gave the session up while serving the call-back: no reply goes back.
        finish("aborted during user_initialize", status);
        return;
      }
    }
  }
  sleep_ms(plan.reply_delay_ms);
  std::string outcome;
  send_reply_transfer(header, reply, plan, &outcome);
  free_reply(reply);
  finish(outcome, status);
}

// ---- the host's own calls ------------------------------------------------------------------------

HostCallResult Host::call_worker(const HostCall& order) {
  HostCallResult result;
  auto pending = std::make_shared<Pending>();
  pending->function = order.function;
  pending->session = order.session;
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_call_id_++;
    pending_[id] = pending;
  }
  // The reversed call record: empty host text, zero header words, the procedure word,
  // the callback slot and the arguments of the procedure.
  char empty_host[1] = "";
  call_TkParameterAction_func_args action_args{};
  int32_t int_arg = order.status_arg;
  rpc_call_record record{};
  record.host = empty_host;
  record.procedure = static_cast<uint32_t>(order.function);
  record.callback_slot = order.slot;
  if (order.function == TKREV_call_TkParameterFilter_func || order.function == TKREV_call_TkParameterAction_func) {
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
  std::string build_text = order.build_text.substr(0, kHostVersionTextMax);
  user_initialize_args initialize_args{};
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
  const int seconds = order.mrc == 3 ? std::min(settings.call_timeout_s, 5) : settings.call_timeout_s;
  bool no_client = false;
  clnt_stat status = peers_.call(order.target, static_cast<uint32_t>(out.header.function),
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &out,
                                 reinterpret_cast<xdrproc_t>(xdr_host_packet), &answer, timeval{seconds, 0}, &no_client);
  if (no_client) {
    result.outcome = std::string("no_client:") + clnt_spcreateerror("");
  } else if (status != RPC_SUCCESS) {
    result.outcome = std::string("rpc_error: ") + clnt_sperrno(status);
  }
  if (status == RPC_SUCCESS) {
    packet_event("answer", answer.header);
    if (answer.header.data_kind == kAckWithReply && answer_payload.reply != nullptr) {
      result.answered = true;
      result.status = *static_cast<int32_t*>(answer_payload.reply->result);
      result.outcome = "ack_with_reply";
    } else if (answer.header.data_kind == kAck && order.mrc == 0) {
      if (order.abort_after_ack >= 0) {
        // The host gives its own call up while the worker serves it: the worker sends no
        // reply to an aborted call, so there is nothing to wait for.
        std::optional<simwire::ChannelAddress> to;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          to = worker_mm_;
        }
        if (to) send_session_message(*to, make_message(simwire::kMsgAbort, order.session, 0, order.abort_after_ack), "abort");
        result.outcome = "aborted";
      }
      if (result.outcome != "aborted") {
        const int wait_s = current_settings().callback_wait_s;
        std::unique_lock<std::mutex> lock(pending->mutex);
        pending->cv.wait_for(lock, std::chrono::seconds(wait_s), [&] { return pending->done; });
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
  release_incoming(&answer_payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
