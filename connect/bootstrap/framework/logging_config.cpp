/*
 * Records logging requests in one process-wide record that every function reaches under the same
 * lock. Setters overwrite single values or append to bounded lists, and readers get copies, so a
 * snapshot shows one consistent moment.
 */
#include "connect/bootstrap/framework/logging_config.h"

#include <mutex>

namespace {

// Bound on the recorded lists, so that a caller in a loop cannot grow them without end.
constexpr size_t kLoggingListMax = 256;

struct logging_state {
  std::mutex lock;
  logging_record record;
};

logging_state& state() {
  static logging_state instance;
  return instance;
}

void push_bounded(std::vector<std::string>& list, const std::string& text) {
  // A full list drops new texts silently and keeps the first 256; the other fields still follow
  // later calls.
  if (list.size() < kLoggingListMax) list.push_back(text);
}

}  // namespace

void configure_default_logging() {
  std::lock_guard<std::mutex> guard(state().lock);
  ++state().record.default_configurations;
  state().record.active = true;
}

void configure_logging_from_file(const std::string& path_or_text) {
  std::lock_guard<std::mutex> guard(state().lock);
  logging_record& r = state().record;
  push_bounded(r.configurations, path_or_text);
  // Switching off returns before the root is touched, so the folder of an earlier configuration
  // file stays available.
  if (path_or_text == kLoggingDeactivate) {
    r.active = false;
    return;
  }
  r.active = true;
  // The root keeps its trailing slash: "conf/log.ini" gives "conf/". A bare "log.ini" gives an
  // empty root, which get_log_root_name reports as E_NOT_FOUND.
  const size_t cut = path_or_text.find_last_of('/');
  r.log_root = cut == std::string::npos ? std::string() : path_or_text.substr(0, cut + 1);
}

void add_log_file_config(const std::string& path) {
  std::lock_guard<std::mutex> guard(state().lock);
  push_bounded(state().record.added_file_configs, path);
}

void set_default_log_level(int level) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().record.default_level = level;
}

void set_log_manager_flag(int flag) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().record.manager_flag = flag;
}

void set_traceback_name(const std::string& name, int flag) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().record.traceback_name = name;
  state().record.traceback_flag = flag;
}

void rtl_set_log_dir(const std::string& folder) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().record.log_dir = folder;
}

void rtl_set_traceback_dir(const std::string& folder) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().record.traceback_dir = folder;
}

platform_status get_log_root_name(std::string& folder) {
  std::lock_guard<std::mutex> guard(state().lock);
  // On this path the caller's folder keeps its previous text.
  if (state().record.log_root.empty()) return E_NOT_FOUND;
  folder = state().record.log_root;
  return E_OK;
}

logging_record logging_snapshot() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().record;
}

void reset_logging() {
  std::lock_guard<std::mutex> guard(state().lock);
  // Assigning a fresh record brings back the declared defaults: active is true again, and the
  // level and manager flag are -1.
  state().record = logging_record();
}
