// The session engine driven through its network edges, scripted on the one edge fake
// (tests/support/session_edge.h). The worker makes calls, serve runs and pump passes; every
// client the session layer makes is a scripted peer or message module, its inbound
// connections are scripted service transports of the RPC library (the dispatch routine and
// receive_data run as they do on a socket), and time is the edge's fake clock, which moves
// only when the layer waits, sleeps or a call times out. The one socket is a
// listening one on the loopback host that takes the prods of prod-mode peers.
//
// The input is a list of records, each a tag byte and a fixed body (a short last record is
// padded with zeros). Every byte chooses among a few meaningful values, so that mutations
// stay in the protocol:
//   tag % 5 == 0  action (4 bytes)   op, a, b, c: op % 4 is 0 call, 1 serve run, 2 pump pass,
//                 3 call with a time-out callback; op bit 2 leaves a message module that
//                 was marked dead so (else the layer restarts first).
//                 call: a % 6 peer (host, direct, old-framing, stale handle, none, last
//                 caller); b % 4 function (7, 8, no coder, 20), b bit 2 reply inside the
//                 acknowledgement, b bit 3 interface 1; c time-out (0, 1, 2 or 6 s by
//                 c % 4, plus (c >> 2) % 4 quarter seconds). serve: a budget. pump: a wait,
//                 b budget.
//   tag % 5 == 1  peer packet (12 bytes), delivered in order on one of four connections:
//                 flags (bits 0-1 connection, 2 the connection closes after it, 3 replies on
//                 it fail, 4-6 RPC program, version and procedure: 5 a ping, 6 another
//                 version, 7 another program, else the packet's function; 7 interface
//                 version 1), delay (idle input
//                 cycles first), jump (clock moves jump * 125 ms on arrival), kind, interface,
//                 function, id, mrc | comm version << 4, sender, session id, payload, value.
//   tag % 5 == 2  module reply (10 bytes): procedure, skip (calls answered by default
//                 first), status, type, value, msg_type, session id, request id, sender,
//                 extra (bit 0 the next peek reply joins this list, bits 1-3 reason, bits 4-5
//                 incarnation).
//   tag % 5 == 3  answer to a packet this side sends (5 bytes): status, kind, mismatch,
//                 payload, value.
//   tag % 5 == 4  one byte n: below 0x80 a client failure: the (n % 8)-th next client
//                 creation fails; else an edge operation done before the next action (after
//                 the last one when no action follows): kind (n >> 4) % 8, parameter p = n % 16:
//                 0 our module's lock is held for the next p + 1 tests (15: for good);
//                 1 the portmapper answers (p bit 0: it does not), p bit 1 probes it now,
//                   p bit 2 sends the next call to a peer on another host;
//                 2 an end signal (SIGTERM) p exchanges from now (0: at once);
//                 3 the session stack is filled up to p % 4 entries short of full for the
//                   next action;
//                 4 the latest session this side aborted is asked for again (a queued
//                   request; p bit 0 for a new session);
//                 5 the communication layer is shut down and started again;
//                 6 the next call goes to a peer in prod mode (p bit 0: prodded once already);
//                 7 our module is slow: its next p + 1 queue peeks get no answer within
//                   their time-out.
// Without a planned answer every edge answers as a healthy, quiet peer would: modules are
// alive and have nothing queued, sends are acknowledged, the lock is free, the portmapper
// answers, nothing arrives. Once an end signal came every call fails at once, as a call
// whose socket the signal shut down.
//
// After every action: the session stack holds nothing of the run, no received call is left
// unanswered and no session is current; the run (a call or a serve run) ended within its
// budget plus the floors the module calls keep after it (kRunSlackMs); our message module
// was marked dead only after one of its queue peeks failed for good (not cut short by the
// budget, not after an end signal). After every input no client is left. At exit the
// target prints how often it reached each state of the reach table.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/svc_mt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/net_mode.h"
#include "toolkit/vocabulary/rpc_records.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/transport/transport_state.h"
#include "tests/support/callback_marks.h"
#include "tests/support/session_edge.h"

