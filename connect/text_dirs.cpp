/*
 * Keeps the host's text path and load point in one process-wide state and derives from the load
 * point the search directories for texts, menus, full help and resources. The initialise
 * hand-shake calls setup_text_directories with the paths the host sent; the host's toolkit-data
 * call passes language -2 and so only refreshes the two kept paths. The resource directory also
 * goes back to the host, and that call's status decides the answer. The path resolver, the wide
 * compare and the program-name look-up use none of this state.
 */
#include "connect/text_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/language.h"
#include "platform/wide_text.h"
#include "toolkit/api/handshake.h"

namespace {

// The text-directory state of the process.
struct text_dir_state {
  std::map<int32_t, std::string> dirs;
  std::string text_path;
  std::string load_point;
  std::string resource_dir;
};
text_dir_state g_text_dirs;

// Host paths arrive as wide texts in buffers of at most 264 units.
constexpr size_t kHostPathUnits = 264;

std::string bounded(std::string text) {
  text.resize(utf8_cut_length(text, kTextDirMaxBytes));
  return text;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string language_folder(const std::string& load_point) {
  const lang_record* current = lang_record_by_id(lang_current_language());
  const lang_record* fallback = lang_record_by_id(kDefaultLanguageId);
  const lang_record* asked = nullptr;
  // The current language is tried before the default one; a missing record or an empty name is
  // skipped, since it would make "<load point>/text/" itself look like a language folder.
  for (const lang_record* record : {current, fallback}) {
    if (record == nullptr || record->name[0] == '\0') continue;
    // The default language when it is the current one has been looked for already.
    if (asked != nullptr && std::strcmp(record->name, asked->name) == 0) continue;
    asked = record;
    const std::string folder = bounded(load_point + "/text/" + record->name);
    if (is_directory(folder)) return folder;
  }
  return std::string();
}

// The cast matters: isalnum is undefined for a negative char, which a byte of a UTF-8 sequence can
// be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

void add_search_dir(int32_t kind, const std::string& path) { g_text_dirs.dirs[kind] = bounded(path); }

std::string search_dir(int32_t kind) {
  auto it = g_text_dirs.dirs.find(kind);
  return it == g_text_dirs.dirs.end() ? std::string() : it->second;
}

const std::string& kept_text_path() { return g_text_dirs.text_path; }
const std::string& kept_load_point() { return g_text_dirs.load_point; }

int32_t setup_text_directories(const char16_t* text_path, const char16_t* load_point, int32_t language) {
  g_text_dirs.load_point = bounded(wide_to_utf8(load_point, kHostPathUnits));
  g_text_dirs.text_path = bounded(wide_to_utf8(text_path, kHostPathUnits));
  // Leaves before any directory is registered, so those of an earlier full set-up stay as they
  // were.
  if (language == -2) return 1;
  const std::string& d = g_text_dirs.load_point;
  const std::string folder = language_folder(d);
  if (!folder.empty()) {
    add_search_dir(kSearchDirText, folder);
    add_search_dir(kSearchDirMenus, folder + "/menus");
    add_search_dir(kSearchDirFullHelp, folder + "/fullhelp");
    add_search_dir(kSearchDirResource, folder + "/resource");
  } else {
    // Without a language folder the full help sits beside "text", not in it: load point "/opt/kit"
    // gives "/opt/kit/text/menus" but "/opt/kit/fullhelp".
    add_search_dir(kSearchDirText, d + "/text");
    add_search_dir(kSearchDirMenus, d + "/text/menus");
    add_search_dir(kSearchDirFullHelp, d + "/fullhelp");
    add_search_dir(kSearchDirResource, d + "/text/resource");
  }
  // Read back from the table so that the host gets the bounded path. The directories stay
  // registered even when the host refuses it.
  g_text_dirs.resource_dir = search_dir(kSearchDirResource);
  const std::u16string resource = utf8_to_wide(g_text_dirs.resource_dir);
  return TkUIResourcepathStore(resource.c_str()) == TK_NO_ERROR ? 1 : 0;
}

TkError text_dir_root_from_path(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return TK_BAD_INPUTS;
  std::string text = path != nullptr ? path : "";
  // A path of blanks only is not caught here; it is trimmed to nothing below and becomes the
  // current directory.
  if (path == nullptr || text.empty()) {
    std::snprintf(out, size, ".");
    return TK_NO_ERROR;
  }
  // Blanks around the path are not part of it.
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  const size_t last = text.find_last_not_of(" \t\r\n\f\v");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);

  // "$NAME" stands for the environment variable's value.
  std::string expanded;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      expanded.push_back(text[i++]);
    } else {
      size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // For "$HOME/x" the name is "HOME" and the scan resumes at "/". A lone "$" has an empty name
      // and is dropped.
      const std::string name = text.substr(i + 1, end - i - 1);
      const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
      // One byte beyond the limit is enough to trip the check below without copying a huge value.
      // The value itself is not scanned for "$" again.
      if (value != nullptr) expanded += std::string(value, strnlen(value, kTextDirMaxBytes + 1));
      i = end;
    }
    if (expanded.size() > kTextDirMaxBytes) return TK_INVALID_DIR;
  }

  // A full path: relative to the current directory.
  if (expanded.empty() || expanded[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return TK_INVALID_DIR;
    expanded = expanded.empty() ? std::string(cwd) : std::string(cwd) + "/" + expanded;
    if (expanded.size() > kTextDirMaxBytes) return TK_INVALID_DIR;
  }
  if (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();

  // A last component "text" names the text folder itself; its parent is the root.
  const size_t slash = expanded.rfind('/');
  if (slash != std::string::npos && strcasecmp(expanded.c_str() + slash + 1, "text") == 0) {
    // "/opt/Text" becomes "/opt", while "/text" keeps its slash and becomes "/".
    expanded.resize(slash == 0 ? 1 : slash);
  }
  // One byte is kept for the terminator; size is at least 1 here. A path too long for out is cut
  // and still answers TK_NO_ERROR.
  const size_t n = utf8_cut_length(expanded, size - 1);
  std::memcpy(out, expanded.data(), n);
  out[n] = '\0';
  return TK_NO_ERROR;
}

TkError wide_string_compare(const char16_t* a, const char16_t* b, int32_t n, int32_t* result) {
  if (a == nullptr || b == nullptr || result == nullptr) return TK_BAD_INPUTS;
  // A negative n runs until the texts differ or end together. "NO" against "NOT" differs at index
  // 2, where the terminator is the smaller unit, so the result is -1.
  for (int32_t i = 0; n < 0 || i < n; ++i) {
    if (a[i] != b[i] || a[i] == u'\0') {
      *result = a[i] < b[i] ? -1 : (a[i] > b[i] ? 1 : 0);
      return TK_NO_ERROR;
    }
  }
  *result = 0;
  return TK_NO_ERROR;
}

bool caller_module_file_name(std::u16string* out) {
  if (out == nullptr) return false;
  char name[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", name, PATH_MAX);
  if (n <= 0) return false;
  // readlink writes no terminator, so the length has to come from n.
  std::u16string wide = utf8_to_wide(std::string(name, static_cast<size_t>(n)));
  if (wide.size() > kModuleFileNameMax) return false;
  *out = wide;
  return true;
}

void reset_text_directories() { g_text_dirs = text_dir_state{}; }
