// The input pump: the wait for input on the service sockets and pipe peers, the fair
// choice among ready inputs, and the pump that serves queued session requests.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/clock.h"
#include "toolkit/vocabulary/tk_types.h"

struct comm_session;

constexpr int32_t kInputKindSocket = 1;
constexpr int32_t kInputKindPipe = 2;

struct comm_input_entry {
  int32_t kind;  // kInputKind*
  int handle;    // socket or pipe descriptor
  int32_t ready;
  peer_handle peer;  // the pipe peer; slot index -1 for sockets
};

// The process-wide input array; grows by 5 entries.
struct comm_input_array {
  comm_input_entry* entries;
  int32_t capacity;
};

// Whether a service socket listens, asked of the system once per socket: a socket that
// serves never starts or stops listening. What is known is dropped when a listening
// socket is made or ended (its descriptor number may come back as the other kind) and
// when a connection leaves the table. Kept in the session layer's state record.
struct listening_socket_cache {
  uint32_t generation = 0;
  std::unordered_map<int, bool> known;
};

// One input cycle of the engine: sets the session's token (NO_INPUT, TIMED_OUT,
// RPC_SAME_SID or CALLBACK_ARRIVED); false with p_error on failure.
bool check_input_from_peers(comm_session* session);
// Fills the array with the service sockets and pipe peers; answers the count.
int32_t get_all_peer_inputs(int32_t* count, comm_input_array* inputs);
// 0 when the wait worked (*index the chosen entry, -1 none ready), 1 when it failed.
int32_t comm_test_for_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* index);
// Number of ready inputs (0 none within the time, -1 failure); marks them, *first the lowest.
int32_t comm_detect_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* first);
// A ready entry chosen fairly (alternating scan direction), -1 when none.
int32_t comm_choose_input(int32_t count, comm_input_array* inputs);
// Waits up to `wait` for queued session requests and serves one within `budget`; 1. It
// may return early after serving a request; the client core sleeps out the rest of the
// wait itself on the platform clock, so that none of its waiting loops spins.
int32_t pump_service_requests(time_value wait, time_value budget);
