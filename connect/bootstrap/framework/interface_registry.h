// The application framework's interface registry: classes registered by interface id,
// each with the getter of its factory and a category text; obtaining an interface makes a
// new object through the factory and lets it set itself up (a service proxy connects its
// service) before the caller gets it. Objects and factories are reference counted.
// Statuses are platform statuses.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connect/bootstrap/platform_status.h"

using interface_id = std::array<uint8_t, 16>;
using framework_deadline = std::chrono::steady_clock::time_point;

class interface_factory;

// Base of every object the registry hands out. The last release deletes it.
class framework_interface {
 public:
  // Drops the reference on the origin factory.
  virtual ~framework_interface();
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The object as the interface id, with a reference taken; nullptr when it is not one.
  virtual framework_interface* query_interface(const interface_id& id) = 0;
  // Runs once after the factory made the object, before the registry hands it out; a
  // failure makes the registry drop it. Must return by the deadline.
  virtual platform_status on_created(framework_deadline deadline) { return E_OK; }
  // The factory that made the object (a reference is held while the object lives).
  void set_origin(interface_factory* factory);
  interface_factory* origin() const { return origin_; }

 protected:
  framework_interface() = default;

 private:
  std::atomic<int> refs_{1};
  interface_factory* origin_ = nullptr;
};

// A factory of one class. create answers a new object with one reference, or nullptr.
class interface_factory {
 public:
  virtual ~interface_factory() = default;
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last release runs on_last_release (by default: delete).
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) on_last_release();
  }
  virtual framework_interface* create(const interface_id& id, size_t extra_space) = 0;

 protected:
  virtual void on_last_release() { delete this; }

 private:
  std::atomic<int> refs_{1};
};

// A class registration: the interface id, the getter of its factory (answers the factory
// with a reference taken) and the category.
struct interface_class_record {
  interface_id id{};
  interface_factory* (*factory_getter)() = nullptr;
  std::string category;
};

// Registers the class: E_OK; E_ALREADY_EXISTS when the id is registered; E_INVALID_ARG
// without a factory getter.
platform_status register_interface_class(const interface_class_record& record, uint32_t flags);
// The ids registered under the category, in registration order.
std::vector<interface_id> list_interfaces_in_category(const std::string& category);

// Wait flag of get_interface_by_id: block until the object is ready or has failed. The
// registry always sets objects up on the caller's thread, bounded by the deadline.
constexpr uint32_t kInterfaceWait = 0x10;

// Makes a new object of the registered class: E_OK with *out holding a reference;
// E_INVALID_ARG without out; E_NOT_FOUND when no class has the id; E_INIT_FAILED when the
// factory makes nothing or the object's set-up fails (it is dropped then).
platform_status get_interface_by_id(const interface_id& id, uint32_t flags, framework_interface** out,
                                    framework_deadline deadline);

// Forgets every registration (tests).
void reset_interface_registry();
