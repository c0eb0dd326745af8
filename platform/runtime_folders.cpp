/*
 * Works out folder paths and the program name from the environment and the process, and creates
 * chains of folders. Paths stay UTF-16 between the functions and become UTF-8 only for the system
 * call. Failure shows as an empty text or false.
 */
#include "platform/runtime_folders.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/app_env.h"
#include "platform/app_path.h"
#include "platform/program_location.h"
#include "platform/utf8_text.h"

std::u16string rtl_known_folder_w(int folder) {
  if (folder != kKnownFolderLocalAppData) return std::u16string();
  std::string base;
  if (std::optional<std::string> data = get_env_string("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/') {
    base = *data;
  } else if (std::optional<std::string> home = get_env_string("HOME"); home && !home->empty() && (*home)[0] == '/') {
    base = *home + "/.local/share";
  } else {
    return std::u16string();
  }
  std::u16string wide;
  if (!utf8_to_utf16_strict(base, wide)) return std::u16string();
  return wide;
}

std::string get_program_name() {
  std::u16string location = rtl_get_module_path_w();
  if (location.empty() || location.size() >= kRuntimePathUnits) location = get_process_image_path();
  const std::u16string name = path_name(location);
  // Only the last dot splits the name, so "a.b.exe" gives "a.b"; a name whose only dot leads, such
  // as ".tool", stays whole.
  const size_t dot = name.find_last_of(u'.');
  return utf16_to_utf8(dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot));
}

bool create_folder_with_parents(const std::u16string& folder) {
  const std::u16string normal = path_normalise(folder);
  if (normal.empty()) return false;
  if (path_is_directory(normal)) return true;
  const std::u16string parent = path_parent(normal);
  if (!parent.empty() && parent != normal && !path_is_directory(parent) && !create_folder_with_parents(parent)) {
    return false;
  }
  const std::string narrow = utf16_to_utf8(normal);
  // EEXIST passes because another process may have made the folder since the check above; the last
  // look still fails when a plain file has that name.
  if (::mkdir(narrow.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return path_is_directory(normal);
}
