// Where the running program's product installation lies: the module manager's root and
// module folders, the process's load point, the product's identity, and the manifest root
// whose module labels the crash tracebacks print.
//
// Two program layouts are known. The platform tree: the program at
// <root>/<platform>/<folder>/<program>, <platform> being "amd64_win" or "i386_win" exactly.
// The program folder: anything else; a program folder named "64" stands for its parent.
//
// Statuses (connect/bootstrap/platform_status.h) of both set-up routines:
//   E_OK              set-up done, load point set
//   E_NO_CHANGE       a candidate root was given, but the installation has its own
//                     "manifests/.installed" record (the caller retries without it)
//   E_TRY_AGAIN       the program is not in the platform-tree layout (platform tree only;
//                     the caller tries the program-folder layout)
//   E_INIT_FAILED     the module manager could not be created
//   E_INTERNAL_ERROR  no module manager exists after creation
//   E_ERROR           the module manager refused a module folder entry
// A missing or malformed ".installed" record never fails a set-up: the ids stay as they
// were.
#pragma once

#include <string>

#include "connect/bootstrap/module_labels.h"
#include "connect/bootstrap/platform_status.h"
#include "connect/bootstrap/uuid16.h"

// Settings that steer which module folders are registered when a candidate root is given.
// A folder outside the candidate root whose parent is registered first.
constexpr const char* kModuleDirSetting = "BRANTEL_MODULE_DIR";
// Two texts joined into one more folder to register.
constexpr const char* kExtraModuleBaseSetting = "BRANTEL_EXTRA_MODULE_BASE";
constexpr const char* kExtraModulePathSetting = "BRANTEL_EXTRA_MODULE_PATH";

// The platform names of the tree layout: this build's and its other word size's.
constexpr const char16_t* kPlatformName = u"amd64_win";
constexpr const char16_t* kPlatformAltName = u"i386_win";

// Most folders the extend walk of find_manifest_root visits.
constexpr size_t kManifestWalkMax = 64;

// Set-up for a program in the platform tree. app_id is the application object's 16-byte
// id, replaced by a non-zero scope id of the installation; location is the program's full
// path; candidate is an optional module root (null for none); inside_candidate tells that
// the program lies inside the candidate root.
platform_status setup_modules_platform_tree(uuid16& app_id, const std::u16string& location,
                                            const std::u16string* candidate, bool inside_candidate);
// Set-up for a program in any other folder.
platform_status setup_modules_program_folder(uuid16& app_id, const std::u16string& location,
                                             const std::u16string* candidate);

// The shortest folder of the extend closure of folder's ".installed" record: the folder,
// the folders its record extends, theirs, and so on, each taken once (compared as
// normalised paths, case ignored) and at most kManifestWalkMax of them. The empty path for
// an empty folder or when memory runs out.
std::u16string find_manifest_root(const std::u16string& folder);
// The manifest root of the folder "manifests" under the load point; the empty path when
// the load point is empty (never a folder relative to the working folder).
std::u16string manifest_root_of_load_point(const std::u16string& load_point);
// Starts the module-label reader for the load point: on the folder that holds the manifest
// root of the load point's "manifests". No thread (an empty reader) when there is no root.
module_label_reader start_module_label_reader(const std::u16string& load_point);
