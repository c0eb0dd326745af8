#include "toolkit/session/comm_layer_start.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/host_lookup.h"
#include "platform/kit_diag.h"
#include "platform/named_mutex.h"
#include "platform/process_start.h"
#include "platform/run_mode.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/socket_layer.h"

namespace {

constexpr size_t kExePathMaxBytes = 4096;
constexpr size_t kLocalHostNameWarnBytes = 64;
// How long a module told to shut down, or sent SIGTERM, gets to end.
constexpr int kModuleEndGraceMs = 3000;
// Client creation while the launched module comes up: for the first 5 s (the span of ten
// tries 0.5 s apart) a try every millisecond during the first 100 ms and every 10 ms after,
// so a module that is up after a few milliseconds is reached then and start-up does not
// sit out half a second; then 10 tries 5 s apart (all within the start's time limit).
constexpr int64_t kQuickSpanUs = 5000000;
constexpr int64_t kEagerSpanUs = 100000;
constexpr int32_t kEagerStepUs = 1000;
constexpr int32_t kQuickStepUs = 10000;
constexpr int kSlowTries = 10;
constexpr int32_t kQuickPauseUs = 500000;
constexpr int32_t kSlowPauseUs = 5000000;

// ---- time limits --------------------------------------------------------------------

int64_t micros(const time_value& t) { return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds; }

struct deadline {
  int64_t at;
  static deadline after_seconds(int32_t seconds) {
    return deadline{micros(current_time()) + int64_t{seconds} * 1000000};
  }
  bool passed() const { return micros(current_time()) >= at; }
  int64_t left_us() const {
    const int64_t left = at - micros(current_time());
    return left > 0 ? left : 0;
  }
};

// Sleeps up to us microseconds, never past the deadline.
void pause_within(const deadline& d, int64_t us) {
  const int64_t span = us < d.left_us() ? us : d.left_us();
  if (span <= 0) return;
  time_value t{static_cast<int32_t>(span / 1000000), static_cast<int32_t>(span % 1000000)};
  sleep_timeval(&t);
}

bool guarded_start() {
  const char* value = std::getenv(kGuardedStartSetting);
  return value != nullptr && value[0] != '\0';
}

// ---- the launched module ------------------------------------------------------------

// Ends the launched module and reaps it: one told to shut down gets its grace to end on
// its own, then (as one that was not told) SIGTERM, then SIGKILL.
void stop_started_module(bool told_to_shut_down) {
  const pid_t child = g_session.start.child;
  if (child <= 0) return;
  g_session.start.child = 0;
  process_stop(child, told_to_shut_down ? kModuleEndGraceMs : 0, kModuleEndGraceMs);
}

// The module's end: no client at all when it has ended already (reaped then).
bool started_module_ended() {
  if (g_session.start.child <= 0) return false;
  if (!process_has_ended(g_session.start.child)) return false;
  g_session.start.child = 0;
  return true;
}

void exit_handler() { comm_layer_stop(); }

// Asks the module to end through a client of our own (the cached channel of the session
// layer is not made for a module that failed its start). True when it answered.
bool shut_module_down(CLIENT* client) {
  mm_request request{};
  request.type = kSmTypeShutdown;
  request.u.shutdown_flag = FALSE;
  mm_reply* reply = mm_shutdown_1(&request, client);
  if (reply == nullptr) return false;
  const bool ok = reply->type == kSmTypeShutdown;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  return ok;
}

// The host the module is dialled on: as the session layer's channel to it does.
bool module_host(char* out, size_t size) {
  char local[256] = {};
  if (!tk_get_hostname(local, sizeof local)) return false;
  msg_module_host_name(local, out, size);
  return out[0] != '\0';
}

// ---- local address ------------------------------------------------------------------

void warn_when_loopback() {
  char name[256] = {};
  if (!tk_get_hostname(name, sizeof name)) return;
  name[std::strcspn(name, ".")] = '\0';
  name[kLocalHostNameWarnBytes] = '\0';
  uint8_t bytes[16] = {};
  int32_t length = 0;
  if (!lookup_host_address(name, bytes, &length)) return;
  sockaddr_storage address{};
  char text[INET6_ADDRSTRLEN] = {};
  if (length == 4) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    std::memcpy(&in4->sin_addr, bytes, 4);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  } else if (length == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, bytes, 16);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return;
  }
  if (!is_loopback_address(reinterpret_cast<sockaddr*>(&address))) return;
  stderr_printf("WARNING: %s appears to have the loopback address %s as IP address\n", name, text);
  stderr_printf("This may imply that processes on %s may not be able to connect to non-local processes\n", name);
}