namespace {

// ---- the scripted world -------------------------------------------------------------------

constexpr int32_t kCallInterface = 0;      // the worker's calls to the peer
constexpr int32_t kOldInterface = 1;       // the same over the old framing's records
constexpr int32_t kCallbackInterface = 10; // calls the peer makes to the worker

// Functions of the callback interface: what the worker's service does with them.
constexpr int32_t kFnAnswer = 7;     // answers the argument plus 1000
constexpr int32_t kFnNoService = 13; // no service function
constexpr int32_t kFnFails = 14;     // the service answers failure
constexpr int32_t kFnNoCoder = 66;   // no payload coder (either direction)
constexpr int32_t kFnCallCaller = 20;  // the service calls its caller back
constexpr int32_t kFnCallHost = 21;    // the service calls the host peer
constexpr int32_t kFnServe = 22;       // the service runs a serve run
constexpr int32_t kFnPump = 23;        // the service runs a pump pass
constexpr int kMaxNesting = 2;

constexpr int32_t kOwnProgram = 0x40000100;
constexpr int32_t kOwnMmProgram = 0x40000101;
constexpr int32_t kHostProgram = 0x40000200;
constexpr int32_t kHostMmProgram = 0x40000201;
constexpr int32_t kDirectProgram = 0x40000300;
constexpr int32_t kDirectMmProgram = 0x40000301;
constexpr int32_t kOldProgram = 0x40000380;
constexpr int32_t kOldMmProgram = 0x40000381;
constexpr int32_t kStrangerProgram = 0x40000400;
constexpr int32_t kStrangerMmProgram = 0x40000401;
constexpr int32_t kRemoteProgram = 0x40000500;
constexpr int32_t kRemoteMmProgram = 0x40000501;
constexpr int32_t kProdProgram = 0x40000600;
constexpr int32_t kProdMmProgram = 0x40000601;

// Every exchange with a peer or module takes this long on the fake clock: the polling loops
// of a run then end after a few hundred exchanges at most.
constexpr int64_t kExchangeMs = 10;
constexpr int kConnections = 4;
constexpr size_t kWireBytes = 8192;  // every packet, reply and peek list of the script fits
constexpr size_t kMaxActions = 8;
constexpr size_t kMaxPackets = 64;
constexpr size_t kMaxModuleReplies = 128;
constexpr size_t kMaxAnswers = 32;
constexpr size_t kMaxClientFailures = 8;
constexpr size_t kMaxEdges = 16;
constexpr int kMaxPeekEntries = 8;

struct action_plan {
  uint8_t op, a, b, c;
};
struct packet_plan {
  uint8_t flags, delay, jump, kind, iface, func, id, mrc_cv, sender, sid, payload, value;
};
struct module_plan {
  uint8_t proc, skip, status, type, value, msg_type, sid, rid, sender, extra;
};
struct answer_plan {
  uint8_t status, kind, mismatch, payload, value;
};
struct edge_plan {
  size_t before_action;  // index of the action it precedes (the action count: after the last)
  uint8_t kind, param;
};
enum edge_kind : uint8_t { kEdgeLock, kEdgePortmapper, kEdgeEnd, kEdgeFullStack, kEdgeAskAborted, kEdgeShutdown,
                           kEdgeProd, kEdgeSlowModule };

// Module procedures with a reply queue of their own, in the order a module reply record
// names them.
constexpr uint32_t kModuleProcedures[] = {kMmProcMessage, kMmProcAreYouAlive,    kMmProcGetNext,
                                          kMmProcGetNextSession, kMmProcPeekRequests, kMmProcDelete,
                                          kMmProcGetVersion, kMmProcGetNextForRequest, kMmProcShutdown};
constexpr int kModuleQueues = sizeof kModuleProcedures / sizeof kModuleProcedures[0];

struct script {
  std::vector<action_plan> actions;
  std::deque<packet_plan> packets;
  std::deque<module_plan> module[kModuleQueues];
  size_t module_count = 0;
  std::deque<answer_plan> answers;
  std::deque<uint8_t> create_failures;
  std::vector<edge_plan> edges;
};

// ---- the reach table ------------------------------------------------------------------------

enum reach_point {
  kReachLockHeld,         // a test of our module's lock found it held
  kReachLockWait,         // a wait on that lock (a session request waiting for its answer)
  kReachLiveness,         // the partner's liveness check after 100 silent cycles
  kReachPortmapperDown,   // the portmapper probe found it down
  kReachRemoteNotSent,    // a session request to another host while the portmapper is down
  kReachProdMarked,       // a prod-mode peer marked as prodded by a call
  kReachProdSent,         // a prod sent to a prod-mode peer's port
  kReachAskedAgain,       // an aborted session asked for again and answered with an abort
  kReachStackFull,        // a run with the session stack full
  kReachShutdown,         // the communication layer shut down
  kReachEndBetween,       // an end signal between actions
  kReachEndInRun,         // an end signal inside a run
  kReachModuleCutShort,   // a queue peek at our module cut short by the budget
  kReachModuleDead,       // our module marked dead after a peek that failed for good
  kReachCount
};
constexpr const char* kReachNames[kReachCount] = {
    "lock_held", "lock_wait", "liveness", "portmapper_down", "remote_not_sent", "prod_marked", "prod_sent",
    "asked_again", "stack_full", "shutdown", "end_between", "end_in_run", "module_cut_short", "module_dead"};
uint64_t g_reached[kReachCount] = {};
int64_t g_most_over_ms = 0;  // the longest a run went beyond its budget
void reach(reach_point point) { ++g_reached[point]; }

void print_reach_table() {
  std::fprintf(stderr, "session engine fuzz reach:");
  for (int i = 0; i < kReachCount; ++i) std::fprintf(stderr, " %s=%llu", kReachNames[i], static_cast<unsigned long long>(g_reached[i]));
  std::fprintf(stderr, " most_over_budget_ms=%lld\n", static_cast<long long>(g_most_over_ms));
}

script g_script;
SessionEdge* g_edge = nullptr;  // made once, for the life of the process
int32_t g_idle_cycles = 0;  // idle input cycles since the last packet arrived
Session_Id g_last_requested{};  // session id of the latest session request this side sent
int g_nesting = 0;
peer_handle g_host = kNoPeer, g_direct = kNoPeer, g_old = kNoPeer, g_remote = kNoPeer, g_prod = kNoPeer;
// Edge state of the input.
int g_lock_held_tests = 0;       // the lock answers held for this many tests (-1: for good)
bool g_portmapper_is_down = false;
int g_end_after_exchanges = -1;  // the end signal comes after this many more exchanges
peer_handle g_next_peer = kNoPeer;  // the next call goes to this peer
int g_slow_peeks = 0;            // our module leaves this many next queue peeks unanswered
Session_Id g_last_aborted{};     // the latest session this side aborted
bool g_have_aborted = false;
Session_Id g_asked_again{};      // an aborted session asked for again, until its abort is seen
bool g_asking_again = false;
bool g_module_failed = false;    // a queue peek at our module failed for good
int g_prod_listener = -1;        // where prod-mode peers take their prods
uint16_t g_prod_port = 0;
int64_t g_jumped_ms = 0;         // time the script moved the clock by on its own

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "session engine fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

void parse(const uint8_t* data, size_t size) {
  static constexpr size_t kBodySize[5] = {4, 12, 10, 5, 1};
  g_script = script{};
  size_t at = 0;
  while (at < size) {
    const int tag = data[at++] % 5;
    uint8_t b[12] = {};
    for (size_t i = 0; i < kBodySize[tag] && at < size; ++i) b[i] = data[at++];
    switch (tag) {
      case 0:
        if (g_script.actions.size() < kMaxActions) g_script.actions.push_back(action_plan{b[0], b[1], b[2], b[3]});
        break;
      case 1:
        if (g_script.packets.size() < kMaxPackets) {
          g_script.packets.push_back(packet_plan{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]});
        }
        break;
      case 2:
        if (g_script.module_count < kMaxModuleReplies) {
          ++g_script.module_count;
          g_script.module[b[0] % kModuleQueues].push_back(
              module_plan{b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]});
        }
        break;
      case 3:
        if (g_script.answers.size() < kMaxAnswers) g_script.answers.push_back(answer_plan{b[0], b[1], b[2], b[3], b[4]});
        break;
      default:
        if (b[0] < 0x80) {
          if (g_script.create_failures.size() < kMaxClientFailures) g_script.create_failures.push_back(b[0] % 8);
        } else if (g_script.edges.size() < kMaxEdges) {
          g_script.edges.push_back(edge_plan{g_script.actions.size(), static_cast<uint8_t>((b[0] >> 4) % 8),
                                             static_cast<uint8_t>(b[0] % 16)});
        }
        break;
    }
  }
}

// ---- clock ------------------------------------------------------------------------------------

void advance_ms(int64_t ms) { g_edge->advance_ms(ms); }

int64_t ms_between(const time_value& from, const time_value& to) {
  return (static_cast<int64_t>(to.seconds) - from.seconds) * 1000 + (to.microseconds - from.microseconds) / 1000;
}

int64_t timeout_ms(timeval timeout) {
  return static_cast<int64_t>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
}

// A call that times out takes its whole time-out (a module's at most 300 s).
void wait_out(timeval timeout) {
  const int64_t ms = timeout_ms(timeout);
  advance_ms(ms > 300000 ? 300000 : ms);
}

// ---- the end signal ------------------------------------------------------------------------

void raise_end() {
  if (end_signal_received() != 0) return;
  reach(run_budget_left_ms() >= 0 ? kReachEndInRun : kReachEndBetween);
  std::raise(SIGTERM);
}

// Every exchange and every idle input cycle counts down to a planned end signal, and
// shows the reach of the partner's liveness check.
int32_t g_liveness_seen = 0;
void count_exchange() {
  if (g_end_after_exchanges > 0 && --g_end_after_exchanges == 0) {
    g_end_after_exchanges = -1;
    raise_end();
  }
  const int32_t cycles = engine_globals().no_input_cycles;
  if (cycles > 0 && cycles % 100 == 0 && cycles != g_liveness_seen) {
    g_liveness_seen = cycles;
    reach(kReachLiveness);
  }
}

// ---- addresses and ids ---------------------------------------------------------------------

PeerChannelAddress address(int32_t program, uint8_t last_byte = 1) {
  PeerChannelAddress a{};
  a.address_type = 1;
  a.rpcnum = program;
  a.rpcversion = 2;
  a.netaddr[0] = 127;
  a.netaddr[3] = last_byte;
  a.netaddr_length = 4;
  return a;
}

