/*
 * Finds the folder of the agent's executable and publishes it: a path prefix is registered, then
 * the module entry, and the location is announced only when the module manager accepted the entry.
 * locate_ostrane_agent tries its sources in a fixed order; the installer query and the
 * application's own way may miss and let the search go on, while any other source that applies
 * decides the result even when it fails. The results live in the module manager, the service
 * manager and, for some layouts, an environment variable.
 */
#include "connect/bootstrap/agent_locator.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "connect/bootstrap/framework/dlm_manager.h"
#include "connect/bootstrap/framework/installer_query.h"
#include "connect/bootstrap/framework/load_point.h"
#include "connect/bootstrap/framework/path_prefixes.h"
#include "connect/bootstrap/framework/service_manager.h"
#include "connect/bootstrap/manifest_roots.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/app_env.h"
#include "platform/app_path.h"
#include "platform/program_location.h"
#include "platform/utf8_text.h"

const uuid16 kAgentServiceId = {0x00, 0x0E, 0xAF, 0x3D, 0x51, 0x23, 0x48, 0xC4,
                                0x9F, 0xA3, 0xDF, 0x53, 0x6F, 0xCC, 0xDB, 0x84};

namespace {

constexpr const char* kAgentExeSetting = "BRANTEL_AGENT_EXE";
constexpr const char* kAgentModuleRootSetting = "BRANTEL_AGENT_MODULE_ROOT";
constexpr const char* kAgentDefaultLocationSetting = "BRANTEL_AGENT_DEFAULT_LOCATION";
constexpr const char* kLdpListVariable = "OSTRANE_AGENT_LDP_LIST";
constexpr const char16_t* kAgentExecutable = u"ostraneagent.exe";
constexpr size_t kComponentPathUnits = 260;

// A runtime path that fits the runtime's buffer; the empty text otherwise.
std::u16string bounded(std::u16string path) {
  return path.size() < kRuntimePathUnits ? path : std::u16string();
}

// The name starts with a decimal number as strtol reads one: leading blanks and a sign
// allowed, at least one digit, no range error. The platform's long is 32 bits wide, so a
// number beyond that range is a range error here too.
bool starts_with_number(const std::u16string& name) {
  const std::string narrow = utf16_to_utf8(name);
  char* end = nullptr;
  // strtol sets errno only on an error, so a stale ERANGE from an earlier call would otherwise
  // reject a good name.
  errno = 0;
  const long value = std::strtol(narrow.c_str(), &end, 10);
  // Text after the digits is ignored: "12.1" passes with 12, "v12" fails because end stays at the
  // start, and "3000000000" fails on the range.
  return end != narrow.c_str() && errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
}

platform_status register_and_announce(const std::u16string& folder, const std::u16string& module_root,
                                      const std::u16string& announced) {
  const platform_status status = register_agent_entry(folder, module_root);
  // Any other status, E_ALREADY_EXISTS included, skips the announcement.
  // agent_service_proxy::open_channel accepts that one, counting on the announcement made by the
  // earlier start-up.
  if (status != E_OK) return status;
  return announce_agent_location(announced);
}

// Branch 1: the executable named by the setting.
platform_status locate_from_setting(const std::u16string& exe) {
  if (!path_exists(exe)) return E_MODULE_NOT_FOUND;
  if (!path_is_file(exe)) return E_NOT_FILE;
  std::u16string p = path_parent(exe);
  if (path_exists(path_join(path_join(p, u"manifests"), u".installed"))) {
    register_path_prefix(p);
    return register_and_announce(p, p, p);
  }
  const std::optional<std::u16string> root = get_env_wide(kAgentModuleRootSetting);
  register_path_prefix(p);
  platform_status status;
  // An empty setting leads to the same calls as a missing one: an empty module root and an empty
  // announced location.
  if (root) {
    status = register_agent_entry(p, *root);
    // From here p is the location to announce, no longer the executable's folder. agent_executable
    // in the proxy compares a location with the module root too, so this entry still matches.
    p = *root;
  } else {
    status = register_agent_entry(p, u"");
    p.clear();
  }
  // Done even when the registration failed, so a list set for another tree does not stay in the
  // environment.
  unset_env_string(kLdpListVariable);
  if (status == E_OK) status = announce_agent_location(p);
  return status;
}

// The agent folder of an installed product tree: registered as its own module root; once
// registered, OSTRANE_AGENT_LDP_LIST names the tree's manifests and the folder is announced.
platform_status register_tree_agent(const std::u16string& agent, const std::u16string& manifests) {
  register_path_prefix(agent);
  const platform_status status = register_agent_entry(agent, agent);
  if (status != E_OK) return status;
  set_env_string(kLdpListVariable, utf16_to_utf8(manifests));
  return announce_agent_location(agent);
}

// Branch 5: the installed product trees around the program.
platform_status locate_in_product_tree() {
  std::u16string location = bounded(rtl_get_module_path_w());
  if (location.empty()) location = get_process_image_path();
  if (location.empty()) return E_ERROR;
  const std::u16string d = path_parent(location);
  const std::u16string load_point = bounded(rtl_get_loadpoint_w());
  if (load_point.empty()) return E_NOT_INITIALIZED;

  if (path_equals(load_point, d)) {
    // An agent beside the program is announced with an empty location, which agent_executable lets
    // match any agent entry.
    if (path_exists(path_join(d, kAgentExecutable))) {
      register_path_prefix(d);
      return register_and_announce(d, u"", u"");
    }
    const std::u16string platform_folder = path_parent(d);
    const std::u16string ostrane = path_parent(platform_folder);
    // Matches a program in Ostrane\Platform\12, for example: d is named "12", the agent is sought
    // in Ostrane\Agent, and the manifests are those under the program's own folder 12.
    if (starts_with_number(path_name(d)) && text_equals_ignore_case(path_name(platform_folder), u"platform") &&
        text_equals_ignore_case(path_name(ostrane), u"ostrane")) {
      const std::u16string agent = path_join(ostrane, u"Agent");
      if (path_is_directory(agent)) return register_tree_agent(agent, path_join(d, u"manifests"));
    }
    return E_MODULE_NOT_FOUND;
  }

  const std::u16string platform_folder = path_parent(d);
  const std::u16string common = path_parent(platform_folder);
  if (text_equals_ignore_case(path_name(d), u"obj") &&
      text_equals_ignore_case(path_name(platform_folder), kPlatformName) &&
      text_equals_ignore_case(path_name(common), u"common files")) {
    const std::u16string agent = path_join(common, u"../../Ostrane/Agent");
    if (path_is_directory(agent)) {
      // The folder 12 is fixed here, because this layout's program folder, obj, carries no number
      // to take it from.
      return register_tree_agent(agent, path_join(common, u"../../Ostrane/Platform/12/manifests"));
    }
  }
  return E_MODULE_NOT_FOUND;
}

}  // namespace