std::string msg_module_exe_path() {
  const char* value = std::getenv(kMsgModuleExeSetting);
  if (value != nullptr && value[0] != '\0') {
    const size_t length = strnlen(value, kExePathMaxBytes + 1);
    return length <= kExePathMaxBytes ? std::string(value, length) : std::string();
  }
  char stored[kRegStringBytes] = {};
  if (get_comm_msg_exe_from_registry(2, stored)) return stored;
  return {};
}

// A reserved port for the transient registrations, bound once and kept for the process.
int reserved_port() {
  if (g_session.start.reserved_socket >= 0) return g_session.start.reserved_port;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The socket takes the family of the host name's address. The cached lookup that gave
  // this host's own address answers it (an IPv4-mapped answer stands for IPv4); only when
  // that finds nothing is the name asked for an address of either family.
  char name[1026] = {};
  if (tk_get_hostname(name, sizeof name)) {
    sockaddr_storage own{};
    socklen_t own_length = 0;
    addrinfo* found = nullptr;
    if (tk_gethostbyname(name, &own, &own_length)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&own);
      hints.ai_family = own.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) ? AF_INET : own.ss_family;
    } else if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
      hints.ai_family = found->ai_family;
    }
    if (found != nullptr) freeaddrinfo(found);
  }
  const int family = hints.ai_family != 0 ? hints.ai_family : AF_INET;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kFallbackReservedPort;
  hints.ai_family = family;
  const uint16_t port = bindresvport(fd, &hints);
  if (port == 65535 || port == 0) {
    close(fd);
    return kFallbackReservedPort;
  }
  g_session.start.reserved_socket = fd;
  g_session.start.reserved_port = port;
  return port;
}

}  // namespace

// ---- transient program numbers ---------------------------------------------------------

uint32_t transient_seed(uint32_t pid) {
  return kTransientFirst + static_cast<uint32_t>((static_cast<uint64_t>(pid) * 20u) % 0x20000000u);
}

uint32_t next_transient_candidate(uint32_t n) {
  if (n < kTransientFirst || n >= kTransientLast) return kTransientFirst;
  return n + 1;
}

int32_t get_transient_rpc_number(uint32_t* out, int32_t version, int protocol) {
  if (out != nullptr) *out = 0;
  const int port = reserved_port();
  if (!g_session.start.transient_seeded) {
    g_session.start.transient = transient_seed(static_cast<uint32_t>(getpid()));
    g_session.start.transient_seeded = true;
  }
  const uint32_t stored = g_session.start.transient;
  uint32_t candidate = next_transient_candidate(stored);
  for (uint32_t tried = 0; tried < kTransientSearchLimit; ++tried, candidate = next_transient_candidate(candidate)) {
    // Once round the whole range: every number is taken.
    if (tried > 0 && candidate == next_transient_candidate(stored)) break;
    if (pmap_set(candidate, static_cast<u_long>(version), protocol, port)) {
      g_session.start.transient = candidate;
      if (out != nullptr) *out = candidate;
      return 1;
    }
  }
  comm_log_printf("get_transient_rpc_number", "no free transient program number");
  return 0;
}

// ---- the inbound channel -------------------------------------------------------------------