// The addresses a packet or message says it comes from: (request address, module address).
void sender_addresses(uint8_t selector, PeerChannelAddress* request, PeerChannelAddress* mm) {
  const PeerChannelAddress none{};
  switch (selector % 8) {
    case 0: *request = address(kHostProgram); *mm = address(kHostMmProgram); break;
    case 1: *request = address(kHostProgram); *mm = none; break;
    case 2: *request = address(kDirectProgram); *mm = address(kDirectMmProgram); break;
    case 3: *request = address(kStrangerProgram, 5); *mm = address(kStrangerMmProgram, 5); break;
    case 4: *request = address(kStrangerProgram, 5); *mm = address(kHostMmProgram); break;
    // The host from another address of its machine.
    case 5: *request = address(kHostProgram, 2); *mm = address(kHostMmProgram, 2); break;
    case 6: *request = address(kOwnProgram); *mm = address(kOwnMmProgram); break;
    default: *request = address(kOldProgram); *mm = address(kOldMmProgram); break;
  }
}

Session_Id chosen_session_id(uint8_t selector, uint8_t value) {
  Session_Id current{};
  if (!get_current_session_id(&current)) current = g_last_requested;
  switch (selector % 8) {
    case 0: return current;
    case 1: return Session_Id{current.serial + 2, current.process_id, current.host_number, current.microseconds};
    case 2: return Session_Id{};
    case 3: return Session_Id{-1, 0, 0, 0};
    case 4: return Session_Id{-1, 77, 0, 0};
    case 5: return Session_Id{0, 1234, 7, 1};
    case 6: return Session_Id{-6, 1234, 7, 1};
    default: return Session_Id{1000 + value, 4242, 0x0505, value};
  }
}

int32_t chosen_request_id(uint8_t selector, uint8_t value) {
  const int32_t last = get_last_request_id();
  switch (selector % 8) {
    case 0: return last;
    case 1: return -last;
    case 2: return get_accepted_request_id();
    case 3: return 0;
    case 4: return -(last + 1);
    case 5: return -(value % 16 + 1);  // a request for a new session
    case 6: return value % 16 + 1;     // a request within an existing session
    default: return static_cast<int8_t>(value);
  }
}

// ---- XDR bytes ------------------------------------------------------------------------------

// An XDR writer over one of a few static buffers (writers nest when a decode makes calls of
// its own), so that the many small exchanges of a run allocate nothing.
constexpr int kWireDepth = 8;
char g_wire_buffers[kWireDepth][kWireBytes];
int g_wire_depth = 0;

struct wire {
  char* bytes;
  bool own;
  XDR x{};
  size_t payload_at = 0;  // where the payload starts (set by the writer of a packet)
  wire() : own(g_wire_depth >= kWireDepth) {
    bytes = own ? new char[kWireBytes] : g_wire_buffers[g_wire_depth];
    ++g_wire_depth;
    xdrmem_create(&x, bytes, static_cast<u_int>(kWireBytes), XDR_ENCODE);
  }
  ~wire() {
    xdr_destroy(&x);
    --g_wire_depth;
    if (own) delete[] bytes;
  }
  wire(const wire&) = delete;
  wire& operator=(const wire&) = delete;
  void i32(int32_t v) { xdr_int(&x, &v); }
  void peer_address(PeerChannelAddress a) { xdr_PeerChannelAddress(&x, &a); }
  void sid(Session_Id s) { xdr_Session_Id(&x, &s); }
  void message(mm_session_message m) { xdr_mm_session_message(&x, &m); }
  void mark_payload() { payload_at = xdr_getpos(&x); }
  // The length of the bytes in the planned shape: 0 whole, 1 without the payload, 2 with
  // one stray word after it, 3 with two stray bytes after it, 4 cut in half.
  size_t finish(int shape) {
    if (shape == 2) i32(0x5A5A5A5A);
    size_t n = xdr_getpos(&x);
    if (shape == 1) n = payload_at;
    if (shape == 3 && n + 2 <= kWireBytes) {
      bytes[n] = 1;
      bytes[n + 1] = 2;
      n += 2;
    }
    if (shape == 4) n /= 2;
    return n;
  }
};

bool decode(wire& w, int shape, xdrproc_t routine, void* target) {
  const size_t size = w.finish(shape);
  return SessionEdge::decode(w.bytes, size, routine, target);
}

// Header words of a transport packet as a peer writes them.
void packet_header(wire& w, const comm17_header& h) {
  w.i32(h.comm_version);
  w.i32(0);
  w.i32(h.interface);
  w.i32(h.function);
  w.i32(h.interface_version);
  w.i32(h.data_kind);
  if (h.comm_version >= 2) w.i32(h.id);
  w.i32(h.may_return_callback);
  w.peer_address(h.request_address);
  w.peer_address(h.msg_module_address);
  w.sid(h.session_id);
  w.mark_payload();
}

// A payload as the test interfaces code it: the worker's call replies carry a flag word
// (0: the value follows), the calls back carry the value alone.
void natural_payload(wire& w, const comm17_header& h, int32_t value) {
  if (h.data_kind == QUESTION) {
    w.i32(value);
  } else if (h.data_kind == ACK_WITH_REPLY || h.data_kind == REPLY_TRANSFER) {
    if (h.interface == kCallInterface || h.interface == kOldInterface) w.i32(0);
    w.i32(value);
  }
}

// ---- clients: scripted peers and message modules ---------------------------------------------

// Module replies: the next planned one for the procedure, honouring its skip count.
bool take_module_plan(int queue, module_plan* out) {
  std::deque<module_plan>& q = g_script.module[queue];
  if (q.empty()) return false;
  if (q.front().skip % 16 != 0) {
    q.front().skip = static_cast<uint8_t>(q.front().skip % 16 - 1);
    return false;
  }
  *out = q.front();
  q.pop_front();
  return true;
}

mm_session_message planned_message(const module_plan& p) {
  static constexpr int32_t kMsgTypes[] = {SM_MSG_NULL, SM_MSG_REQUEST, SM_MSG_ACCEPT, SM_MSG_REJECT,
                                          SM_MSG_CANCEL, SM_MSG_ABORT, 9};
  static constexpr int32_t kIncarnations[] = {7, 0, 8, 1};
  mm_session_message m{};
  m.msg_type = kMsgTypes[p.msg_type % 7];
  // 0x80: the session an edge operation asks for again.
  m.session_id = p.sid == 0x80 && g_asking_again ? g_asked_again : chosen_session_id(p.sid, p.value);
  m.request_id = chosen_request_id(p.rid, p.value);
  sender_addresses(p.sender, &m.request_address, &m.msg_module_address);
  m.reason = (p.extra >> 1) % 8;
  m.incarnation = kIncarnations[(p.extra >> 4) % 4];
  return m;
}

int32_t module_reply_type(uint32_t procedure) {
  switch (procedure) {
    case kMmProcMessage: return SM_TYPE_MESSAGE;
    case kMmProcAreYouAlive: return SM_TYPE_ARE_YOU_ALIVE;
    case kMmProcGetNext: return SM_TYPE_GET_NEXT;
    case kMmProcGetNextSession: return SM_TYPE_GET_NEXT_SESSION;
    case kMmProcPeekRequests: return SM_TYPE_PEEK_REQUESTS;
    case kMmProcDelete: return SM_TYPE_DELETE;
    case kMmProcGetVersion: return kSmTypeGetVersion;
    case kMmProcGetNextForRequest: return kSmTypeGetNextForRequest;
    case kMmProcShutdown: return kSmTypeShutdown;
    default: return SM_TYPE_NULL;
  }
}

