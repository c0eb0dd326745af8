/*
 * Obtains a port through a proxied request and remembers it once it is positive. The class record
 * leads to a shared factory, the factory makes clients, on_created connects a client's proxy, and
 * GetNMSPort then sends the request and blocks on a waiter that the request fills. One lock per
 * client guards the cached port and the deadline, and a separate global lock guards the factory
 * pointer.
 */
#include "connect/bootstrap/name_service_client.h"

#include <new>

#include "connect/bootstrap/agent_locator.h"
#include "connect/bootstrap/name_service_request.h"
#include "platform/end_signals.h"

const interface_id kINameServiceId = {0x6E, 0xC3, 0x67, 0x69, 0x92, 0xE3, 0x4F, 0x1F,
                                      0x9A, 0x82, 0x1C, 0x47, 0xD0, 0x46, 0x98, 0x6F};

namespace {

std::mutex g_factory_lock;
// This pointer holds no reference of its own; the factory lives as long as its callers' references
// and clears the pointer when the last one goes.
NameServiceClntFactory* g_factory = nullptr;

interface_factory* name_service_factory_getter() { return NameServiceClntFactory::get(); }

}  // namespace

framework_interface* NameServiceClient::query_interface(const interface_id& id) {
  if (id != kINameServiceId) return nullptr;
  add_ref();
  return this;
}

platform_status NameServiceClient::on_created(framework_deadline deadline) {
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // A default-valued deadline means none was set, so one chosen before the connect is kept.
    if (reply_deadline_ == framework_deadline{}) reply_deadline_ = deadline;
  }
  return proxy_.connect(kAgentServiceId, deadline);
}

void NameServiceClient::set_reply_deadline(framework_deadline deadline) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  reply_deadline_ = deadline;
}

int32_t NameServiceClient::cached_port() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return cached_port_;
}

// Success alone does not prove a usable port: a failed answer gives E_OK with -1 and a timeout
// gives E_OK with 0, so callers must check that the port is positive.
platform_status NameServiceClient::GetNMSPort(int32_t& port) {
  // The lock is held through the send and the wait. Concurrent callers queue here and then find
  // the cached port, and cached_port and set_reply_deadline block meanwhile too.
  std::unique_lock<std::shared_mutex> guard(lock_);
  // Both -1 and 0 count as no port, so the next call asks again; after an answer of 5000, later
  // calls return it without a request.
  if (cached_port_ > 0) {
    port = cached_port_;
    return E_OK;
  }
  // No request goes out once the process is ending.
  if (end_reached(end_level::begun)) {
    port = cached_port_;
    return E_INTERRUPTED;
  }
  std::shared_ptr<nms_port_waiter> waiter;
  std::shared_ptr<GetNMSPortRequest> request;
  try {
    waiter = std::make_shared<nms_port_waiter>();
  } catch (const std::bad_alloc&) {
    waiter.reset();
  }
  if (!waiter || !waiter->usable()) {
    port = cached_port_;
    return E_OK;
  }
  try {
    // The request shares ownership of the waiter, so a late post still finds a live object after
    // this call has returned.
    request = std::make_shared<GetNMSPortRequest>(waiter);
  } catch (const std::bad_alloc&) {
    port = cached_port_;
    return E_NO_MEMORY;
  }
  uint64_t envelope_id = 0;
  platform_status status = proxy_.send_request(kMsgGetNMSPortRequest, request, &envelope_id, reply_deadline_);
  if (status == E_OK) {
    int32_t kind = 0;
    int64_t value = 0;
    // The deadline is a fixed point in time, not a span per call: once it has passed, this no
    // longer blocks until set_reply_deadline moves it on.
    if (waiter->wait_until(reply_deadline_, kind, value)) {
      cached_port_ = static_cast<int32_t>(value);
      // The request failed because the end closed the channel: no answer of the agent's.
      if (kind == kWaitEventFailure && end_reached(end_level::begun)) status = E_INTERRUPTED;
    } else {
      // Nothing came in time, or the end cut the wait: the request no longer waits.
      proxy_.cancel(envelope_id);
      // An ending process leaves the cached value as it was; only a real timeout records 0.
      if (end_reached(end_level::begun)) {
        status = E_INTERRUPTED;
      } else {
        cached_port_ = 0;
      }
    }
  }
  port = cached_port_;
  return status;
}

// Each non-null result carries a reference that the caller must release; null means memory ran
// out.
interface_factory* NameServiceClntFactory::get() {
  std::lock_guard<std::mutex> guard(g_factory_lock);
  if (g_factory == nullptr) {
    g_factory = new (std::nothrow) NameServiceClntFactory();
    return g_factory;  // the new factory's one reference goes to the caller
  }
  g_factory->add_ref();
  return g_factory;
}

bool NameServiceClntFactory::exists() {
  std::lock_guard<std::mutex> guard(g_factory_lock);
  return g_factory != nullptr;
}

void NameServiceClntFactory::on_last_release() {
  {
    std::lock_guard<std::mutex> guard(g_factory_lock);
    // Once the pointer is cleared, the next get builds a new factory.
    if (g_factory == this) g_factory = nullptr;
  }
  delete this;
}

// Null means either an unknown id or no memory. The new client is not connected until on_created
// runs.
framework_interface* NameServiceClntFactory::create(const interface_id& id, size_t) {
  if (id != kINameServiceId) return nullptr;
  NameServiceClient* client = new (std::nothrow) NameServiceClient();
  if (client == nullptr) return nullptr;
  client->set_origin(this);
  return client;
}

interface_class_record& name_service_class_record() {
  // The record stores the getter rather than a factory, so no factory is made until someone calls
  // it.
  static interface_class_record record{kINameServiceId, name_service_factory_getter, std::string()};
  return record;
}