int32_t open_in_channel() {
  PeerChannelAddress address{};
  get_cback_service_address(&address);
  SVCXPRT* transport = create_tcp_service_transport();
  uint32_t program = 0;
  bool registered = false;
  bool transient = false;
  if (transport != nullptr) {
    if (address.rpcnum == kRpcNumberUnassigned) {
      program = static_cast<uint32_t>(
          register_transient_program(transport, address.rpcversion, peer_dispatch_sunrpc_VER_2_0, IPPROTO_TCP));
      registered = program != 0;
      transient = registered;
    } else {
      program = static_cast<uint32_t>(address.rpcnum);
      registered = register_rpc_service(transport, program, static_cast<u_long>(address.rpcversion),
                                        peer_dispatch_sunrpc_VER_2_0, IPPROTO_TCP);
    }
  }
  if (!registered) {
    comm_log_printf("open_in_channel", "Unable to Register RPC service \n");
    if (transport != nullptr) svc_destroy(transport);
    return 0;
  }
  g_session.start.in_transport = transport;
  g_session.start.in_program = program;
  g_session.start.in_version = address.rpcversion;
  if (transient) {
    address.rpcnum = static_cast<int32_t>(program);
    if (!register_cback_service_address("open_in_channel", &address)) {
      comm_log_printf("open_in_channel", "register_cback_service_address failed \n");
      close_in_channel();
      return 0;
    }
  }
  return 1;
}

void close_in_channel() {
  if (g_session.start.in_program != 0) {
    for (int32_t version = g_session.start.in_version; version >= 0; --version) {
      svc_unregister(g_session.start.in_program, static_cast<u_long>(version));
      pmap_unset(g_session.start.in_program, static_cast<u_long>(version));
    }
    g_session.start.in_program = 0;
    g_session.start.in_version = 0;
  }
  if (g_session.start.in_transport != nullptr) {
    svc_destroy(g_session.start.in_transport);
    g_session.start.in_transport = nullptr;
  }
}

// ---- the message module --------------------------------------------------------------------

int32_t msg_module_start_timeout_seconds() {
  const char* value = std::getenv(kStartTimeoutSetting);
  if (value == nullptr || value[0] == '\0') return kStartTimeoutDefaultSeconds;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || seconds < 1 || seconds > kStartTimeoutDefaultSeconds) {
    return kStartTimeoutDefaultSeconds;
  }
  return static_cast<int32_t>(seconds);
}

