/*
 * Builds a map from module path to label out of small text lists and publishes it for lookups from
 * other threads. The reader's thread builds the new map without holding the lock, then swaps it in
 * whole, so a lookup sees the old map or the new one but no half-read state. Lookups and snapshots
 * copy their answer out under the same lock. The reader object owns just the thread, which has to
 * be joined before that object is overwritten or destroyed.
 */
#include "connect/bootstrap/module_labels.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/app_path.h"
#include "platform/end_signals.h"
#include "platform/utf8_text.h"

namespace {

struct label_state {
  std::mutex lock;
  module_label_map map;
};

label_state& labels() {
  static label_state s;
  return s;
}

// Only text is folded, and only its ASCII letters, so suffix must be passed in lower case:
// "A.LIST" matches ".list", but nothing matches ".LIST".
bool ends_with_ignore_case(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char a = text[text.size() - suffix.size() + i];
    const char fa = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    if (fa != suffix[i]) return false;
  }
  return true;
}

// The extension of the line read as a path: after the last "." of its file-name part.
std::string line_extension(const std::string& line) {
  const size_t sep = line.find_last_of("/\\");
  const size_t start = sep == std::string::npos ? 0 : sep + 1;
  const size_t dot = line.rfind('.');
  // A dot before the last separator belongs to a folder: "v1.2/core" has no extension, while
  // "Core|bin/core.dll" gives "dll".
  if (dot == std::string::npos || dot < start) return std::string();
  return line.substr(dot + 1);
}

bool is_module_extension(const std::string& ext) {
  // The length check turns the suffix test into equality. A line ending in a carriage return
  // yields four characters, "dll" plus the return, and is skipped.
  return ext.size() == 3 && (ends_with_ignore_case(ext, "dll") || ends_with_ignore_case(ext, "exe"));
}

std::string join_narrow(const std::string& folder, const std::string& rel) {
  if (folder.empty() || (!rel.empty() && rel.front() == '/')) return rel;
  return folder.back() == '/' ? folder + rel : folder + "/" + rel;
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 5 && ends_with_ignore_case(name, ".list")) names.push_back(name);
  }
  ::closedir(d);
  // Directory order is arbitrary, so sorting comes before the cut: it fixes both which lists
  // survive the limit and which label wins for a repeated module.
  std::sort(names.begin(), names.end());
  if (names.size() > kLabelListFilesMax) names.resize(kLabelListFilesMax);
  return names;
}

void read_list(const std::string& path, const std::string& root, module_label_map& map) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<unsigned long long>(st.st_size) > kLabelListBytesMax) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  size_t taken = 0;
  // The bytes are counted again here because the file can grow after its size was taken. The test
  // runs before each read, so the line that crosses the limit is still handled.
  while (taken <= kLabelListBytesMax && std::getline(in, line)) {
    taken += line.size() + 1;
    if (!is_module_extension(line_extension(line))) continue;
    // The first bar splits the line: with root "/r", "Core|bin/core.dll" stores "Core" under
    // "/r/bin/core.dll". Later bars stay in the path.
    const size_t bar = line.find('|');
    const std::string label = bar == std::string::npos ? line : line.substr(0, bar);
    const std::string rel = bar == std::string::npos ? line : line.substr(bar + 1);
    std::string key = join_narrow(root, rel);
    auto it = map.find(key);
    // A full map still accepts new labels for modules it holds; only further modules are dropped.
    if (it != map.end()) {
      it->second = label;
    } else if (map.size() < kLabelMapEntriesMax) {
      map.emplace(std::move(key), label);
    }
  }
}

}  // namespace

module_label_map read_module_labels(const std::u16string& manifest_folder) {
  module_label_map map;
  // With an empty root the join below would give a relative path, and lists would be read from the
  // working folder.
  if (manifest_folder.empty()) return map;
  const std::string root = utf16_to_utf8(manifest_folder);
  const std::string dir = join_narrow(root, "manifests/.lf");
  for (const std::string& name : list_files(dir)) {
    // The reading stops once the process is ending: the bootstrap's shut-down joins this
    // thread then.
    if (end_reached(end_level::begun)) break;
    read_list(dir + "/" + name, root, map);
  }
  return map;
}

void load_module_labels(const std::u16string& manifest_folder) {
  module_label_map map;
  // An exception that leaves a thread's body ends the process, so a failed read publishes an empty
  // map instead.
  try {
    map = read_module_labels(manifest_folder);
  } catch (const std::exception&) {
    map.clear();
  }
  std::lock_guard<std::mutex> guard(labels().lock);
  // The old map leaves through the local variable, which is destroyed after the guard, so its
  // entries are freed outside the lock.
  labels().map.swap(map);
}

std::optional<std::string> module_label_for(const std::string& module_path) {
  std::lock_guard<std::mutex> guard(labels().lock);
  const auto it = labels().map.find(module_path);
  if (it == labels().map.end()) return std::nullopt;
  return it->second;
}

module_label_map module_labels_snapshot() {
  std::lock_guard<std::mutex> guard(labels().lock);
  return labels().map;
}

void reset_module_labels() {
  std::lock_guard<std::mutex> guard(labels().lock);
  labels().map.clear();
}

// The folder is captured by value because the thread can outlive the argument. The thread keeps no
// pointer to the reader, so the reader can be moved while it runs.
module_label_reader::module_label_reader(const std::u16string& manifest_folder)
    : thread_([folder = manifest_folder] { load_module_labels(folder); }) {}

module_label_reader& module_label_reader::operator=(module_label_reader&& other) {
  if (this != &other) {
    // Assigning over a thread that is still joinable would end the process, so this waits for the
    // old read to finish first.
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

module_label_reader::~module_label_reader() { join(); }

void module_label_reader::join() {
  if (thread_.joinable()) thread_.join();
}
