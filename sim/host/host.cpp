// The simulated host's start and stop: its services and threads, and the jobs that run
// the calls it serves.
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

Host::Host() { xdr_set_bindings(&host_bindings()); }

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

}  // namespace simhost
