/*
 * Keeps two independent settings: an override text guarded by a mutex, and an atomic function
 * pointer that replaces the /proc/self/exe lookup. Setting the override leaves the real image path
 * unchanged.
 */
#include "platform/program_location.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <unistd.h>

#include "platform/utf8_text.h"

namespace {

std::mutex g_lock;
std::u16string g_override;
std::atomic<image_path_source> g_source{nullptr};

std::u16string real_image_path() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink truncates silently, so a completely filled buffer may hold a cut path and counts as
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::u16string();
  std::u16string wide;
  if (!utf8_to_utf16_strict(std::string(buffer, static_cast<size_t>(n)), wide)) return std::u16string();
  return wide;
}

}  // namespace

void rtl_set_module_path_w(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_override = path;
}

std::u16string rtl_get_module_path_w() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_override;
}

void rtl_reset_module_path() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_override.clear();
}

std::u16string get_process_image_path() {
  // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the call.
  image_path_source source = g_source.load();
  return source != nullptr ? source() : real_image_path();
}

void set_process_image_path_source(image_path_source source) { g_source.store(source); }