// A queue peek at our own module that failed: cut short by the run's budget, or for good
// (the module had its whole time-out, or it answered with a broken reply or an error).
void note_peek_failure(const EdgeClient& client, uint32_t procedure, clnt_stat status, timeval timeout) {
  if (!client.own_module || procedure != kMmProcPeekRequests || end_signal_received() != 0) return;
  if (status == RPC_TIMEDOUT && timeout_ms(timeout) < 300000) {
    reach(kReachModuleCutShort);
  } else {
    g_module_failed = true;
  }
}

clnt_stat module_call(const EdgeClient& client, uint32_t procedure, const mm_request* request, xdrproc_t results,
                      void* reply, timeval timeout) {
  if (request != nullptr && procedure == kMmProcMessage && request->type == SM_TYPE_MESSAGE) {
    const mm_session_message& m = request->u.message;
    if (m.msg_type == SM_MSG_REQUEST) g_last_requested = m.session_id;
    if (m.msg_type == SM_MSG_ABORT) {
      if (g_asking_again && compare_session_ids(&m.session_id, &g_asked_again) == 0) {
        reach(kReachAskedAgain);
        g_asking_again = false;
      }
      g_last_aborted = m.session_id;
      g_have_aborted = true;
    }
  }
  int queue = -1;
  for (int i = 0; i < kModuleQueues; ++i) {
    if (kModuleProcedures[i] == procedure) queue = i;
  }
  if (queue < 0) return RPC_PROCUNAVAIL;
  if (client.own_module && procedure == kMmProcPeekRequests && g_slow_peeks > 0) {
    --g_slow_peeks;
    wait_out(timeout);
    note_peek_failure(client, procedure, RPC_TIMEDOUT, timeout);
    return RPC_TIMEDOUT;
  }
  module_plan plan{};
  const bool planned = take_module_plan(queue, &plan);
  int shape = 0;
  if (planned) {
    switch (plan.status % 8) {
      case 4:
        wait_out(timeout);
        note_peek_failure(client, procedure, RPC_TIMEDOUT, timeout);
        return RPC_TIMEDOUT;
      case 5: note_peek_failure(client, procedure, RPC_CANTRECV, timeout); return RPC_CANTRECV;
      case 6: note_peek_failure(client, procedure, RPC_PROCUNAVAIL, timeout); return RPC_PROCUNAVAIL;
      case 7: shape = 4; break;
      default: break;
    }
  }
  wire w;
  int32_t type = module_reply_type(procedure);
  if (planned) {
    switch (plan.type % 4) {
      case 1: type = SM_TYPE_ERROR; break;
      case 2: type = type + 1; break;
      case 3: if (plan.value % 2 == 1) type = SM_TYPE_NULL; break;
      default: break;
    }
  }
  w.i32(type);
  static constexpr int32_t kIncarnations[] = {7, 0, 8, 1};
  static constexpr int32_t kVersions[] = {2, 1, 0, 3, -1};
  if (type == SM_TYPE_ERROR) {
    w.i32(plan.value);
  } else if (type == module_reply_type(procedure)) {
    switch (procedure) {
      case kMmProcMessage:
      case kMmProcAreYouAlive:
        w.i32(planned ? kIncarnations[plan.value % 4] : 7);
        break;
      case kMmProcGetVersion:
        w.i32(planned ? kVersions[plan.value % 5] : 2);
        break;
      case kMmProcGetNext:
      case kMmProcGetNextSession:
      case kMmProcGetNextForRequest:
        if (!planned || plan.value == 0) {
          w.i32(0);
        } else {
          w.i32(plan.value);
          w.message(planned_message(plan));
        }
        break;
      case kMmProcPeekRequests: {
        std::vector<module_plan> entries;
        if (planned && plan.value != 0) entries.push_back(plan);
        // A chained plan takes the following peek plans into the same list.
        bool more = planned && (plan.extra & 1) != 0;
        std::deque<module_plan>& q = g_script.module[queue];
        while (more && !q.empty() && static_cast<int>(entries.size()) < kMaxPeekEntries) {
          entries.push_back(q.front());
          more = (q.front().extra & 1) != 0;
          q.pop_front();
        }
        w.i32(static_cast<int32_t>(entries.size()));
        for (const module_plan& e : entries) {
          w.i32(e.value == 0 ? 1 : e.value);
          w.message(planned_message(e));
        }
        break;
      }
      default:
        break;
    }
  }
  if (decode(w, shape, results, reply)) return RPC_SUCCESS;
  note_peek_failure(client, procedure, RPC_CANTDECODERES, timeout);
  return RPC_CANTDECODERES;
}

