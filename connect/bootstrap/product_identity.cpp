/*
 * Keeps two process-wide 16-byte ids behind one mutex and hands out copies. The product id starts
 * as all zeros and is set directly or by choosing one of three fixed ids; the component id starts
 * from a fixed default. Each getter locks separately, so reading both ids is not one consistent
 * snapshot.
 */
#include "connect/bootstrap/product_identity.h"

#include <mutex>

const uuid16 kAppIdentityKind0 = {0x0F, 0x35, 0xB6, 0x09, 0x4C, 0xF9, 0x43, 0xBA,
                                  0x8A, 0xF9, 0xA4, 0x51, 0x66, 0x5B, 0x0C, 0x5A};
const uuid16 kAppIdentityKind1 = {0x54, 0x96, 0x40, 0x0D, 0xD9, 0x80, 0x43, 0xF8,
                                  0xA9, 0x03, 0xF9, 0x8D, 0x7A, 0xB6, 0x39, 0xF9};
const uuid16 kAppIdentityKind2 = {0x1F, 0xEB, 0xFC, 0xD6, 0x0C, 0x29, 0x4C, 0x90,
                                  0x83, 0x58, 0xC7, 0x48, 0x58, 0x7D, 0x2C, 0x4F};
const uuid16 kDefaultInstallerComponentCode = {0x94, 0x5F, 0xDC, 0xA8, 0xCE, 0xF0, 0x49, 0x76,
                                               0x8F, 0xCA, 0x88, 0x5B, 0x7A, 0xF8, 0x83, 0x26};

namespace {

struct identity_state {
  std::mutex lock;
  uuid16 product{};
  uuid16 component = kDefaultInstallerComponentCode;
};

// The state is built on the first call, and the language makes that first call safe between
// threads.
identity_state& state() {
  static identity_state s;
  return s;
}

}  // namespace

uuid16 current_product_identity() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().product;
}

void set_current_product_identity(const uuid16& id) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().product = id;
}

uuid16 installer_component_code() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().component;
}

void set_installer_component_code(const uuid16& id) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().component = id;
}

bool select_app_identity(int kind) {
  // Kind 1 selects the second id; 3 or -1 gives null, so the current id stays unchanged and the
  // result is false.
  const uuid16* id = kind == 0 ? &kAppIdentityKind0 : kind == 1 ? &kAppIdentityKind1
                   : kind == 2 ? &kAppIdentityKind2 : nullptr;
  if (id == nullptr) return false;
  // The setter takes the lock itself, and the mutex is not recursive, so this function must not
  // hold it.
  set_current_product_identity(*id);
  return true;
}

void reset_product_identity() {
  // Both fields are written under one lock instead of through the setters, so no other update can
  // fall between them.
  std::lock_guard<std::mutex> guard(state().lock);
  state().product = uuid16{};
  state().component = kDefaultInstallerComponentCode;
}