std::u16string braced_id_text(const uuid16& id) {
  std::u16string text = u"{";
  for (char c : uuid_to_text(id)) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  text.push_back(u'}');
  return text;
}

platform_status register_agent_entry(const std::u16string& folder, const std::u16string& module_root) {
  dlm_manager* manager = get_dlm_manager();
  if (manager == nullptr) return E_ERROR;
  // agent_executable in the proxy selects entries by this module and kind text, so both places
  // must change together.
  return manager->register_module_entry({u"OstraneAgent", u"executable", u"ostraneagent", folder, module_root});
}

platform_status announce_agent_location(const std::u16string& folder) {
  dlm_manager* modules = get_dlm_manager();
  service_manager* services = get_service_manager();
  if (modules == nullptr || services == nullptr) return E_ERROR;
  // Only the last step's status counts: a folder without a module id gives the zero scope.
  uuid16 scope{};
  if (modules->module_id_at(folder, scope) != E_OK) scope = uuid16{};
  services->set_isolation_scope(scope);
  return services->set_service_location(kAgentServiceId, folder);
}

platform_status find_agent_by_installer(std::u16string& folder) {
  installer_queries& installer = get_installer_queries();
  const std::u16string upgrade_code = braced_id_text(current_product_identity());
  const std::u16string component_code = braced_id_text(installer_component_code());
  // The loop has no bound of its own: it ends at the first usable path, or when the enumeration
  // reports anything but success, be it the end of the list or an error.
  for (uint32_t index = 0;; ++index) {
    char16_t product[kProductCodeUnits] = {};
    if (installer.enum_related_products(upgrade_code.c_str(), 0, index, product) != kInstallerSuccess) {
      return E_NOT_FOUND;
    }
    product[kProductCodeUnits - 1] = u'\0';
    // Declared inside the loop so that each product starts with a cleared buffer and the full size
    // in units, which the call may change.
    char16_t path[kComponentPathUnits] = {};
    uint32_t units = kComponentPathUnits;
    if (installer.get_component_path(product, component_code.c_str(), path, &units) != kInstallStateLocal) continue;
    path[kComponentPathUnits - 1] = u'\0';
    const std::u16string text(path);
    const size_t cut = text.find_last_of(u"\\/");
    // A path without any separator names no folder: the next product is tried.
    if (cut == std::u16string::npos) continue;
    // For example, C:\Apps\Agent\x.exe gives C:\Apps\Agent. The file name is dropped, so the
    // caller has to check for the executable itself.
    folder = text.substr(0, cut);
    return E_OK;
  }
}

platform_status locate_ostrane_agent(agent_locator_context* context, void* argument) {
  if (context == nullptr) return E_ERROR;
  if (get_dlm_manager() == nullptr || get_service_manager() == nullptr) return E_ERROR;

  const std::optional<std::string> exe_text = get_env_string(kAgentExeSetting);
  if (exe_text && !exe_text->empty()) {
    std::u16string exe;
    // A path that is not UTF-8 names no file this search can reach.
    if (!utf8_to_utf16_strict(*exe_text, exe)) return E_MODULE_NOT_FOUND;
    return locate_from_setting(exe);
  }

  std::u16string folder;
  if (find_agent_by_installer(folder) == E_OK) {
    const std::u16string exe_path = path_join(folder, kAgentExecutable);
    // The installer's record may outlive the file, so a missing executable is a miss and the
    // search goes on. Once the file is found, the status of its registration is final.
    if (path_exists(exe_path) && path_is_file(exe_path)) {
      const std::u16string p = path_parent(exe_path);
      register_path_prefix(p);
      return register_and_announce(p, p, p);
    }
  }

  const platform_status own = context->LocateAgentFromApp(argument);
  if (own != E_MODULE_NOT_FOUND) return own;

  const std::optional<std::u16string> by_default = get_env_wide(kAgentDefaultLocationSetting);
  if (by_default && !by_default->empty()) {
    // Empty strings stand for no known folder; the empty location lets agent_executable consider
    // every agent entry that names one.
    register_path_prefix(u"");
    return register_and_announce(u"", u"", u"");
  }

  return locate_in_product_tree();
}
