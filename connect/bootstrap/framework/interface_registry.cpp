/*
 * Maps interface ids to factory getters and turns an id into a ready object. A request looks up
 * the getter, asks its factory for an object, lets the object set itself up by the deadline, and
 * then passes its one reference to the caller. Registration keeps ids unique, so a lookup has at
 * most one match.
 */
#include "connect/bootstrap/framework/interface_registry.h"

#include <mutex>

namespace {

// Registered classes, in registration order.
struct interface_registry {
  std::mutex lock;
  std::vector<interface_class_record> classes;
};

interface_registry& registry() {
  static interface_registry instance;
  return instance;
}

}  // namespace

void framework_interface::set_origin(interface_factory* factory) {
  // The new factory is referenced before the old one is released, so setting the same factory
  // again cannot drop its last reference in between.
  if (factory != nullptr) factory->add_ref();
  if (origin_ != nullptr) origin_->release();
  origin_ = factory;
}

framework_interface::~framework_interface() { set_origin(nullptr); }

platform_status register_interface_class(const interface_class_record& record, uint32_t) {
  if (record.factory_getter == nullptr) return E_INVALID_ARG;
  interface_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const interface_class_record& held : r.classes) {
    if (held.id == record.id) return E_ALREADY_EXISTS;
  }
  r.classes.push_back(record);
  return E_OK;
}

std::vector<interface_id> list_interfaces_in_category(const std::string& category) {
  interface_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<interface_id> ids;
  for (const interface_class_record& held : r.classes) {
    if (held.category == category) ids.push_back(held.id);
  }
  return ids;
}

platform_status get_interface_by_id(const interface_id& id, uint32_t, framework_interface** out,
                                    framework_deadline deadline) {
  if (out == nullptr) return E_INVALID_ARG;
  *out = nullptr;
  interface_factory* (*getter)() = nullptr;
  {
    // The lock ends with this block: the factory and the object's set-up run without it, so they
    // may use the registry themselves and a slow set-up holds up no other thread.
    interface_registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const interface_class_record& held : r.classes) {
      if (held.id == id) getter = held.factory_getter;
    }
  }
  if (getter == nullptr) return E_NOT_FOUND;
  interface_factory* factory = getter();
  if (factory == nullptr) return E_INIT_FAILED;
  framework_interface* object = factory->create(id, 0);
  // Gives back the reference the getter took, also when create made nothing.
  factory->release();
  if (object == nullptr) return E_INIT_FAILED;
  if (object->on_created(deadline) != E_OK) {
    object->release();
    return E_INIT_FAILED;
  }
  *out = object;
  return E_OK;
}

void reset_interface_registry() {
  interface_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.classes.clear();
}
