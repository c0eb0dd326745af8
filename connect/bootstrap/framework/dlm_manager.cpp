/*
 * Keeps one process-wide manager in a locked slot, and in it two bounded lists: module folder
 * entries and module registrations. The manager guards both lists with its own lock and hands them
 * out as copies, so callers can iterate without holding it. The slot's lock covers only creating,
 * fetching and dropping the manager; the pointer from get_dlm_manager is used outside it.
 * Registrations are only appended, which lets module_id_at build a lasting id from a record's
 * position.
 */
#include "connect/bootstrap/framework/dlm_manager.h"

#include <algorithm>
#include <memory>

#include "platform/app_path.h"

namespace {

struct manager_slot {
  std::mutex lock;
  std::unique_ptr<dlm_manager> manager;
};

manager_slot& slot() {
  static manager_slot s;
  return s;
}

}  // namespace

int32_t dlm_manager::add_module_path(const module_path_entry& entry) {
  if (entry.subfolders.empty()) return 1;
  std::lock_guard<std::mutex> guard(lock_);
  // Looked up before the size test, so an entry already held still answers 0 when the list is
  // full.
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return 0;
  if (entries_.size() >= kMaxModulePaths) return 1;
  entries_.push_back(entry);
  return 0;
}

std::vector<module_path_entry> dlm_manager::module_paths() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

platform_status dlm_manager::register_module_entry(const module_entry_record& record) {
  std::lock_guard<std::mutex> guard(lock_);
  if (std::find(modules_.begin(), modules_.end(), record) != modules_.end()) return E_ALREADY_EXISTS;
  if (modules_.size() >= kMaxModuleEntries) return E_ERROR;
  modules_.push_back(record);
  return E_OK;
}

std::vector<module_entry_record> dlm_manager::module_entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return modules_;
}

platform_status dlm_manager::module_id_at(const std::u16string& folder, std::array<uint8_t, 16>& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < modules_.size(); ++i) {
    // Records sharing a module root all match it and the lowest index wins: if records 2 and 5
    // share one, the root's id ends in 00 00 00 02.
    if (path_equals(modules_[i].folder, folder) || path_equals(modules_[i].module_root, folder)) {
      // A version-4 style id whose last four bytes are the record's index.
      id = {0x6D, 0x6F, 0x64, 0x75, 0x6C, 0x65, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00,
            static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
            static_cast<uint8_t>(i)};
      return E_OK;
    }
  }
  return E_NOT_FOUND;
}

bool create_dlm_manager(const std::u16string& root, const std::u16string& options, int flags) {
  std::lock_guard<std::mutex> guard(slot().lock);
  if (slot().manager) return true;
  if (root.empty()) return false;
  slot().manager = std::make_unique<dlm_manager>(root);
  return true;
}

dlm_manager* get_dlm_manager() {
  std::lock_guard<std::mutex> guard(slot().lock);
  return slot().manager.get();
}

void reset_dlm_manager() {
  std::lock_guard<std::mutex> guard(slot().lock);
  slot().manager.reset();
}