int32_t init_message_module_2(const PeerChannelAddress* address, int32_t flag) {
  constexpr const char* kTag = "init_message_module_2";
  if (address == nullptr || address->address_type != kAddressTypeSockets) return 0;
  ignore_broken_pipe_signal();
  char host[64] = {};
  if (!module_host(host, sizeof host)) return 0;
  const uint32_t program = static_cast<uint32_t>(address->rpcnum);
  const uint32_t version = static_cast<uint32_t>(address->rpcversion);

  // The module needs a moment to listen and register; a module that has ended will never.
  // With the registry's port map its registration is a value written into the map: a
  // pause between tries ends the moment a mapping is written, so the next try comes right
  // after the module registered rather than at the end of the pause. The first try's
  // lookup starts the map's watch, so a registration after it is never missed.
  const bool watched = !use_real_portmapper();
  const auto pause = [&](const deadline& d, int64_t us) {
    const int64_t span = us < d.left_us() ? us : d.left_us();
    if (!watched || nt_reg_pmap_wait_for_change(span) < 0) pause_within(d, span);
  };
  const deadline limit = deadline::after_seconds(msg_module_start_timeout_seconds());
  CLIENT* client = nullptr;
  const int64_t launched_at = micros(current_time());
  // An end signal ends the wait: the start fails and the module is ended by its launcher.
  for (int slow = 0; slow <= kSlowTries;) {
    if (end_signal_received() != 0) break;
    client = rpc_client_create(host, program, version);
    if (client != nullptr || started_module_ended() || limit.passed()) break;
    const int64_t since = micros(current_time()) - launched_at;
    if (since < kQuickSpanUs) {
      pause(limit, since < kEagerSpanUs ? kEagerStepUs : kQuickStepUs);
    } else if (slow++ < kSlowTries) {
      pause(limit, kSlowPauseUs);
    }
  }
  if (client == nullptr) {
    if (end_signal_received() != 0) {
      note_cut_by_end();
      comm_log_printf(kTag, "the process is ending; the module is not waited for");
      return 0;
    }
    stderr_printf("%s\n", clnt_spcreateerror(kTag));
    return 0;
  }
  // The calls below are blocking calls to the module: an end signal shuts their socket,
  // so a call under way fails at once, and none goes out once the process is ending (the
  // end signals' own thread takes the signal while the call blocks it in this thread).
  int module_fd = -1;
  clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&module_fd));
  const end_wake_socket wake(module_fd);
  const auto ended = [&]() {
    if (end_signal_received() == 0) return false;
    note_cut_by_end();
    comm_log_printf(kTag, "the process is ending; the module's start is given up");
    session_destroy_client(client);
    return true;
  };
  if (ended()) return 0;

  set_local_incarnation_number(static_cast<int32_t>(std::time(nullptr)));
  int32_t module_version = kLocalMsgModuleVersion;
  const int32_t checked = mm_version_check(client, kLocalMsgModuleVersion, &module_version);
  comm_log_printf(kTag, "host_comm_msg version check rpcnum = %d, rpcver = %d", address->rpcnum,
                  address->rpcversion);
  if (ended()) return 0;
  if (checked == 0 || module_version != kLocalMsgModuleVersion) {
    stderr_printf("ERROR: version check failed: clnt_call status %d\n", static_cast<int>(mm_last_call_status()));
    stderr_printf("\tlocal ver %d \n", module_version);
    stderr_printf("\thost_comm_msg ver %d -> %d\n", kLocalMsgModuleVersion, module_version);
    stderr_printf("ERROR  : host_comm_msg at %d %d not started. \n", address->rpcnum, address->rpcversion);
    // Only a module that answered is asked; one that did not is ended by its launcher.
    if (checked != 0) g_session.start.module_told = shut_module_down(client);
    session_destroy_client(client);
    return 0;
  }

  mm_request request{};
  request.type = SM_TYPE_INITIALIZE;
  request.u.init = mm_initialize_args{flag, local_incarnation_number(), kOwnCommVersion};
  mm_reply* reply = mm_initialize_1(&request, client);
  if (ended()) return 0;
  if (reply == nullptr) {
    stderr_printf("%s\n", clnt_sperror(client, "session_initialize failed"));
    session_destroy_client(client);
    return 0;
  }
  const int32_t type = reply->type;
  const int32_t value = type == SM_TYPE_ERROR ? reply->u.error : reply->u.session_number;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));
  if (type != SM_TYPE_INITIALIZE) {
    if (type == SM_TYPE_ERROR) {
      stderr_printf("ERROR  : error response to session_initialize. (error = %d)\n", value);
    } else {
      // Only an initialisation answer carries a session number; anything else is no start.
      stderr_printf("ERROR  : unexpected response to session_initialize. (type = %d)\n", type);
    }
    // The module answers: it is asked to end.
    g_session.start.module_told = shut_module_down(client);
    session_destroy_client(client);
    return 0;
  }
  session_destroy_client(client);

  if (!g_session.start.exit_handler_registered) {
    g_session.start.exit_handler_registered = std::atexit(exit_handler) == 0;
  }
  if (flag == 0) return 1;
  return store_msg_module_session_info(value) != 0 ? 1 : 0;
}

