// Folder paths of the bootstrap as wide texts, with "/" as the separator, and the few
// file-system questions it asks about them. Joining and parents work on the text alone;
// only the exists / is-folder / is-file questions touch the file system.
#pragma once

#include <string>
#include <string_view>

// text appended to folder as one path component, a separator inserted when needed. An
// absolute text stands for itself; an empty folder gives text unchanged.
std::u16string path_join(std::u16string_view folder, std::u16string_view text);
// The folder that holds the entry: trailing separators are ignored, the last component is
// dropped. "/" for an entry right under the root, empty for a bare name or an empty path.
std::u16string path_parent(std::u16string_view path);
// The last component, trailing separators ignored; empty for "/" and for the empty path.
std::u16string path_name(std::u16string_view path);
// The text after the last "." of the last component; empty when there is none.
std::u16string path_extension(std::u16string_view path);
// "." and ".." components resolved on the text, repeated separators folded, no trailing
// separator (except the root itself). The empty path stays empty.
std::u16string path_normalise(std::u16string_view path);
// Equal as paths: both normalised, then compared with ASCII letters folded to one case.
bool path_equals(std::u16string_view a, std::u16string_view b);
// ASCII case-insensitive comparison of two texts.
bool text_equals_ignore_case(std::u16string_view a, std::u16string_view b);

// File-system questions; false for the empty path and for any path that cannot be stated.
bool path_exists(std::u16string_view path);
bool path_is_directory(std::u16string_view path);
bool path_is_file(std::u16string_view path);
