/*
 * Finds the name server's port through the agent framework and publishes it in OSTNMSPORT. One run
 * initializes the shared liAsyncTKApp, fetches the INameService object, asks it for the port and
 * shuts the framework down again, with one deadline for the fetch and the query. Between these
 * steps it checks whether the process is ending and, if so, also ends the agents it started.
 */
#include "connect/bootstrap/fallback_bootstrap.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "connect/bootstrap/agent_service_proxy.h"
#include "connect/bootstrap/name_service_client.h"
#include "connect/bootstrap/product_identity.h"
#include "platform/app_env.h"
#include "platform/app_path.h"
#include "platform/end_signals.h"
#include "platform/runtime_folders.h"

namespace {

using steady = std::chrono::steady_clock;

struct bootstrap_record {
  std::mutex lock;
  std::unique_ptr<liAsyncTKApp> app;
};

bootstrap_record& bootstrap() {
  static bootstrap_record record;
  return record;
}

}  // namespace

// The lock covers creation, not use: the reference outlives the guard, so reset_bootstrap_app()
// must not run while a caller still works with it.
liAsyncTKApp& bootstrap_app() {
  bootstrap_record& record = bootstrap();
  std::lock_guard<std::mutex> guard(record.lock);
  if (!record.app) record.app = std::make_unique<liAsyncTKApp>();
  return *record.app;
}

void reset_bootstrap_app() {
  bootstrap_record& record = bootstrap();
  std::lock_guard<std::mutex> guard(record.lock);
  record.app.reset();
}

int agent_budget_ms() {
  const std::optional<std::string> value = get_env_string(kAgentBudgetSetting);
  if (!value || value->empty()) return kAgentBudgetDefaultMs;
  char* end = nullptr;
  const long ms = std::strtol(value->c_str(), &end, 10);
  // The whole text must be a number in range: "2500ms", "0" and values above the maximum give the
  // default and are not clamped.
  if (end == value->c_str() || *end != '\0' || ms < 1 || ms > kAgentBudgetMaxMs) return kAgentBudgetDefaultMs;
  return static_cast<int>(ms);
}

bool start_name_service(int remaining_ms) {
  int budget = agent_budget_ms();
  // A negative remaining_ms sets no limit; otherwise the smaller wins, so a budget of 3000 with
  // 1200 remaining gives 1200.
  if (remaining_ms >= 0) budget = std::min(budget, remaining_ms);
  const std::u16string base = rtl_known_folder_w(kKnownFolderLocalAppData);
  std::u16string folder = base.empty() ? std::u16string() : path_join(base, u"Programs/OST/Ostrane/ControlCenter");
  // A folder that does not fit the agent folder's bound is no folder (never a cut path).
  if (folder.size() > kAgentFolderUnits) folder.clear();
  return discover_name_server_port_until(folder.c_str(), steady::now() + std::chrono::milliseconds(budget));
}

size_t end_bootstrap_agents() { return end_agents_started_since(0); }

bool discover_name_server_port(const char16_t* folder) {
  return discover_name_server_port_until(folder, steady::now() + std::chrono::milliseconds(agent_budget_ms()));
}

bool discover_name_server_port_until(const char16_t* folder, steady::time_point deadline) {
  // Nothing is started once the process is ending.
  if (end_reached(end_level::begun)) {
    note_cut_by_end();
    return false;
  }
  // Taken before Initialize, so that the mark separates agents started during this run from
  // earlier ones.
  const uint64_t agents_before = spawned_agent_mark();
  select_app_identity(1);
  liAsyncTKApp& app = bootstrap_app();
  app.set_app_path(folder != nullptr ? std::u16string(folder) : std::u16string());
  set_current_app(&app);
  liAppBase* current = get_current_app();

  // At the end the framework goes down whatever the start-up did, and the agents this run
  // started are ended: nothing of the bootstrap outlives a process that is ending.
  const auto end_agents = [agents_before] {
    end_agents_started_since(agents_before);
    note_cut_by_end();
    return false;
  };
  const auto end_now = [&](framework_interface* object) {
    current->Shutdown();
    if (object != nullptr) object->release();
    return end_agents();
  };

  const platform_status started = current->Initialize(nullptr);
  // Tested before the status, so that a failed Initialize in an ending process still goes through
  // Shutdown and the ending of agents.
  if (end_reached(end_level::begun)) return end_now(nullptr);
  if (started != E_OK) return false;

  framework_interface* object = nullptr;
  const platform_status status = get_interface_by_id(kINameServiceId, kInterfaceWait, &object, deadline);
  if (end_reached(end_level::begun)) return end_now(object);
  if (status == E_OK && object != nullptr) {
    // The deadline is a point in time, so whatever the fetch has used is gone from the wait for
    // the reply.
    if (auto* client = dynamic_cast<NameServiceClient*>(object)) client->set_reply_deadline(deadline);
    auto* service = dynamic_cast<INameService*>(object);
    int32_t port = 0;
    const platform_status asked = service != nullptr ? service->GetNMSPort(port) : E_INVALID_ARG;
    if (asked == E_INTERRUPTED || end_reached(end_level::begun)) return end_now(object);
    // Only a port that names one publishes: a failed query leaves OSTNMSPORT as it was.
    if (asked == E_OK && port >= 1 && port <= 65535) set_env_string("OSTNMSPORT", std::to_string(port));
  }
  current->Shutdown();
  if (object != nullptr) object->release();
  if (end_reached(end_level::begun)) return end_agents();
  // Tells whether the fetch succeeded, not the query: after a failed query or a port of 0 this is
  // still true, though OSTNMSPORT was not set.
  return status == E_OK;
}