namespace {

// ---- the steps of start_msg_module ----------------------------------------------------------

// The log tag of start_msg_module and of every step it takes.
constexpr const char* kStartTag = "start_msg_module";

// Takes the machine-wide start lock of a guarded start, waiting up to wait_seconds. True
// with *guard held; false (nothing held, the reason logged) when the lock cannot be made,
// is not had in time or the process is told to end while waiting.
bool take_start_lock(int32_t wait_seconds, NamedMutex** guard) {
  *guard = named_mutex_create(kStartLockName);
  if (*guard == nullptr) return false;
  if (named_mutex_wait(*guard, wait_seconds * 1000) != MutexWait::acquired) {
    if (end_signal_received() != 0) {
      comm_log_printf(kStartTag, "the process is ending; the start lock %s is not waited for", kStartLockName);
    } else {
      comm_log_printf(kStartTag, "the start lock %s was not had in %d s", kStartLockName, wait_seconds);
    }
    named_mutex_close(*guard);
    *guard = nullptr;
    return false;
  }
  return true;
}

// When the session layer asks for the module's liveness to be checked, a module this
// process started (or the one a guarded start knows of) is asked once whether it is alive:
// one that answers alive gives up its number (*program becomes unassigned, so a fresh one
// is reserved); one that answers at all makes the later recheck needless (true). The
// request for the check is cleared either way.
bool known_module_check(bool guarded, const PeerChannelAddress& module, int32_t* program) {
  bool skip_recheck = false;
  if (get_check_msg_module_alive() != 0 && *program != kRpcNumberUnassigned) {
    if (g_session.start.started_here || guarded) {
      const int32_t answer = are_you_alive(&module);
      if (answer >= 1) {
        *program = kRpcNumberUnassigned;
      } else if (answer != -2) {
        skip_recheck = true;
      }
    }
    set_check_msg_module_alive(0);
  }
  return skip_recheck;
}

// Reserves a fresh transient program number for the module and makes it the module's
// address. False when no number can be had or the address is refused.
bool reserve_module_number(int32_t version, PeerChannelAddress* module, int32_t* program) {
  uint32_t fresh = 0;
  if (!get_transient_rpc_number(&fresh, version, IPPROTO_TCP)) return false;
  *program = static_cast<int32_t>(fresh);
  module->rpcnum = *program;
  return set_msg_module_address(kStartTag, module) != 0;
}

// A number this start reserved is given back when the start fails.
void give_back_number(bool reserved_here, int32_t program, int32_t version) {
  if (reserved_here) pmap_unset(static_cast<uint32_t>(program), static_cast<u_long>(version));
}

// Asks the module at the address whether it is alive, again every half second while the
// ask times out (-2), until the start's time limit or an end signal. Returns the last
// answer (are_you_alive's convention: 1 alive, 0 there but not alive, -2 timed out).
int32_t ask_previous_module(const PeerChannelAddress& module, int32_t program, int32_t wait_seconds) {
  int32_t answer = -1;
  const deadline limit = deadline::after_seconds(wait_seconds);
  while (true) {
    answer = are_you_alive(&module);
    if (answer != -2 || limit.passed() || end_signal_received() != 0) break;
    pause_within(limit, kQuickPauseUs);
  }
  comm_log_printf("launch_msg_module", "prev_incarnation_status of %d = %d\n", program, answer);
  return answer;
}

// What a module found at the number means for the start.
enum class previous_module {
  gone,                      // none is there (any more): the start goes on
  blocks_start,              // the start ends
  blocks_start_number_back,  // the start ends and a number it reserved is given back
};

// Waits, with doubling pauses up to the start's time limit, until the port map has
// forgotten the number of a module that is there but not alive. True once forgotten.
bool wait_until_number_forgotten(int32_t program, int32_t version, int32_t wait_seconds) {
  sockaddr_storage portmapper{};
  socklen_t length = 0;
  const bool have_address = get_myaddress(&portmapper, &length);
  const deadline limit = deadline::after_seconds(wait_seconds);
  int64_t pause_us = 10000;
  while (have_address) {
    rpc_createerr.cf_stat = RPC_SUCCESS;
    const uint16_t port = pmap_getport_address(reinterpret_cast<sockaddr*>(&portmapper), length,
                                               static_cast<uint32_t>(program), static_cast<u_long>(version),
                                               IPPROTO_TCP);
    if (port == 0 && rpc_createerr.cf_stat != RPC_PMAPFAILURE) return true;
    if (limit.passed() || end_signal_received() != 0) break;
    pause_within(limit, pause_us);
    pause_us = pause_us * 2 > 10000000 ? 10000000 : pause_us * 2;
  }
  return false;
}

// Judges the answer of a module already at the number: a live one is not replaced, one
// whose ask timed out is not known well enough to replace, and one that is there but not
// alive is replaced once the port map has forgotten it. Each refusal is logged and marks
// the module not alive.
previous_module judge_previous_module(int32_t answer, int32_t program, int32_t version, int32_t wait_seconds) {
  if (answer == 1) {
    comm_log_printf(kStartTag, "Detect an existing live host_comm_msg. Message module not started ");
    if (get_run_mode() != 0) {
      stderr_printf("Warning: detect an existing live host_comm_msg. Message module not started.\n");
    }
    set_msg_module_alive(0);
    return previous_module::blocks_start;
  }
  if (answer == -2) {
    comm_log_printf(kStartTag, "Timeout in check for prev host_comm_msg.Message module not started ");
    stderr_printf("Warning: timeout in check for prev host_comm_msg.Message module not started ");
    set_msg_module_alive(0);
    return previous_module::blocks_start_number_back;
  }
  if (answer == 0 && !wait_until_number_forgotten(program, version, wait_seconds)) {
    if (end_signal_received() != 0) {
      note_cut_by_end();
      set_msg_module_alive(0);
      return previous_module::blocks_start;
    }
    comm_log_printf(kStartTag, "Unable to get rpc port, message module not started.");
    stderr_printf("Warning: unable to get rpc port, message module not started.\n");
    set_msg_module_alive(0);
    return previous_module::blocks_start;
  }
  return previous_module::gone;
}

// Makes the lock shared with the module, launches the module program with its number,
// version, this process and the callback address on its command line, and waits for it to
// answer and initialise (init_message_module_2). Returns that result: nonzero on a started
// module, whose number and version are kept; 0 on a failed start, of which nothing stays
// (the module ends and is reaped, the lock closes, the number is given back).
int32_t launch_and_initialize(const char* path, const PeerChannelAddress* module, int32_t program, int32_t version,
                              const PeerChannelAddress& callback, int32_t flag, bool reserved_here) {
  // The lock shared with the module, named after its number, its version and this process.
  char lock_name[96] = {};
  msg_module_lock_name(program, version, static_cast<int32_t>(getpid()), lock_name, sizeof lock_name);
  NamedMutex* lock = named_mutex_create(lock_name);
  if (lock == nullptr) {
    stderr_printf("Warning: could not create locking mechanism \n");
    give_back_number(reserved_here, program, version);
    return 0;
  }
  set_msg_module_handle(lock);
  // The module takes the number over in the port map: it is not ours to keep.
  if (!use_real_portmapper()) nt_reg_pmap_release_owner(program, version);

  const std::vector<std::string> argv{path,
                                      std::to_string(program),
                                      std::to_string(version),
                                      std::to_string(static_cast<int>(getpid())),
                                      std::to_string(callback.rpcnum),
                                      std::to_string(callback.rpcversion)};
  pid_t child = 0;
  const int started = tk_start_background_process(argv, &child);
  if (started != 0) {
    stderr_printf("Warning: %d could not start message module %d \n", static_cast<int>(getpid()), program);
    stderr_printf("tk_start_background_process exec_path = : %s", path);
    comm_log_printf(kStartTag, "start failed: %s", std::strerror(started));
    set_msg_module_handle(nullptr);
    named_mutex_close(lock);
    give_back_number(reserved_here, program, version);
    return 0;
  }
  g_session.start.started_here = true;
  g_session.start.child = child;
  g_session.start.module_told = false;
  const int32_t result = init_message_module_2(module, flag);
  if (result != 0) {
    g_session.start.module_program = static_cast<uint32_t>(program);
    g_session.start.module_version = version;
  } else {
    stop_started_module(g_session.start.module_told);
    set_msg_module_handle(nullptr);
    named_mutex_close(lock);
    pmap_unset(static_cast<uint32_t>(program), static_cast<u_long>(version));
  }
  return result;
}

}  // namespace

