/*
 * Derives a module root from where the program lies, creates the module manager for it and
 * registers the folders to load modules from; other functions follow manifest records to the
 * folder that a product's labels are read from. Both setups work in the same order: check the
 * folder layout and records, create the manager, add paths, and set the load point last. A
 * candidate root, when there is one, takes the place of the root derived from the location.
 */
#include "connect/bootstrap/manifest_roots.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/installed_records.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/app_env.h"
#include "platform/app_path.h"
#include "platform/utf8_text.h"

namespace {

bool starts_with(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool has_manifest_record(const std::u16string& root) {
  return !root.empty() && path_exists(path_join(root, u"manifests/.installed"));
}

// Takes the installation's non-zero ids into the process; a failed read changes nothing.
void take_installation_ids(const std::u16string& root, uuid16& app_id) {
  installed_ids ids;
  // A missing record reads as E_OK with default ids, so the zero tests below are what keep it from
  // overwriting known ids.
  if (read_installed_ids(path_join(root, u"manifests/"), ids) != E_OK) return;
  if (!uuid_is_zero(ids.rootpkg)) set_current_product_identity(ids.rootpkg);
  if (!uuid_is_zero(ids.rootid)) set_installer_component_code(ids.rootid);
  if (!uuid_is_zero(ids.scope)) app_id = ids.scope;
}

platform_status make_manager(const std::u16string& module_root, dlm_manager*& manager) {
  if (!create_dlm_manager(module_root, u"", 0)) return E_INIT_FAILED;
  manager = get_dlm_manager();
  // A manager that was created but cannot be fetched gets its own status, apart from a failed
  // creation.
  return manager == nullptr ? E_INTERNAL_ERROR : E_OK;
}

bool add_folder(dlm_manager& manager, const std::u16string& folder, const std::vector<std::u16string>& names,
                const std::string& platform, std::optional<std::u16string> platform_subfolder) {
  module_path_entry entry;
  entry.platform = platform;
  entry.folder = folder;
  entry.platform_subfolder = std::move(platform_subfolder);
  entry.subfolders = names;
  entry.flag = 1;
  // The manager reports success as 0; this turns it into true.
  return manager.add_module_path(entry) == 0;
}

// The first folder registered with a candidate: the parent of the module-folder setting
// when it names an existing folder outside the candidate; otherwise the module root.
std::u16string first_folder(const std::u16string* candidate) {
  if (candidate != nullptr) {
    const std::optional<std::u16string> dir = get_env_wide(kModuleDirSetting);
    // With candidate /src, an existing setting /build/x gives the parent of /build/x, while /src/x
    // gives the empty string and so the module root.
    if (dir && path_is_directory(*dir) && !starts_with(*dir, *candidate)) return path_parent(*dir);
  }
  return std::u16string();
}

// The folder named by the two extra-folder settings when both are set and it exists.
std::optional<std::u16string> extra_folder() {
  const std::optional<std::u16string> base = get_env_wide(kExtraModuleBaseSetting);
  const std::optional<std::u16string> rel = get_env_wide(kExtraModulePathSetting);
  if (!base || !rel) return std::nullopt;
  std::u16string folder = path_join(*base, *rel);
  if (!path_exists(folder)) return std::nullopt;
  return folder;
}

}  // namespace

// Expects root/platform/folder/program: for /r/P/bin/prog, with P one of the two platform names,
// folder_name is bin and root is /r. A location of another shape gets E_TRY_AGAIN before any state
// is changed.
platform_status setup_modules_platform_tree(uuid16& app_id, const std::u16string& location,
                                            const std::u16string* candidate_in, bool inside_candidate) {
  const std::u16string program_folder = path_parent(location);
  const std::u16string folder_name = path_name(program_folder);
  if (folder_name.empty()) return E_TRY_AGAIN;
  const std::u16string platform_folder = path_parent(program_folder);
  const std::u16string platform = path_name(platform_folder);
  if (platform != kPlatformName && platform != kPlatformAltName) return E_TRY_AGAIN;
  const std::u16string root = path_parent(platform_folder);
  if (root.empty()) return E_TRY_AGAIN;

  std::optional<std::u16string> candidate;
  if (candidate_in != nullptr) candidate = *candidate_in;
  bool flag = inside_candidate;
  if (!flag) {
    // The root has its own record and lies outside the given candidate, so the function stops
    // before it creates a manager or takes ids.
    if (has_manifest_record(root) && candidate) return E_NO_CHANGE;
    // Without a candidate, a root that holds this marker file becomes the candidate itself. It is
    // also put into the environment, and the rest runs as if the program lay inside the candidate.
    if (!candidate && path_exists(path_join(root, u"text/ostranemanifest/.installed"))) {
      set_env_string("OSTSRC", utf16_to_utf8(root));
      candidate = root;
      flag = true;
    } else if (has_manifest_record(root)) {
      take_installation_ids(root, app_id);
    }
  }

  const std::u16string module_root = candidate ? *candidate : root;
  dlm_manager* manager = nullptr;
  if (const platform_status status = make_manager(module_root, manager); status != E_OK) return status;

  std::vector<std::u16string> names;
  // obj comes last and is not listed twice: folder bin gives bin and obj, folder obj gives obj
  // alone.
  if (folder_name != u"obj") names.push_back(folder_name);
  names.push_back(u"obj");
  auto add = [&](const std::u16string& folder) { return add_folder(*manager, folder, names, "", u""); };

  if (!add(first_folder(candidate ? &*candidate : nullptr))) return E_ERROR;
  if (candidate) {
    // Keeps the root from being added twice. Outside the candidate, an extra folder equal to the
    // root or the candidate is replaced by the root, and the later step is skipped; a different
    // extra folder is added first and the root after it.
    bool root_in_place_of_extra = false;
    if (const std::optional<std::u16string> extra = extra_folder()) {
      if (!flag) {
        if (*extra == root || *extra == *candidate) {
          if (!add(root)) return E_ERROR;
          root_in_place_of_extra = true;
        } else if (!add(*extra)) {
          return E_ERROR;
        }
      } else if (*extra != *candidate && !add(*extra)) {
        return E_ERROR;
      }
    }
    if (!flag && !root_in_place_of_extra && !add(root)) return E_ERROR;
  }
  // Reached only when the manager took each folder; on an earlier error the manager already
  // exists, but the load point has not been set here.
  rtl_set_loadpoint(module_root);
  return E_OK;
}

platform_status setup_modules_program_folder(uuid16& app_id, const std::u16string& location,
                                             const std::u16string* candidate) {
  std::u16string program_folder = path_parent(location);
  // For /app/64/prog the program folder becomes /app, and the removed 64 returns below as the
  // platform sub-folder.
  const bool stripped_64 = path_name(program_folder) == u"64";
  if (stripped_64) program_folder = path_parent(program_folder);

  if (has_manifest_record(program_folder)) {
    if (candidate != nullptr) return E_NO_CHANGE;
    take_installation_ids(program_folder, app_id);
  }

  const std::u16string module_root = candidate != nullptr ? *candidate : program_folder;
  dlm_manager* manager = nullptr;
  if (const platform_status status = make_manager(module_root, manager); status != E_OK) return status;

  std::u16string folder;  // empty: the module root, which is the program folder
  if (candidate != nullptr) {
    const std::vector<std::u16string> obj = {u"obj"};
    if (!add_folder(*manager, first_folder(candidate), obj, "", u"")) return E_ERROR;
    if (const std::optional<std::u16string> extra = extra_folder(); extra && *extra != *candidate) {
      if (!add_folder(*manager, *extra, obj, "", u"")) return E_ERROR;
    }
    folder = program_folder;
  }
  // The single empty name stands for the folder itself, with no obj or program sub-folder below
  // it.
  const std::vector<std::u16string> itself = {u""};
  const std::string alt_platform = utf16_to_utf8(kPlatformAltName);
  // The same folder is registered twice, first without a platform and then for the alternative
  // one. A program started from 64 gives the first entry sub-folder 64 and the second none;
  // otherwise the first has none and the second has 32.
  if (!add_folder(*manager, folder, itself, "", stripped_64 ? std::optional<std::u16string>(u"64") : std::nullopt))
    return E_ERROR;
  if (!add_folder(*manager, folder, itself, alt_platform,
                  stripped_64 ? std::nullopt : std::optional<std::u16string>(u"32")))
    return E_ERROR;
  rtl_set_loadpoint(module_root);
  return E_OK;
}

std::u16string find_manifest_root(const std::u16string& folder) {
  if (folder.empty()) return std::u16string();
  try {
    // The list is both the queue and the set of folders seen. The loop goes by index because
    // push_back may move the elements.
    std::vector<std::u16string> walk = {path_normalise(folder)};
    for (size_t i = 0; i < walk.size(); ++i) {
      installed_record record;
      const platform_status status = read_installed_record(walk[i], record, kInstalledExtend);
      if (status == E_NO_MEMORY) return std::u16string();
      // A folder whose record cannot be read adds no further folders, but it stays in the list and
      // can still be the result.
      if (status != E_OK) continue;
      for (const std::u16string& path : record.extend) {
        if (walk.size() >= kManifestWalkMax) break;
        std::u16string next = path_normalise(path);
        // Skipping known folders ends cycles, such as two manifests that extend each other, and
        // kManifestWalkMax bounds long chains.
        const bool known = std::any_of(walk.begin(), walk.end(),
                                       [&](const std::u16string& seen) { return path_equals(seen, next); });
        if (!known) walk.push_back(std::move(next));
      }
    }
    // The shortest path wins: if /p/a/manifests (14 characters) extends /p/manifests (12), the
    // result is /p/manifests. Among equal lengths the stable sort keeps the one found first.
    std::stable_sort(walk.begin(), walk.end(),
                     [](const std::u16string& a, const std::u16string& b) { return a.size() < b.size(); });
    return walk.front();
  } catch (const std::bad_alloc&) {
    return std::u16string();
  }
}

std::u16string manifest_root_of_load_point(const std::u16string& load_point) {
  if (load_point.empty()) return std::u16string();
  return find_manifest_root(path_join(load_point, u"manifests"));
}

module_label_reader start_module_label_reader(const std::u16string& load_point) {
  const std::u16string root = manifest_root_of_load_point(load_point);
  // With no root there is nothing to read, so a default reader is returned; otherwise the reader
  // starts at the parent of the manifest folder.
  if (root.empty()) return module_label_reader();
  return module_label_reader(path_parent(root));
}
