/*
 * Holds one process-wide folder text under a lock; the getter returns a copy, so a later set or
 * reset does not change what a caller already has.
 */
#include "connect/bootstrap/framework/load_point.h"

#include <mutex>

namespace {

struct load_point_state {
  std::mutex lock;
  std::u16string folder;
};

load_point_state& state() {
  static load_point_state s;
  return s;
}

}  // namespace

void rtl_set_loadpoint(const std::u16string& folder) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().folder = folder;
}

std::u16string rtl_get_loadpoint_w() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().folder;
}

void rtl_reset_loadpoint() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().folder.clear();
}