// The peer's answer to a packet this side sends.
clnt_stat packet_call(const comm17_packet* sent, xdrproc_t results, void* answer, timeval timeout) {
  answer_plan plan{};
  const bool planned = !g_script.answers.empty();
  if (planned) {
    plan = g_script.answers.front();
    g_script.answers.pop_front();
  }
  int shape = 0;
  switch (plan.status % 8) {
    case 3: wait_out(timeout); return RPC_TIMEDOUT;
    case 4: return RPC_CANTRECV;
    case 5: return RPC_CANTSEND;
    case 6: return RPC_SYSTEMERROR;
    case 7: shape = 4; break;
    default: shape = plan.payload % 4; break;
  }
  comm17_header h = sent->header;
  const int32_t natural = h.data_kind == QUESTION && h.may_return_callback == MRC_REPLY_IN_ACK ? ACK_WITH_REPLY : ACK;
  static constexpr int32_t kKinds[] = {0, ACK, ACK_WITH_REPLY, QUESTION, REPLY_TRANSFER, ACK_ABORTED, SKIP};
  h.data_kind = plan.kind % 7 == 0 ? natural : kKinds[plan.kind % 7];
  switch (plan.mismatch % 6) {
    case 1: h.function += 1; break;
    case 2: h.interface += 1; break;
    case 3: h.session_id.serial += 2; break;
    case 4: h.comm_version = 1; break;
    case 5: h.comm_version = 3; break;
    default: break;
  }
  wire w;
  packet_header(w, h);
  natural_payload(w, h, plan.value);
  return decode(w, shape, results, answer) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

// Any other call (the old framing's sends): a flag word and a value.
clnt_stat plain_call(xdrproc_t results, void* answer) {
  answer_plan plan{};
  if (!g_script.answers.empty()) {
    plan = g_script.answers.front();
    g_script.answers.pop_front();
  }
  if (plan.status % 8 >= 3) return RPC_CANTRECV;
  wire w;
  w.i32(plan.value % 4);
  w.i32(plan.value);
  return decode(w, 0, results, answer) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

// Every call of the layer: each exchange takes its time on the clock and counts towards a
// planned end signal.
clnt_stat edge_call(EdgeCall& call) {
  advance_ms(kExchangeMs);
  count_exchange();
  if (session_stack_depth() == kSessionStackCapacity) reach(kReachStackFull);
  if (end_signal_received() != 0) {
    // The end signal shut the call's socket down: it fails at once.
    return RPC_CANTRECV;
  }
  if (!SessionEdge::encode(call.arguments_routine, call.arguments, nullptr)) return RPC_CANTENCODEARGS;
  if (const mm_request* request = call.module_request()) {
    return module_call(call.client, static_cast<uint32_t>(call.procedure), request, call.results_routine,
                       call.results, call.timeout);
  }
  if (const comm17_packet* packet = call.packet()) {
    return packet_call(packet, call.results_routine, call.results, call.timeout);
  }
  return plain_call(call.results_routine, call.results);
}

// Client creation takes an exchange's time and fails where the script says.
bool edge_allows_client(const PeerChannelAddress&) {
  advance_ms(kExchangeMs);
  if (!g_script.create_failures.empty()) {
    if (g_script.create_failures.front() == 0) {
      g_script.create_failures.pop_front();
      rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
      return false;
    }
    --g_script.create_failures.front();
  }
  return true;
}

// ---- inbound connections ---------------------------------------------------------------------

struct connection {
  int fd = -1;
  SVCXPRT* transport = nullptr;
  bool due = false;          // the head packet is ready on this connection
  bool close_after = false;  // the packet just read was the connection's last
  bool fail_replies = false;
  std::vector<char> arguments;  // the packet just read
  char verifier[MAX_AUTH_BYTES] = {};
};
connection g_connections[kConnections];
uint32_t g_xid = 0;

connection* connection_of(SVCXPRT* transport) {
  for (connection& c : g_connections) {
    if (c.transport == transport) return &c;
  }
  return nullptr;
}

connection& connection_of_packet(const packet_plan& p) { return g_connections[p.flags % kConnections]; }

void incoming_packet(const packet_plan& p, std::vector<char>* out, uint32_t* program, uint32_t* version, uint32_t* procedure) {
  session_stack_entry top{};
  const bool has_top = top_session_stack_entry(&top);
  static constexpr int32_t kKinds[] = {QUESTION, ACK_WITH_REPLY, ACK, REPLY_TRANSFER, ACK_ABORTED, SKIP, 9};
  static constexpr int32_t kMrc[] = {MRC_REPLY_LATER, MRC_REPLY_IN_ACK, MRC_NO_REPLY, MRC_NO_ACK_NO_REPLY, 7};
  static constexpr int32_t kVersions[] = {2, 1, 0, 3};
  comm17_header h{};
  h.data_kind = kKinds[p.kind % 7];
  const bool question = h.data_kind == QUESTION;
  switch (p.iface % 6) {
    case 0: h.interface = question ? kCallbackInterface : (has_top ? top.prod : kCallInterface); break;
    case 1: h.interface = kCallbackInterface; break;
    case 2: h.interface = kCallInterface; break;
    case 3: h.interface = kOldInterface; break;
    case 4: h.interface = 11; break;
    default: h.interface = 99; break;
  }
  static constexpr int32_t kFunctions[] = {0, kFnAnswer, kFnNoService, kFnFails, kFnNoCoder,
                                           kFnCallCaller, kFnCallHost, kFnServe, kFnPump};
  switch (p.func % 10) {
    case 0: h.function = question ? kFnAnswer : (has_top ? top.request_func : kFnAnswer); break;
    case 9: h.function = 0x10000 | p.value; break;
    default: h.function = kFunctions[p.func % 10]; break;
  }
  const int32_t top_id = has_top ? top.request_id : 0;
  switch (p.id % 5) {
    case 0: h.id = top_id; break;
    case 1: h.id = 0; break;
    case 2: h.id = get_last_request_id(); break;
    case 3: h.id = top_id + 1; break;
    default: h.id = static_cast<int8_t>(p.value); break;
  }
  h.may_return_callback = kMrc[p.mrc_cv % 5];
  h.comm_version = kVersions[(p.mrc_cv >> 4) % 4];
  h.interface_version = (p.flags & 0x80) != 0 ? 1 : 0;
  sender_addresses(p.sender, &h.request_address, &h.msg_module_address);
  h.session_id = chosen_session_id(p.sid, p.value);
  wire w;
  packet_header(w, h);
  natural_payload(w, h, p.value);
  *program = static_cast<uint32_t>(kOwnProgram);
  *version = 2;
  *procedure = static_cast<uint32_t>(h.function);
  switch ((p.flags >> 4) % 8) {
    case 5: *procedure = 0; break;
    case 6: *version = 1; break;
    case 7: *program += 0x77; break;
    default: break;
  }
  const size_t size = w.finish(p.payload % 4);
  out->assign(w.bytes, w.bytes + size);
}

bool_t transport_recv(SVCXPRT* transport, rpc_msg* message) {
  connection* c = connection_of(transport);
  if (c == nullptr || !c->due || g_script.packets.empty() || &connection_of_packet(g_script.packets.front()) != c) {
    return FALSE;
  }
  const packet_plan p = g_script.packets.front();
  g_script.packets.pop_front();
  c->due = false;
  g_idle_cycles = 0;
  advance_ms(static_cast<int64_t>(p.jump) * 125);
  g_jumped_ms += static_cast<int64_t>(p.jump) * 125;
  c->close_after = (p.flags & 0x04) != 0;
  c->fail_replies = (p.flags & 0x08) != 0;
  uint32_t program = 0, version = 0, procedure = 0;
  incoming_packet(p, &c->arguments, &program, &version, &procedure);
  message->rm_xid = ++g_xid;
  message->rm_direction = CALL;
  message->rm_call.cb_rpcvers = 2;
  message->rm_call.cb_prog = program;
  message->rm_call.cb_vers = version;
  message->rm_call.cb_proc = procedure;
  message->rm_call.cb_cred.oa_flavor = AUTH_NONE;
  message->rm_call.cb_cred.oa_length = 0;
  message->rm_call.cb_verf.oa_flavor = AUTH_NONE;
  message->rm_call.cb_verf.oa_length = 0;
  return TRUE;
}

xprt_stat transport_stat(SVCXPRT* transport) {
  connection* c = connection_of(transport);
  if (c == nullptr) return XPRT_IDLE;
  if (c->close_after) return XPRT_DIED;
  // The library serves one record of a connection per read; the next waits for its turn.
  return XPRT_IDLE;
}

bool_t transport_getargs(SVCXPRT* transport, xdrproc_t routine, void* arguments) {
  connection* c = connection_of(transport);
  if (c == nullptr) return FALSE;
  return SessionEdge::decode(c->arguments.data(), c->arguments.size(), routine, arguments) ? TRUE : FALSE;
}

bool_t transport_reply(SVCXPRT* transport, rpc_msg* message) {
  static std::vector<char> buffer(kWireBytes);
  XDR x{};
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool encoded = xdr_replymsg(&x, message) != 0;
  xdr_destroy(&x);
  connection* c = connection_of(transport);
  return encoded && c != nullptr && !c->fail_replies ? TRUE : FALSE;
}

CALLS_AS_THE_LIBRARY bool_t transport_freeargs(SVCXPRT*, xdrproc_t routine, void* arguments) {
  XDR x{};
  x.x_op = XDR_FREE;
  return routine(&x, arguments);
}

void close_connection(connection& c);
void transport_destroy(SVCXPRT* transport) {
  connection* c = connection_of(transport);
  if (c != nullptr) close_connection(*c);
}

bool_t transport_control(SVCXPRT*, const u_int, void*) { return FALSE; }

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using transport_ops2 = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops2)>>;
const transport_ops g_transport_ops = {transport_recv, transport_stat, transport_getargs, transport_reply,
                                transport_freeargs, transport_destroy};
const transport_ops2 g_transport_ops2 = {transport_control};

void open_connection(connection& c) {
  auto* transport = static_cast<SVCXPRT*>(std::calloc(1, sizeof(SVCXPRT)));
  auto* extension = static_cast<SVCXPRT_EXT*>(std::calloc(1, sizeof(SVCXPRT_EXT)));
  transport->xp_fd = c.fd;
  transport->xp_ops = &g_transport_ops;
  transport->xp_ops2 = &g_transport_ops2;
  transport->xp_p3 = extension;
  transport->xp_verf.oa_base = c.verifier;
  xprt_register(transport);
  c.transport = transport;
  c.due = c.close_after = c.fail_replies = false;
}

void close_connection(connection& c) {
  SVCXPRT* transport = c.transport;
  if (transport == nullptr) return;
  c.transport = nullptr;
  xprt_unregister(transport);
  std::free(transport->xp_p3);
  std::free(transport);
}

// The wait for input: the head packet is ready once its delay of idle cycles has passed and
// its connection is watched; otherwise the wait takes its time.
int fake_poll(pollfd* fds, nfds_t count, int milliseconds) {
  count_exchange();
  if (session_stack_depth() == kSessionStackCapacity) reach(kReachStackFull);
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  if (!g_script.packets.empty()) {
    const packet_plan& head = g_script.packets.front();
    connection& c = connection_of_packet(head);
    if (c.transport == nullptr) {
      open_connection(c);  // the peer connects again; it is watched from the next cycle
    } else if (g_idle_cycles >= head.delay) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == c.fd) {
          fds[i].revents = POLLIN;
          c.due = true;
          return 1;
        }
      }
    }
  }
  ++g_idle_cycles;
  advance_ms(milliseconds);
  return 0;
}

