/*
 * Takes wide paths apart and puts them together as text, and turns them into UTF-8 only to ask
 * stat about them. The text functions look for separators from the end and cut trailing ones first
 * where a folder may be written as "a/b/". path_equals compares normalised forms, so "a/./B"
 * equals "A/b", although the file system itself may tell the two apart.
 */
#include "platform/app_path.h"

#include <sys/stat.h>

#include <vector>

#include "platform/utf8_text.h"

namespace {

constexpr char16_t kSep = u'/';

// Stops at one character, so "/" and "///" both end as "/" and the root is never lost.
std::u16string_view strip_trailing(std::u16string_view path) {
  while (path.size() > 1 && path.back() == kSep) path.remove_suffix(1);
  return path;
}

bool stat_path(std::u16string_view path, struct stat& st) {
  if (path.empty()) return false;
  std::u16string wide(path);
  // stat reads up to the first zero byte, so a path with one inside would be answered for a
  // shorter path.
  if (wide.find(u'\0') != std::u16string::npos) return false;
  const std::string narrow = utf16_to_utf8(wide);
  return ::stat(narrow.c_str(), &st) == 0;
}

char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

std::u16string path_join(std::u16string_view folder, std::u16string_view text) {
  if (folder.empty() || (!text.empty() && text.front() == kSep)) return std::u16string(text);
  std::u16string out(folder);
  if (!text.empty() && out.back() != kSep) out.push_back(kSep);
  out.append(text);
  return out;
}

std::u16string path_parent(std::u16string_view path) {
  path = strip_trailing(path);
  if (path.empty() || path == u"/") return path.empty() ? std::u16string() : std::u16string(u"/");
  const size_t cut = path.rfind(kSep);
  if (cut == std::u16string_view::npos) return std::u16string();
  // Cut again because separators may repeat: "a//b" leaves "a/" and then "a". For "/b" nothing is
  // left, which means the root.
  std::u16string_view parent = strip_trailing(path.substr(0, cut));
  if (parent.empty()) return std::u16string(u"/");
  return std::u16string(parent);
}

std::u16string path_name(std::u16string_view path) {
  path = strip_trailing(path);
  if (path == u"/") return std::u16string();
  const size_t cut = path.rfind(kSep);
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Trailing separators are not cut here, so "x.d/" has no extension. The dot is sought in the last
// component only: "a.b/c" gives none, and ".cfg" gives "cfg".
std::u16string path_extension(std::u16string_view path) {
  const size_t sep = path.rfind(kSep);
  const std::u16string_view name = sep == std::u16string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::u16string();
  return std::u16string(name.substr(dot + 1));
}

// Keeps a stack of components: "/a/./b/../c" pushes a and b, drops b at "..", pushes c and gives
// "/a/c".
std::u16string path_normalise(std::u16string_view path) {
  if (path.empty()) return std::u16string();
  const bool absolute = path.front() == kSep;
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  // i may equal the size, which gives one last empty part that is skipped; the step past it ends
  // the loop.
  while (i <= path.size()) {
    size_t j = path.find(kSep, i);
    if (j == std::u16string_view::npos) j = path.size();
    const std::u16string_view part = path.substr(i, j - i);
    if (part.empty() || part == u".") {
      // nothing
    } else if (part == u"..") {
      // A ".." that was kept cannot be cancelled by the next one, so "../../a" stays whole. Above
      // the root it is dropped: "/../a" gives "/a".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::u16string out;
  if (absolute) out.push_back(kSep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kSep);
    out.append(parts[k]);
  }
  // A relative path that cancels out, such as "a/..", names the current folder.
  if (out.empty()) out.push_back(u'.');  // not out = u".": g++ 12 warns falsely (-Wrestrict) on that
  return out;
}

bool text_equals_ignore_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool path_equals(std::u16string_view a, std::u16string_view b) {
  return text_equals_ignore_case(path_normalise(a), path_normalise(b));
}

bool path_exists(std::u16string_view path) {
  struct stat st;
  return stat_path(path, st);
}

bool path_is_directory(std::u16string_view path) {
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

bool path_is_file(std::u16string_view path) {
  struct stat st;
  return stat_path(path, st) && S_ISREG(st.st_mode);
}
