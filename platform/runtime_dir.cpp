#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folders this process made or found and checked: the runtime folders (owner and mode
// checked) apart from the folders below them (checked to be folders). Each is made and
// checked once; a caller whose file operation fails in one has it forgotten, and the next
// use makes and checks it again.
struct KnownFolders {
  std::mutex guard;
  std::set<std::string> roots;
  std::set<std::string> below;
};

KnownFolders& known() {
  static auto* folders = new KnownFolders;  // never destroyed: used up to the exit handlers
  return *folders;
}

bool is_known(const std::set<std::string>& set, const std::string& path) {
  KnownFolders& all = known();
  std::lock_guard<std::mutex> lock(all.guard);
  return set.count(path) != 0;
}

void remember(std::set<std::string>& set, const std::string& path) {
  KnownFolders& all = known();
  std::lock_guard<std::mutex> lock(all.guard);
  set.insert(path);
}

// Removes path and every path below it from the set.
void forget_below(std::set<std::string>& set, const std::string& path) {
  for (auto it = set.lower_bound(path); it != set.end();) {
    if (it->compare(0, path.size(), path) != 0) break;
    if (it->size() == path.size() || (*it)[path.size()] == '/') {
      it = set.erase(it);
    } else {
      ++it;
    }
  }
}

// Creates the folder (0700) when missing and checks that it is a real folder of ours
// that nobody else can reach. A folder that is there already is looked at only once.
bool ensure_private_folder(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0;
}

}  // namespace

namespace {

std::string runtime_dir_path() {
  std::string path;
  const char* forced = std::getenv("BRANTEL_REGISTRY_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (forced != nullptr && forced[0] != '\0') {
    path = forced;
  } else if (xdg != nullptr && xdg[0] == '/') {
    path = std::string(xdg) + "/brantel";
  } else {
    path = "/tmp/brantel-" + std::to_string(geteuid());
  }
  return path;
}

}  // namespace

std::string private_runtime_dir() {
  const std::string path = runtime_dir_path();
  KnownFolders& all = known();
  if (is_known(all.roots, path)) return path;
  if (!ensure_private_folder(path)) return std::string();
  remember(all.roots, path);
  return path;
}

std::string private_runtime_dir_checked_now() {
  const std::string path = runtime_dir_path();
  forget_runtime_folders(path);
  return private_runtime_dir();
}

namespace {

// Makes or finds the folder; one found must be a folder, not a file or a link. A folder
// that is usually there is looked at first and made only when missing; one that is usually
// missing is made at once, and looked at only when something is there already: a folder
// this call made is ours and needs no look.
bool make_or_find_subfolder(const std::string& path, bool usually_missing) {
  KnownFolders& all = known();
  if (is_known(all.below, path)) return true;
  struct stat st{};
  if (!usually_missing && lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return false;
  } else if (!usually_missing && errno != ENOENT) {
    return false;
  } else if (mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  remember(all.below, path);
  return true;
}

}  // namespace

bool ensure_runtime_subfolder(const std::string& path) { return make_or_find_subfolder(path, false); }

bool make_runtime_subfolder(const std::string& path) { return make_or_find_subfolder(path, true); }

bool forget_runtime_folders(const std::string& path) {
  KnownFolders& all = known();
  std::lock_guard<std::mutex> lock(all.guard);
  const bool remembered = all.roots.count(path) != 0 || all.below.count(path) != 0;
  forget_below(all.roots, path);
  forget_below(all.below, path);
  return remembered;
}