// A sleep (the edge has moved the clock): the peer of the next packet connects again.
void after_sleep(int64_t) {
  if (!g_script.packets.empty()) {
    connection& c = connection_of_packet(g_script.packets.front());
    if (c.transport == nullptr) open_connection(c);
  }
}

// ---- the test interfaces and the worker's services ---------------------------------------------

struct out_record {  // the served call's result, laid out as the worker's reply records
  int32_t flag;
  uint32_t procedure;
  int32_t value;
};

bool_t call_arguments(XDR* x, void* record) {
  if (x->x_op == XDR_FREE) return TRUE;
  return xdr_int(x, static_cast<int*>(record));
}

bool_t call_results(XDR* x, void* record) {
  auto** reply = static_cast<rpc_reply_record**>(record);
  if (x->x_op == XDR_FREE) return TRUE;
  if (*reply == nullptr || !xdr_int(x, &(*reply)->reply_flag)) return FALSE;
  return (*reply)->reply_flag != 0 || xdr_int(x, static_cast<int*>((*reply)->result));
}

bool_t callback_arguments(XDR* x, void* record) {
  auto** slot = static_cast<int32_t**>(record);
  if (x->x_op == XDR_FREE) {
    delete *slot;
    *slot = nullptr;
    return TRUE;
  }
  if (*slot == nullptr) {
    if (x->x_op != XDR_DECODE) return FALSE;
    *slot = new int32_t(0);
  }
  return xdr_int(x, *slot);
}

bool_t callback_results(XDR* x, void* record) {
  auto** out = static_cast<out_record**>(record);
  if (x->x_op == XDR_FREE) return TRUE;
  return *out != nullptr && xdr_int(x, &(*out)->value);
}

xdr_record_routine call_argument_routine(int32_t f) { return f == kFnNoCoder ? nullptr : call_arguments; }
xdr_record_routine call_result_routine(int32_t f) { return f == kFnNoCoder ? nullptr : call_results; }
xdr_record_routine callback_argument_routine(int32_t f) { return f == kFnNoCoder ? nullptr : callback_arguments; }
xdr_record_routine callback_result_routine(int32_t f) { return f == kFnNoCoder ? nullptr : callback_results; }

xdr_routine_getter request_getter(int32_t interface, int32_t version) {
  if (version != 0) return nullptr;
  if (interface == kCallInterface || interface == kOldInterface) return call_argument_routine;
  if (interface == kCallbackInterface) return callback_argument_routine;
  return nullptr;
}

xdr_routine_getter reply_getter(int32_t interface, int32_t version) {
  if (version != 0) return nullptr;
  if (interface == kCallInterface || interface == kOldInterface) return call_result_routine;
  if (interface == kCallbackInterface) return callback_result_routine;
  return nullptr;
}

// One call of the worker to a peer; the status it ends with.
int32_t worker_call(peer_handle peer, int32_t interface, int32_t function, int32_t argument, time_value timeout,
                    bool with_callback) {
  int32_t result = 0;
  rpc_reply_record record{};
  record.result = &result;
  rpc_reply_record* reply = &record;
  int32_t status = -1;
  if (with_callback) {
    call_peer_with_timeout_callback(peer, interface, function, 0, &argument, &reply, timeout, [] { return 1; },
                                    &status);
  } else {
    call_peer(peer, interface, function, 0, &argument, &reply, timeout, &status);
  }
  return status;
}

void release_out(service_release* closure, void* data) {
  delete static_cast<out_record*>(data);
  delete closure;
}

// What a service does besides answering: nested runs of the engine, bounded in depth.
void nested_work(int32_t function) {
  if (g_nesting >= kMaxNesting) return;
  ++g_nesting;
  switch (function) {
    case kFnCallCaller: {
      peer_handle caller = kNoPeer;
      get_handle_to_last_caller(&caller);
      worker_call(caller, kCallInterface, kFnAnswer, 3, time_value{1, 0}, false);
      break;
    }
    case kFnCallHost:
      worker_call(g_host, kCallInterface, kFnAnswer, 4, time_value{1, 0}, false);
      break;
    case kFnServe:
      service_pending_call(time_value{0, 200000});
      break;
    case kFnPump:
      pump_service_requests(time_value{0, 50000}, time_value{0, 200000});
      break;
    default:
      break;
  }
  --g_nesting;
}

int32_t answering_service(int32_t function, void** request_slot, service_release* argument_release, void** out_data,
                          service_release** out_release) {
  const auto* argument = static_cast<const int32_t*>(*request_slot);
  const int32_t value = argument != nullptr ? *argument : -1;
  if (argument_release != nullptr) argument_release->release(argument_release, request_slot);
  nested_work(function);
  *out_data = new out_record{0, 0, value + 1000};
  *out_release = new service_release{release_out, nullptr};
  return 1;
}

template <int32_t Function>
int32_t service(void** request_slot, service_release* argument_release, void** out_data,
                service_release** out_release) {
  return answering_service(Function, request_slot, argument_release, out_data, out_release);
}

int32_t failing_service(void** request_slot, service_release* argument_release, void**, service_release**) {
  if (argument_release != nullptr) argument_release->release(argument_release, request_slot);
  return 0;
}

