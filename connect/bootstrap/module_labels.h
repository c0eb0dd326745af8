// Module labels for crash tracebacks: the process-wide map from a module's full path to
// the label printed beside its stack frames, read from the label lists "*.list" in
// <manifest folder>/manifests/.lf. Each line of a list is "<label>|<module path relative
// to the manifest folder>" (a line without "|" is both); only lines whose extension is
// "dll" or "exe" (case ignored) count, and lines are split at line feeds only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>

// Bounds of one read: label lists taken, bytes of one list, entries in the map.
constexpr size_t kLabelListFilesMax = 256;
constexpr size_t kLabelListBytesMax = 1024 * 1024;
constexpr size_t kLabelMapEntriesMax = 65536;

using module_label_map = std::map<std::string, std::string>;

// Reads the label lists of manifest_folder into a new map, lists in name order (a later
// line for the same module replaces the earlier label). Lists that cannot be opened, are
// not regular files or are longer than kLabelListBytesMax add nothing. Once the process's
// end has begun (platform/end_signals.h) no further list is read.
module_label_map read_module_labels(const std::u16string& manifest_folder);
// The label thread's body: reads the lists and replaces the process-wide map with the
// result, under the map's lock, even when the result is empty.
void load_module_labels(const std::u16string& manifest_folder);

// The label of a module path (compared case-sensitively), or nothing.
std::optional<std::string> module_label_for(const std::string& module_path);
module_label_map module_labels_snapshot();
// Empties the process-wide map (tests).
void reset_module_labels();

// The module-label reader on a thread of its own; the owner joins it (at the latest when
// the reader is destroyed). The work is bounded by the limits above.
class module_label_reader {
 public:
  module_label_reader() = default;
  explicit module_label_reader(const std::u16string& manifest_folder);
  module_label_reader(module_label_reader&&) = default;
  module_label_reader& operator=(module_label_reader&& other);
  ~module_label_reader();
  void join();
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};
