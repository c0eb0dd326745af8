// The session layer's process-wide state: one record, g_session, with one reset. Each
// piece keeps its part in its own member; the installed wiring (the payload-coder table's
// address, operations, hooks) and constant tables are not state and live with their
// pieces. Also outside the record: the values read once per process (the local host name,
// comm_layer.cpp; the message-module call time-out, mm_client.cpp, which the reset has
// read again at the next call) and the buffers of the texts the name routines answer
// (session_stack.cpp, session_messages.cpp, mm_client.cpp), valid until their next call.
#pragma once

#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/input_pump.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"

namespace session_messages_detail {
struct cancel_entry;
struct abort_entry;
}  // namespace session_messages_detail

// Session ids: the serial counter, the host number, the current id and its abort flag.
struct session_ids_state {
  int32_t serial_counter = 2;
  bool host_number_known = false;
  int32_t host_number = 0;
  Session_Id current{};
  int32_t abort_flag = 0;
};

// The peer database and the caller of the packet being decoded.
struct peer_db_state {
  peer_record records[kPeerSlots]{};
  int32_t round_robin = 0;
  int32_t add_counter = 1;
  int32_t collector_index = 0;
  int32_t key_counter = 0;
  peer_handle current_caller{0, 0};
};

struct session_stack_state {
  session_stack_entry entries[kSessionStackCapacity]{};
  int32_t depth = 0;
};

// One reply record per stub of the message-module client.
constexpr int32_t kMmStubSlots = 10;

struct mm_client_state {
  NamedMutex* lock = nullptr;
  mm_reply replies[kMmStubSlots]{};
  clnt_stat last_status = RPC_SUCCESS;
  bool last_cut_short = false;
  bool shutdown_answered = false;  // the module answered the latest shut-down request
  // The least time a module call made for a request gets once its budget is (nearly) spent.
  int64_t call_floor_ms = kMmCallFloorMs;
};

struct session_messages_state {
  int32_t last_request_id = 0;
  int32_t accepted_request_id = 0;
  int32_t abandoned_prods = 0;
  int32_t portmapper_down = 0;
  uint8_t local_mm_netaddr[kNetAddrBytes]{};
  int32_t local_incarnation = 0;
  session_messages_detail::cancel_entry* cancels = nullptr;
  int32_t cancel_count = 0;
  session_messages_detail::abort_entry* aborts = nullptr;
  int32_t abort_count = 0;
  std::minstd_rand jitter{static_cast<unsigned>(getpid())};
};

// This process's own addresses, once known, and the communication layer's started flag.
struct comm_layer_state {
  own_address_pair own{};
  bool own_known = false;
  int32_t initialized = 0;
};

// The communication-layer start's part: what it launched, opened and reserved. Process
// state that outlives a connection (a launched module, an open service, a bound port and
// the registered exit handler must be found again by the stop), so the reset keeps it.
struct comm_layer_start_state {
  bool started_here = false;  // this process launched a message module
  pid_t child = 0;            // the launched module while it may run
  bool module_told = false;   // the launched module answered a shutdown request
  uint32_t module_program = 0;  // the number and version of a started module's
  int32_t module_version = 0;   // registration, removed when the layer stops
  uint32_t transient = kTransientFirst;  // the last transient number taken
  bool transient_seeded = false;
  int reserved_socket = -1;  // bound once for the transient registrations, kept open
  int reserved_port = kFallbackReservedPort;
  SVCXPRT* in_transport = nullptr;  // the inbound channel, owned here until closed
  uint32_t in_program = 0;
  int32_t in_version = 0;
  bool exit_handler_registered = false;
  msg_module_session module_session{};
};

struct session_layer_state {
  session_ids_state ids;
  peer_db_state peers;
  session_stack_state stack;
  session_engine_globals engine;  // the packet's, input pump's and engine's
  listening_socket_cache listening;  // the input pump's
  mm_client_state mm;
  session_messages_state messages;
  comm_layer_state comm;
  comm_layer_start_state start;  // kept by the reset
};

extern session_layer_state g_session;

// Back to the state a new connection starts from: empties the session stack, clears the
// current session id, invalidates every peer and forgets the current caller, then resets
// the engine's (and the input pump's listening-socket answers), the session messages' and
// the message-module client's parts and forgets this process's own addresses. The serial
// counter, the host number and the communication-layer start's part are kept.
void reset_session_state();
