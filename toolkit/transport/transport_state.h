// The transport layer's process-wide state: one record, g_transport, with one reset. Each
// piece keeps its part in its own member: the channel addresses and the message-module
// client (channel_state), the reserved-port cursor and its exhausted-range hold
// (reserved_ports), the port map front's choice of portmapper (portmap_front), the service
// listeners' generation (service_registration), the connect deadline (timed_connect) and
// the registry port map's root answer and guard limit (reg_portmap).
//
// Not in the record:
// - the loopback setting (loopback.cpp): read once per process from the environment, and
//   atomic because the fallback bootstrap's threads open sockets while the worker's thread
//   does;
// - the null authenticator (rpc_client.cpp): built while the program starts, before any
//   thread runs, so that no two threads build it at once;
// - the registry port map's owner mutexes, its registrations, its guard (OST_PORTMAP_MUTEX)
//   and its lookup cache with the watch of the map's key (reg_portmap.cpp): handles kept
//   open and reachable until the process ends, since closing one could remove the files of
//   another process's handle now in its place and the owner mutexes tell other processes
//   that this one's registrations live;
// - the patched operation tables of the library's service transports and the hook a
//   guarded connection's destroy runs (library_patches.cpp): copies of the library's own
//   tables with our steps put in, set up, not state;
// - constant tables and limits (the headers' constexpr values).
#pragma once

#include <rpc/rpc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/reserved_ports.h"
#include "toolkit/vocabulary/peer_types.h"

// This process's channel addresses, the host session's address, the one client to the
// local message module and the comm mode word.
struct channel_addresses_state {
  PeerChannelAddress msg_module_address{};
  PeerChannelAddress cback_service_address{};
  PeerChannelAddress host_address{};
  bool host_address_stored = false;
  CLIENT* msg_module_client = nullptr;  // owned; destroyed by the reset
  int32_t comm_mode = 1;
  int32_t check_msg_module_alive = 0;
};

// A sweep that found every reserved port of an address in use (sockets of this and other
// processes, most of them closed connections in TIME_WAIT for a minute) is remembered for
// a moment: the calls right after it, which would make the same 424 failed binds again,
// try the next port only. A port that binds ends the moment at once.
struct exhausted_reserved_range {
  bool set = false;
  int family = 0;
  bool loopback = false;
  std::chrono::steady_clock::time_point until{};
};

struct reserved_ports_state {
  // The port the next search starts after; 0 before the first search, which starts at a
  // port picked from the process id.
  int16_t next = 0;
  exhausted_reserved_range exhausted{};
  int exhausted_hold_ms = kReservedRangeExhaustedHoldMs;
};

// The port map front's choice: decided on the first registration or lookup by probing
// port 111.
struct portmapper_choice_state {
  bool decided = false;
  bool real = false;
  // The probe saw the portmapper accept a second registration of one program.
  bool overwrites = false;
};

struct service_listeners_state {
  // Changes each time a listening service socket is made or ended; atomic because the
  // bootstrap's threads may make service transports.
  std::atomic<uint32_t> generation{0};
};

struct registry_portmap_state {
  // The registry root was found usable with this access.
  bool root_valid = false;
  uint32_t root_access = 0;
  // "Can not use registry for rpc mapping" went out (once per process).
  bool root_warning_printed = false;
  int guard_wait_ms = kPortmapGuardWaitMs;
};

struct transport_layer_state {
  channel_addresses_state channels;
  reserved_ports_state reserved;
  portmapper_choice_state portmapper;
  service_listeners_state listeners;
  time_value connect_deadline{0, 0};  // {0, 0}: none set
  registry_portmap_state registry;
};

// Constant-initialised, so that code running before main already finds the start values.
extern transport_layer_state g_transport;

// Back to the state a new connection starts from: clears the channel addresses and the
// host session's address, destroys the message-module client and sets the comm mode to 1.
// Answers 1. Kept, since they belong to the process and not to one connection: the
// message-module liveness check setting, the reserved-port cursor and its hold (the next
// connection goes on past the ports the last one left in TIME_WAIT), the portmapper choice
// (probed once per process), the listeners' generation (it only moves on, so that a
// descriptor known as one kind of socket is asked again), the connect deadline (the engine
// sets and restores it around each call) and the registry port map's root answer.
int reset_transport_state();
