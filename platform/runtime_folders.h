// The runtime's well-known folders and the running program's name, and folder creation.
#pragma once

#include <string>

// The runtime's special folder number of the user's local application data.
constexpr int kKnownFolderLocalAppData = 8;

// A special folder as a wide path; the empty text for an unknown number or when it cannot
// be found. Local application data: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share.
std::u16string rtl_known_folder_w(int folder);

// The running program's base name without its extension: from the runtime's module-path
// override when set, else from the process image; empty when neither is known.
std::string get_program_name();

// Creates the folder and its missing parents (mode 0700 for new ones); true when the
// folder exists afterwards.
bool create_folder_with_parents(const std::u16string& folder);