int32_t start_msg_module(const char* path, int32_t flag) {
  comm_log_printf(kStartTag, "entered");
  const bool guarded = guarded_start();
  const int32_t wait_seconds = msg_module_start_timeout_seconds();

  // Guarded start: one start at a time on this machine.
  NamedMutex* guard = nullptr;
  if (guarded && !take_start_lock(wait_seconds, &guard)) return 0;
  auto finish = [&guard](int32_t result) {
    if (guard != nullptr) {
      named_mutex_release(guard);
      named_mutex_close(guard);
      guard = nullptr;
    }
    return result;
  };

  PeerChannelAddress callback{};
  PeerChannelAddress module{};
  get_cback_service_address(&callback);
  get_msg_module_address(&module);
  int32_t program = guarded ? module.rpcnum : kRpcNumberUnassigned;
  const int32_t version = module.rpcversion;
  if (path == nullptr || path[0] == '\0') return finish(0);

  const bool skip_recheck = known_module_check(guarded, module, &program);
  bool reserved_here = false;
  if (program == kRpcNumberUnassigned) {
    if (!reserve_module_number(version, &module, &program)) return finish(0);
    reserved_here = true;
  }

  // Once the process is ending no module is looked for or launched.
  if (end_signal_received() != 0) {
    note_cut_by_end();
    give_back_number(reserved_here, program, version);
    return finish(0);
  }
  int32_t answer = -1;
  if (!skip_recheck && (g_session.start.started_here || guarded)) {
    answer = ask_previous_module(module, program, wait_seconds);
    if (end_signal_received() != 0) {
      note_cut_by_end();
      set_msg_module_alive(0);
      give_back_number(reserved_here, program, version);
      return finish(0);
    }
  }
  switch (judge_previous_module(answer, program, version, wait_seconds)) {
    case previous_module::blocks_start_number_back:
      give_back_number(reserved_here, program, version);
      return finish(0);
    case previous_module::blocks_start:
      return finish(0);
    case previous_module::gone:
      break;
  }
  return finish(launch_and_initialize(path, &module, program, version, callback, flag, reserved_here));
}

