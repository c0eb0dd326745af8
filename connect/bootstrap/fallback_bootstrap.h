// The fallback bootstrap: when the first name-server search found no host session, the
// connection road asks Ostrane Agent for the name server's port through start_name_service.
// The bootstrap starts the application framework with the process's liAsyncTKApp, obtains
// the INameService interface (which locates, starts and connects the agent), asks for the
// port, publishes it as OSTNMSPORT and shuts the framework down again. It stands below the
// road and uses nothing of it: the road closes the name-server client's pooled
// connections (which lead to the name server on the old port) before it calls in.
//
// Every wait for the agent (its start, the connect, the answer) ends by one deadline: the
// caller's remaining budget, at most BRANTEL_AGENT_TIMEOUT_MS (default 5000 ms, at most
// 60000). OSTNMSPORT is set only to a port in 1..65535: a failed or empty answer, or a
// port out of range, publishes nothing.
//
// The process's end: every wait of the bootstrap also ends at the first end signal
// (platform/end_signals.h). The bootstrap then returns false at once, shuts its framework
// down (its threads joined), ends and reaps the agents this run started (an agent it found
// running is left alone) and publishes nothing; once the end has begun it starts nothing.
// Without an end signal an agent it started keeps running for others.
#pragma once

#include <chrono>
#include <cstddef>

#include "connect/bootstrap/app_base.h"

constexpr int kAgentBudgetDefaultMs = 5000;
constexpr int kAgentBudgetMaxMs = 60000;
constexpr const char* kAgentBudgetSetting = "BRANTEL_AGENT_TIMEOUT_MS";
// Longest agent folder start_name_service hands on, in UTF-16 units.
constexpr size_t kAgentFolderUnits = 508;

// The process's one liAsyncTKApp (made on first use).
liAsyncTKApp& bootstrap_app();
// Destroys it, so that the next use makes a new one (tests; never while it runs).
void reset_bootstrap_app();

// The agent budget in milliseconds: the setting when it is a number in 1..60000, else the
// default.
int agent_budget_ms();

// The folder made of the user's local application data folder followed by
// "Programs/OST/Ostrane/ControlCenter" (empty when the data folder is unknown, that is when
// neither XDG_DATA_HOME nor HOME names one, or when the folder is longer than
// kAgentFolderUnits), handed to discover_name_server_port. remaining_ms: what is left of
// the caller's connect budget (negative: no limit of the caller's; the agent budget still
// holds).
bool start_name_service(int remaining_ms = -1);

// Ends and reaps every agent the bootstrap started in this process that is still listed: for
// a start-up that the process's end cuts short after the bootstrap returned (an agent it
// found running is never touched). Answers how many it ended.
size_t end_bootstrap_agents();

// True when the framework started and the INameService interface was obtained, whether or
// not the port query succeeded; false otherwise, and always false when the process's end
// began before or during the bootstrap.
bool discover_name_server_port(const char16_t* folder);
bool discover_name_server_port_until(const char16_t* folder, std::chrono::steady_clock::time_point deadline);