service_function service_for(int32_t function) {
  switch (function) {
    case kFnNoService: return nullptr;
    case kFnFails: return failing_service;
    case kFnCallCaller: return service<kFnCallCaller>;
    case kFnCallHost: return service<kFnCallHost>;
    case kFnServe: return service<kFnServe>;
    case kFnPump: return service<kFnPump>;
    default: return service<kFnAnswer>;
  }
}

service_fcn_gen service_generator(int32_t interface, int32_t version) {
  return interface == kCallbackInterface && version == 0 ? service_for : nullptr;
}

// ---- the lock, the portmapper and the prod port ---------------------------------------------

// Our module's lock: held while the script says so; a wait on a held lock takes its time.
int32_t fake_lock_test(NamedMutex*, int timeout_ms) {
  if (g_lock_held_tests == 0) return 0;
  if (g_lock_held_tests > 0) --g_lock_held_tests;
  reach(kReachLockHeld);
  if (timeout_ms > 0) {
    reach(kReachLockWait);
    advance_ms(timeout_ms);
  }
  return 1;
}

bool fake_portmapper_answers() {
  if (g_portmapper_is_down) reach(kReachPortmapperDown);
  return !g_portmapper_is_down;
}

// A listening socket on the loopback host stands for the prod ports of prod-mode peers;
// what it took is closed after each action.
void open_prod_listener() {
  g_prod_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (g_prod_listener < 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (bind(g_prod_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(g_prod_listener, 64) != 0 ||
      getsockname(g_prod_listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    close(g_prod_listener);
    g_prod_listener = -1;
    return;
  }
  g_prod_port = ntohs(at.sin_port);
}

void close_taken_prods() {
  if (g_prod_listener < 0) return;
  for (;;) {
    const int fd = accept4(g_prod_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    reach(kReachProdSent);
    close(fd);
  }
}

// The payload coders of the scripted interfaces; marks on every function of the worker's
// calls make them answer inside the acknowledgement.
constexpr int32_t kMarkedFunctions = 128;
payload_coder_table g_coders{};

payload_coder_entry coders_of(int32_t interface) {
  return payload_coder_entry{1, interface, 0, request_getter(interface, 0), reply_getter(interface, 0),
                             service_generator(interface, 0)};
}

void set_may_call_back(int32_t may) {
  mark_every_function(&g_coders, may == 0, kMarkedFunctions);
}

// ---- set-up, actions and checks ------------------------------------------------------------

void set_up_once() {
  static bool done = false;
  if (done) return;
  done = true;
  set_ipv6_mode(kIpv4OnlyMode);
  set_session_host_number(0x0102);
  // Descriptor numbers for the connections; they are never read, only watched by the fake wait.
  for (connection& c : g_connections) c.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  open_prod_listener();
  // The end signals as the worker installs them; each input starts with none received.
  install_end_signals();
  std::atexit(print_reach_table);
  g_edge = new SessionEdge(SessionEdge::Clock::fake);
  g_edge->on_call = edge_call;
  g_edge->allow_client = edge_allows_client;
  g_edge->on_poll = fake_poll;
  g_edge->on_sleep = after_sleep;
  g_edge->portmapper_answers = fake_portmapper_answers;
  g_edge->module_lock_test = fake_lock_test;
  g_coders.interfaces[0] = coders_of(kCallInterface);
  g_coders.interfaces[1] = coders_of(kOldInterface);
  g_coders.interfaces[2] = coders_of(kCallbackInterface);
  set_payload_coders(&g_coders);
  static SVCXPRT registration{};
  svc_register(&registration, static_cast<rpcprog_t>(kOwnProgram), 2, peer_dispatch_sunrpc_VER_2_0, 0);
}

void reset_layer() {
  for (connection& c : g_connections) {
    if (c.transport != nullptr) transport_forget_call(c.transport);
    close_connection(c);
    c.arguments.clear();
  }
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  clear_current_caller_handle();
  session_messages_reset();
  mm_client_reset();
  reset_session_engine_globals();
  reset_transport_state();
  forget_own_addresses();
  set_session_serial_counter(2);
  g_last_requested = Session_Id{};
  g_idle_cycles = 0;
  g_nesting = 0;
}

// The peers of the script, with this process's own addresses: what the communication
// layer's start leaves.
void start_layer() {
  const PeerChannelAddress own = address(kOwnProgram);
  const PeerChannelAddress own_mm = address(kOwnMmProgram);
  register_cback_service_address("fuzz", &own);
  set_msg_module_address("fuzz", &own_mm);
  set_msg_module_alive(1);
  set_comm_layer_initialized(1);
  const PeerChannelAddress host = address(kHostProgram), host_mm = address(kHostMmProgram);
  add_host_peer("host", &host_mm, &g_host);
  set_peer_out_request_address(g_host, &host);
  const PeerChannelAddress direct = address(kDirectProgram), direct_mm = address(kDirectMmProgram);
  add_peer_entry("direct", kCommTypeRpc, 2, &direct_mm, kPeerSkipsNegotiation, &g_direct);
  set_peer_out_request_address(g_direct, &direct);
  const PeerChannelAddress old = address(kOldProgram), old_mm = address(kOldMmProgram);
  add_peer_entry("old", kCommTypeRpc, 0, &old_mm, kPeerWithMsgModule, &g_old);
  set_peer_out_request_address(g_old, &old);
  // A peer whose module lies on another host of the network.
  const PeerChannelAddress remote = address(kRemoteProgram, 9), remote_mm = address(kRemoteMmProgram, 9);
  add_peer_entry("remote", kCommTypeRpc, 2, &remote_mm, kPeerWithMsgModule, &g_remote);
  set_peer_out_request_address(g_remote, &remote);
  // A peer in prod mode: no module of its own; it is woken on its prod port.
  const PeerChannelAddress prod = address(kProdProgram), prod_mm = address(kProdMmProgram);
  add_peer_entry("prod", kCommTypeRpc, 2, &prod_mm, kPeerProdMode, &g_prod);
  set_peer_out_request_address(g_prod, &prod);
  const peer_compat_info compat{0, g_prod_port};
  set_peer_compat_info(g_prod, &compat);
}

void set_up_input() {
  g_edge->now = time_value{1800000000, 0};
  reset_end_state_for_tests();
  reset_layer();
  for (connection& c : g_connections) open_connection(c);
  start_layer();
  g_lock_held_tests = 0;
  g_portmapper_is_down = false;
  g_end_after_exchanges = -1;
  g_next_peer = kNoPeer;
  g_slow_peeks = 0;
  g_have_aborted = g_asking_again = false;
  g_module_failed = false;
  g_liveness_seen = 0;
}

// A message module marked dead stays so until the communication layer starts again, which
// first shuts the layer down: the session stack, the current session and the inbound
// connections go (the peers are kept here, so that the script can go on with them).
void restart_layer() {
  for (connection& c : g_connections) {
    if (c.transport != nullptr) transport_forget_call(c.transport);
    close_connection(c);
    open_connection(c);
  }
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  set_msg_module_alive(1);
  g_module_failed = false;
}

void check_clean_layer(const char* when);

// Fills the session stack with entries of sessions outside the script, up to `short_by`
// entries short of full; answers how many it pushed.
int32_t fill_session_stack(int32_t short_by) {
  session_stack_entry entry{};
  entry.prod = kCallInterface;
  entry.peer = peer_handle{kPeerSlots - 1, 1};
  entry.session_id = Session_Id{1, 1, 1, 1};
  int32_t pushed = 0;
  while (session_stack_depth() < kSessionStackCapacity - short_by && push_session_stack(&entry)) ++pushed;
  return pushed;
}

int32_t g_fillers = 0;  // entries fill_session_stack pushed for the current action

void apply_edge(const edge_plan& e) {
  const uint8_t p = e.param;
  switch (e.kind) {
    case kEdgeLock:
      g_lock_held_tests = p == 15 ? -1 : p + 1;
      return;
    case kEdgePortmapper:
      g_portmapper_is_down = (p & 1) != 0;
      if ((p & 2) != 0) check_portmapper();
      if ((p & 4) != 0) g_next_peer = g_remote;
      return;
    case kEdgeEnd:
      if (p == 0) {
        raise_end();
      } else {
        g_end_after_exchanges = p;
      }
      return;
    case kEdgeFullStack:
      if (g_fillers == 0) g_fillers = fill_session_stack(p % 4);
      return;
    case kEdgeAskAborted: {
      if (!g_have_aborted) return;
      // A queued request for that session, from the host.
      g_asked_again = g_last_aborted;
      g_asking_again = true;
      module_plan plan{};
      plan.proc = 2;  // the next queued message, as a serve run reads it
      plan.value = 1;
      plan.msg_type = 1;      // REQUEST
      plan.sid = 0x80;        // the session asked again (see planned_message)
      plan.rid = (p & 1) != 0 ? 5 : 6;
      plan.sender = 0;
      g_script.module[2].push_front(plan);
      return;
    }
    case kEdgeShutdown:
      if (g_fillers != 0) return;
      reach(kReachShutdown);
      comm_layer_shutdown();
      check_clean_layer("after the shut-down");
      if (g_edge->live_clients() != 0) fail("a client outlives the shut-down");
      restart_layer();
      start_layer();
      return;
    case kEdgeProd:
      g_next_peer = g_prod;
      if ((p & 1) != 0) {
        const peer_compat_info compat{1, g_prod_port};
        set_peer_compat_info(g_prod, &compat);
      }
      return;
    default:
      g_slow_peeks = p + 1;
      return;
  }
}

// The time a run may take beyond its budget: a module call that began just before the
// budget ran out keeps its 1 s floor, and the abort or cancel notices after it keep their
// 2 s floor (each with its connect); besides, each exchange of the fake edges takes 10 ms.
constexpr int64_t kRunSlackMs = 1000 + 2 * 2000 + 500;

void check_duration(const char* what, time_value start, int64_t budget_ms) {
  const int64_t took = ms_between(start, g_edge->now) - g_jumped_ms;
  if (took - budget_ms > g_most_over_ms) g_most_over_ms = took - budget_ms;
  if (took > budget_ms + kRunSlackMs) {
    std::fprintf(stderr, "%s took %lld ms of a %lld ms budget\n", what, static_cast<long long>(took),
                 static_cast<long long>(budget_ms));
    fail("a run outlasted its budget and the floors");
  }
}

void run_action(const action_plan& a) {
  const time_value start = g_edge->now;
  g_jumped_ms = 0;
  switch (a.op % 4) {
    case 1: {
      const time_value budget{a.a % 4, ((a.a >> 2) % 4) * 250000};
      service_pending_call(budget);
      check_duration("a serve run", start, budget.seconds * 1000LL + budget.microseconds / 1000);
      return;
    }
    case 2:
      // A pump pass polls our module outside any run: each poll may take the module's
      // whole time-out, so only the serve run inside it has a budget (checked as above).
      pump_service_requests(time_value{a.a % 2, ((a.a >> 1) % 8) * 100000}, time_value{a.b % 4, 0});
      return;
    default:
      break;
  }
  peer_handle peer = g_host;
  switch (a.a % 6) {
    case 1: peer = g_direct; break;
    case 2: peer = g_old; break;
    case 3: peer = peer_handle{g_host.array_index, g_host.auth_key + 1}; break;
    case 4: peer = kNoPeer; break;
    case 5: if (!get_handle_to_last_caller(&peer)) peer = g_host; break;
    default: break;
  }
  if (g_next_peer.array_index != -1) {
    peer = g_next_peer;
    g_next_peer = kNoPeer;
  }
  static constexpr int32_t kFunctions[] = {kFnAnswer, 8, kFnNoCoder, kFnCallCaller};
  set_may_call_back((a.b & 0x04) != 0 ? 0 : 1);
  const int32_t interface = (a.b & 0x08) != 0 ? kOldInterface : kCallInterface;
  static constexpr int32_t kTimeoutSeconds[] = {0, 1, 2, 6};
  const time_value timeout{kTimeoutSeconds[a.c % 4], ((a.c >> 2) % 4) * 250000};
  if (portmapper_down() != 0 && same_peer_handle(peer, g_remote)) reach(kReachRemoteNotSent);
  const bool prod_call = same_peer_handle(peer, g_prod);
  worker_call(peer, interface, kFunctions[a.b % 4], a.b, timeout, a.op % 4 == 3);
  if (prod_call) {
    peer_compat_info compat{};
    if (get_peer_compat_info(g_prod, &compat) && compat.prod_flag == 1) reach(kReachProdMarked);
  }
  // A time-out under a second is still a budget of one second for the send and the requests.
  int64_t budget_ms = timeout.seconds * 1000LL + timeout.microseconds / 1000;
  if (budget_ms < 1000) budget_ms = 1000;
  check_duration("a call", start, budget_ms);
}

void check_clean_layer(const char* when) {
  if (session_stack_depth() != g_fillers) {
    std::fprintf(stderr, "%s: %d entries on the session stack\n", when, session_stack_depth());
    fail("the session stack holds entries of a run after it");
  }
  if (engine_globals().pending_count != 0) fail("a received call is left unanswered after a run");
  if (g_fillers == 0 && in_session()) fail("a session is still current after a run");
}

void check_after_action() {
  check_clean_layer("after an action");
  if (msg_module_alive() == 0 && !g_module_failed) fail("our message module was marked dead while it answered");
  if (msg_module_alive() == 0) reach(kReachModuleDead);
  close_taken_prods();
  // The entries that stood for other sessions go; with them the session they made current.
  if (g_fillers != 0) {
    for (; g_fillers > 0; --g_fillers) pop_session_stack(nullptr);
    clear_current_session_id();
    set_abort_flag(0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  parse(data, size);
  if (g_script.actions.empty()) g_script.actions.push_back(action_plan{0, 0, 0, 1});
  set_up_input();
  size_t next_edge = 0;
  const size_t actions = g_script.actions.size();
  for (size_t i = 0; i <= actions; ++i) {
    // A module marked dead is started again first, unless the action keeps it so.
    if (i < actions && (g_script.actions[i].op & 0x04) == 0 && msg_module_alive() == 0) restart_layer();
    while (next_edge < g_script.edges.size() && g_script.edges[next_edge].before_action <= i) {
      apply_edge(g_script.edges[next_edge++]);
    }
    if (i == actions) break;
    run_action(g_script.actions[i]);
    check_after_action();
  }
  if (g_fillers != 0) {
    for (; g_fillers > 0; --g_fillers) pop_session_stack(nullptr);
  }
  reset_layer();
  if (g_edge->live_clients() != 0) fail("a client outlives the session layer's reset");
  reset_end_state_for_tests();
  return 0;
}
