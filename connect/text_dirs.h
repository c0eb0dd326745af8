// The toolkit's text directories: the folders the host's load point and text path name
// for texts, menus, full help and resources, and the resolution of the caller's text path.
//
// Paths here are UTF-8 with "/" as the separator. Every path built from a host's or a
// caller's text is bounded (kTextDirMaxBytes) and cut, when it must be, only between
// UTF-8 sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "toolkit/vocabulary/tk_types.h"

constexpr size_t kTextDirMaxBytes = 1024;
// Longest program module file name the hand-shake takes, in characters.
constexpr size_t kModuleFileNameMax = 260;

// Kinds of search directories.
enum : int32_t {
  kSearchDirText = 1,
  kSearchDirMenus = 2,
  kSearchDirFullHelp = 4,
  kSearchDirResource = 7,
};

// Registers a search directory of a kind (the last one registered for a kind counts).
void add_search_dir(int32_t kind, const std::string& path);
// The directory registered for a kind, or "".
std::string search_dir(int32_t kind);

// Keeps the text path and the load-point directory; unless language is -2, finds the
// language folder (load point/text/<current language>, else the default language's),
// registers the text, menus, full-help and resource directories and stores the resource
// directory on the host (TkUIResourcepathStore). 1 when that store answered 0 (or the
// language was -2), else 0.
int32_t setup_text_directories(const char16_t* text_path, const char16_t* load_point, int32_t language);
// The kept text path and load-point directory (UTF-8).
const std::string& kept_text_path();
const std::string& kept_load_point();

// Resolves a caller's text path into out (size bytes, cut between UTF-8 sequences):
// blanks around it dropped, each "$NAME" (letters, digits, underscores) replaced by the
// environment variable's value (nothing when unset), made a full path (empty: the current
// directory), one trailing "/" dropped, and a last component "text" (any case) cut off.
// Null or empty path: ".". Answers 0, TK_BAD_INPUTS for a null out, TK_INVALID_DIR when
// the path cannot be made full or grows beyond kTextDirMaxBytes.
TkError text_dir_root_from_path(const char* path, char* out, size_t size);

// Compares whole texts (n = -1) or their first n units: -2 for a null argument, else 0
// with *result below, equal to or above 0.
TkError wide_string_compare(const char16_t* a, const char16_t* b, int32_t n, int32_t* result);
// The running program's file name (at most kModuleFileNameMax characters); false when it
// cannot be read or is longer.
bool caller_module_file_name(std::u16string* out);

// Forgets the registered directories and kept paths (tests).
void reset_text_directories();