int32_t launch_msg_module(int32_t flag) {
  const std::string path = msg_module_exe_path();
  if (path.empty()) {
    comm_log_printf("comm_layer_initialize", "HOST_COMM_MSG_EXE environment not set");
    return 0;
  }
  return start_msg_module(path.c_str(), flag);
}

void reap_msg_module() { started_module_ended(); }

// ---- the layer ---------------------------------------------------------------------------------

int32_t comm_layer_initialize(int32_t flag) {
  constexpr const char* kTag = "comm_layer_initialize";
  if (comm_layer_initialized() != 0) return 1;
  PeerChannelAddress local{};
  make_sunrpc_add(&local, kRpcNumberUnassigned, nullptr, 0);
  if (local.address_type == kAddressTypeNone) return 0;
  warn_when_loopback();

  comm_log_printf("peer", "communication layer starting");
  set_msg_module_alive(0);
  ignore_broken_pipe_signal();
  clear_current_caller_handle();

  PeerChannelAddress callback{};
  get_cback_service_address(&callback);
  const int32_t filled_here = callback.address_type == kAddressTypeNone ? 1 : 0;
  if (filled_here) register_cback_service_address(kTag, &local);
  const session_layer_ops& ops = get_session_layer_ops();
  const int32_t opened = ops.open_in_channel != nullptr ? ops.open_in_channel() : open_in_channel();
  if (!opened) {
    comm_log_printf(kTag, "open_in_channel failed\n");
    if (filled_here) {
      PeerChannelAddress none{};
      register_cback_service_address(kTag, &none);
    }
    return 0;
  }

  if (msg_module_mode_on()) {
    PeerChannelAddress module{};
    get_msg_module_address(&module);
    if (module.address_type == kAddressTypeNone) set_msg_module_address(kTag, &local);
    const int32_t launched = ops.launch_msg_module != nullptr ? ops.launch_msg_module(flag) : launch_msg_module(flag);
    if (!launched) {
      set_msg_module_alive(0);
      shutdown_in_channels(filled_here);
      close_in_channel();
      return 0;
    }
  }
  set_msg_module_alive(1);
  set_comm_layer_initialized(1);
  return 1;
}

int32_t store_msg_module_session_info(int32_t session_number) {
  msg_module_session& stored = g_session.start.module_session;
  stored.mode = 2;
  stored.number = session_number;
  std::strncpy(stored.host_name, local_host_name(), sizeof stored.host_name - 1);
  stored.host_name[sizeof stored.host_name - 1] = '\0';
  return 1;
}

const msg_module_session& get_msg_module_session() { return g_session.start.module_session; }

bool handed_over_session_id_pending() { return false; }

void replace_handed_over_session_id(Session_Id*) {}

pid_t msg_module_process_id() { return g_session.start.child; }

void comm_layer_stop() {
  const bool initialized = comm_layer_initialized() != 0;
  comm_layer_shutdown();
  // A module that answered its shut-down request ends on its own; one that did not
  // (frozen, or its answer cut short after an end signal) gets SIGTERM at once.
  stop_started_module(initialized && mm_shutdown_answered());
  // A module that ended normally has removed its registration; one that was killed, or
  // had to be, has not: it goes now, whatever the module's state was.
  if (g_session.start.module_program != 0) {
    pmap_unset(g_session.start.module_program, static_cast<u_long>(g_session.start.module_version));
    g_session.start.module_program = 0;
    g_session.start.module_version = 0;
  }
}
