// The start of this process's communication layer: the inbound RPC service on which the
// host and the message module call back (the callback service), and, in message-module
// mode, this process's own message module, launched as a separate program under a fresh
// transient RPC program number, version-checked and asked for a session
// initialisation. Runs once per process; a failed start leaves nothing behind (no
// registration, no module process) and may be tried again.
//
// The start belongs to the session layer, whose state it brings up: the client core's
// RPC table set-up (setup_serverside_rpc) calls comm_layer_initialize, and the session
// layer's shutdown (comm_layer_shutdown) calls close_in_channel. The network and process
// edges it crosses, the inbound channel's opening and the message module's launch, are
// members of session_layer_ops (session_ops.h) that tests replace. The start's process
// state is the `start` member of the session layer's record (session_state.h); the
// connection reset keeps it, since it names what lives as long as the process does (the
// launched module, the inbound service, the reserved port).
//
// Success and failure: the operations answer 1 (done) or 0 (failed); the texts of a
// failure go to standard error or the comm debug log.
//
// Settings:
//   HOST_COMM_MSG_EXE                   the message module's executable (else the registry
//                                       store's value for comm version 2)
//   BRANTEL_MSG_MODULE_GUARDED_START    set and not empty: the start is serialised across
//                                       processes by the named lock "mmstart" and looks
//                                       for a module already answering on the number
//   BRANTEL_MSG_MODULE_START_TIMEOUT    seconds (1..150, default 150) that any one wait of
//                                       the start may last: the "mmstart" lock, the
//                                       liveness and port-map checks, and the retries
//                                       while the launched module comes up
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"

constexpr const char* kMsgModuleExeSetting = "HOST_COMM_MSG_EXE";
constexpr const char* kGuardedStartSetting = "BRANTEL_MSG_MODULE_GUARDED_START";
constexpr const char* kStartTimeoutSetting = "BRANTEL_MSG_MODULE_START_TIMEOUT";
constexpr int32_t kStartTimeoutDefaultSeconds = 150;
constexpr const char* kStartLockName = "mmstart";
// Version of the message-module protocol this side speaks (the version check's value).
constexpr int32_t kLocalMsgModuleVersion = 3;
// The transient program numbers a message module may take.
constexpr uint32_t kTransientFirst = 0x40000000u;
constexpr uint32_t kTransientLast = 0x5FFFFFFFu;
// Most program numbers one search tries.
constexpr uint32_t kTransientSearchLimit = 4096;
// The port registered with a transient number when no reserved port could be bound.
constexpr int kFallbackReservedPort = 5678;
// Bytes of the host name kept with the message-module session (terminator included).
constexpr int kMsgModuleHostNameBytes = 256;

// The session the launched message module gave this process, stored by a start whose
// flag is not 0.
struct msg_module_session {
  int32_t mode = 0;  // 2 once the message-module session is stored
  char host_name[kMsgModuleHostNameBytes] = {};
  int32_t number = 0;
};

// Starts the communication layer; flag is handed on to the session initialisation (0 on
// the connection road). 1 ready (also when it was ready already), 0 failure. Opens the
// inbound channel through session_layer_ops::open_in_channel and launches the message
// module through session_layer_ops::launch_msg_module where those are installed.
int32_t comm_layer_initialize(int32_t flag);
// Creates the callback service's TCP transport and registers the transport packet's
// dispatcher under the callback address's program (a fresh transient one while the
// address holds 322). 1/0.
int32_t open_in_channel();
// Unregisters the callback program (every version down to 0) and destroys the transport.
// Does nothing when no channel is open.
void close_in_channel();
// Finds the message module's program (HOST_COMM_MSG_EXE, else the registry store) and
// starts it (start_msg_module). 1/0; no program found is 0.
int32_t launch_msg_module(int32_t flag);
// Launches the message module at path and initialises its session. 1/0.
int32_t start_msg_module(const char* path, int32_t flag);
// Connects to the launched module, checks its version and initialises this process's
// session with it; with flag not 0 the session it gives is stored
// (store_msg_module_session_info). 1/0.
int32_t init_message_module_2(const PeerChannelAddress* address, int32_t flag);
// Registers a fresh transient program number for (version, protocol) with the port map.
// 1 and *out, or 0 (and *out = 0).
int32_t get_transient_rpc_number(uint32_t* out, int32_t version, int protocol);

// The search's first stored number for a process id: 0x40000000 + (pid * 20 mod
// 0x20000000), worked out in unsigned arithmetic.
uint32_t transient_seed(uint32_t pid);
// The candidate after n: n + 1, wrapping from 0x5FFFFFFF (or anything outside the range)
// to 0x40000000.
uint32_t next_transient_candidate(uint32_t n);

// Stores the message-module session: mode 2, the number and this host's name
// (local_host_name). Answers 1.
int32_t store_msg_module_session_info(int32_t session_number);
// The stored message-module session (all zero until one is stored).
const msg_module_session& get_msg_module_session();

// A session id handed over from outside: no caller hands one over in this system, so the
// first answers false and the second does nothing.
bool handed_over_session_id_pending();
void replace_handed_over_session_id(Session_Id* new_id);

// The started module's process id (0 when none runs).
pid_t msg_module_process_id();
// The seconds any one wait of the start may last (the setting, 1..150).
int32_t msg_module_start_timeout_seconds();
// Reaps the launched module once it has ended (waitpid without waiting; nothing when no
// module was launched). The child reaper that install_layers adds for the end signals.
void reap_msg_module();
// Shuts the layer down (comm_layer_shutdown), makes sure the started module has ended and
// is reaped, and removes the module's port-map registration whatever its state was (a
// killed module leaves it behind). The exit handler.
void comm_layer_stop();
