// Locating Ostrane Agent's installation. The service manager calls the locator that the
// application registered with the agent service; it finds the folder P that holds
// "ostraneagent.exe", registers the executable with the module manager (module
// "OstraneAgent", kind "executable", name "ostraneagent") and announces P to the service
// manager. Branches, in order:
//   1. BRANTEL_AGENT_EXE (present, not empty) names the executable;
//   2. the Windows Installer product of the current product identity (the upgrade code)
//      with the installer component code;
//   3. the application's own way (any status but E_MODULE_NOT_FOUND ends the search);
//   4. BRANTEL_AGENT_DEFAULT_LOCATION (present, not empty): no folder, the service
//      manager's own search;
//   5. the installed product trees around the running program.
// The first two settings' branch also reads BRANTEL_AGENT_MODULE_ROOT. The branches set
// or remove OSTRANE_AGENT_LDP_LIST as the trees require. Statuses are platform statuses.
#pragma once

#include <string>

#include "connect/bootstrap/platform_status.h"
#include "connect/bootstrap/uuid16.h"

// {000EAF3D-5123-48C4-9FA3-DF536FCCDB84}: the Ostrane Agent service.
extern const uuid16 kAgentServiceId;

// What the locator needs from the application object it is registered with.
class agent_locator_context {
 public:
  virtual ~agent_locator_context() = default;
  // The application's own way of registering the agent: E_MODULE_NOT_FOUND when it has
  // none, else the status of its registration.
  virtual platform_status LocateAgentFromApp(void* argument) = 0;
};

// The locator entry: E_ERROR without a context or when the module manager or the service
// manager does not exist; otherwise the search above, argument handed on to the
// application's own way. Statuses: E_MODULE_NOT_FOUND (a setting's path that does not
// exist, no known layout), E_NOT_FILE (a setting's path that is a folder),
// E_NOT_INITIALIZED (no load point), E_ERROR (no program location), or the module
// manager's or service manager's status.
platform_status locate_ostrane_agent(agent_locator_context* context, void* argument);

// The agent's folder from the Windows Installer: the first related product of the current
// product identity whose component (the installer component code) is installed locally;
// its path cut at the last separator. 0 with folder set, or E_NOT_FOUND.
platform_status find_agent_by_installer(std::u16string& folder);

// The module-entry registration of the agent: folder and module root as given.
platform_status register_agent_entry(const std::u16string& folder, const std::u16string& module_root);
// Tells the service manager where the agent lives: the module id at folder becomes its
// isolation scope, and folder the agent service's location; the status of that last step.
platform_status announce_agent_location(const std::u16string& folder);

// The id text wrapped in braces, as the installer takes it: "{XXXXXXXX-...}".
std::u16string braced_id_text(const uuid16& id);
