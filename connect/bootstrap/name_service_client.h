// The INameService interface and its client: a service proxy to Ostrane Agent whose one
// operation, GetNMSPort, asks the agent for the name server's port (request 4736, answer
// 4744) and keeps a positive answer for the client's life. The class is registered with
// the interface registry through the name-service class record; its factory is a
// process-wide singleton. Statuses are platform statuses.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "connect/bootstrap/agent_service_proxy.h"
#include "connect/bootstrap/framework/interface_registry.h"

// {6EC36769-92E3-4F1F-9A82-1C47D046986F}
extern const interface_id kINameServiceId;
// Category of the name-service class.
constexpr const char* kNameServiceCategory = "/Core/NameService";

class INameService : public framework_interface {
 public:
  // 0 with the port (which may be -1 after a failed answer, or 0 when none came in time),
  // or the failure status of the send; E_INTERRUPTED when the process's end began before
  // the request went out or while its answer was awaited (the port is then the cached
  // one).
  virtual platform_status GetNMSPort(int32_t& port) = 0;
};

class NameServiceClient : public INameService {
 public:
  NameServiceClient() = default;
  framework_interface* query_interface(const interface_id& id) override;
  // Connects the proxy to the agent service.
  platform_status on_created(framework_deadline deadline) override;
  platform_status GetNMSPort(int32_t& port) override;

  // Latest time GetNMSPort waits for the answer (and its send). Until set: the connect's
  // deadline.
  void set_reply_deadline(framework_deadline deadline);
  int32_t cached_port() const;

 private:
  ~NameServiceClient() override = default;

  agent_service_proxy proxy_;
  mutable std::shared_mutex lock_;
  int32_t cached_port_ = -1;
  framework_deadline reply_deadline_{};
};

class NameServiceClntFactory : public interface_factory {
 public:
  // The singleton with a reference taken (made on first use).
  static interface_factory* get();
  // A NameServiceClient for the INameService id; nullptr for any other id.
  framework_interface* create(const interface_id& id, size_t extra_space) override;
  // Whether the singleton exists (tests).
  static bool exists();

 protected:
  void on_last_release() override;
};

// The name-service class record: the INameService id, the factory getter and the category
// (empty until the application writes it when it registers the class).
interface_class_record& name_service_class_record();
