/*
 * Keeps a process-wide list of distinct folders behind one mutex; readers get a copy, so a later
 * registration or reset does not disturb a list already handed out.
 */
#include "connect/bootstrap/framework/path_prefixes.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex g_lock;
std::vector<std::u16string> g_prefixes;

}  // namespace

void register_path_prefix(const std::u16string& folder) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (std::find(g_prefixes.begin(), g_prefixes.end(), folder) == g_prefixes.end()) g_prefixes.push_back(folder);
}

std::vector<std::u16string> registered_path_prefixes() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_prefixes;
}

void reset_path_prefixes() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_prefixes.clear();
}
