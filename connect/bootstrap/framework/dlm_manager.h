// The dynamic-module manager of the bootstrap's application framework: one per process,
// rooted at the product installation's module root, holding the module folder entries
// that say where the product's modules are searched for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect/bootstrap/platform_status.h"

// One module folder entry.
struct module_path_entry {
  std::u16string key;        // names the set of entries; empty for the program's own
  std::string platform;      // platform name; empty means the manager's own
  std::u16string folder;     // empty means the manager's root
  // Platform sub-folder: none; empty = a sub-folder named after the platform; else its name.
  std::optional<std::u16string> platform_subfolder;
  std::vector<std::u16string> subfolders;                  // sub-folder names; "" = the folder itself
  std::optional<std::vector<std::u16string>> list2, list3;  // further lists, none when absent
  uint8_t flag = 0;

  bool operator==(const module_path_entry&) const = default;
};

// One module registration: a module's entry of some kind (e.g. an executable), the folder
// that holds it and the module root it belongs under.
struct module_entry_record {
  std::u16string module;
  std::u16string kind;
  std::u16string name;
  std::u16string folder;
  std::u16string module_root;

  bool operator==(const module_entry_record&) const = default;
};

class dlm_manager {
 public:
  // Most entries of each kind one manager holds; further entries are refused.
  static constexpr size_t kMaxModulePaths = 256;
  static constexpr size_t kMaxModuleEntries = 256;

  explicit dlm_manager(std::u16string root) : root_(std::move(root)) {}
  const std::u16string& root() const { return root_; }
  // 0 when the entry is held (an equal entry already held counts as held); 1 when the
  // entry is refused: no sub-folder names, or the manager is full.
  int32_t add_module_path(const module_path_entry& entry);
  std::vector<module_path_entry> module_paths() const;

  // E_OK when stored, E_ALREADY_EXISTS when an equal record is held, E_ERROR when full.
  platform_status register_module_entry(const module_entry_record& record);
  std::vector<module_entry_record> module_entries() const;
  // The id of the module registered with folder as its entry folder or its module root
  // (compared as paths), first registration first: E_OK, or E_NOT_FOUND. Each record gets
  // its own id when it is registered; the id stays the same for the manager's life.
  platform_status module_id_at(const std::u16string& folder, std::array<uint8_t, 16>& id) const;

 private:
  std::u16string root_;
  mutable std::mutex lock_;
  std::vector<module_path_entry> entries_;
  std::vector<module_entry_record> modules_;
};

// Creates the process's manager at root unless one exists. True when a manager exists
// afterwards (also when it existed before, whatever its root); false for an empty root.
bool create_dlm_manager(const std::u16string& root, const std::u16string& options, int flags);
// The process's manager, or nullptr before a successful create.
dlm_manager* get_dlm_manager();
// Drops the process's manager (tests; never while another thread uses it).
void reset_dlm_manager();
