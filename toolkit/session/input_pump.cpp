// Input detection for the session engine (which sockets to watch, a short wait, a fair
// choice among ready ones, the receive and the token it gives) and the service pump that
// serves session requests queued for this process while the client core waits.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/kit_diag.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/input_pump.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/socket_layer.h"

namespace {

constexpr int32_t kInputGrowStep = 5;
constexpr int32_t kCycleWaitMs = 20;
constexpr int32_t kBackoffFirstMs = 10;
constexpr int32_t kBackoffMaxMs = 1000;
// The log tag of one cycle of input detection and its steps.
constexpr const char* kCheckTag = "check_input_from_peers";

bool grow_inputs(comm_input_array* inputs) {
  const int32_t capacity = inputs->capacity + kInputGrowStep;
  auto* entries = static_cast<comm_input_entry*>(std::realloc(inputs->entries, sizeof(comm_input_entry) * capacity));
  if (entries == nullptr) return false;
  inputs->entries = entries;
  inputs->capacity = capacity;
  return true;
}

bool add_input(comm_input_array* inputs, int32_t* count, const comm_input_entry& entry) {
  if (*count >= inputs->capacity && !grow_inputs(inputs)) {
    comm_log_error("get_all_peer_inputs", "memory allocation failed");
    report_fatal_error("get_all_peer_inputs", "memory allocation failed");
  }
  inputs->entries[(*count)++] = entry;
  return true;
}

bool is_listening_socket(int fd) {
  listening_socket_cache& sockets = g_session.listening;
  const uint32_t generation = service_listener_generation();
  if (sockets.generation != generation) {
    sockets.known.clear();
    sockets.generation = generation;
  }
  if (const auto found = sockets.known.find(fd); found != sockets.known.end()) return found->second;
  int listening = 0;
  socklen_t len = sizeof listening;
  const bool asked = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0;
  if (asked) sockets.known[fd] = listening != 0;
  return asked && listening != 0;
}

bool fd_of_pending_answer(int fd) {
  const session_engine_globals& g = engine_globals();
  for (int32_t i = 0; i < g.pending_count; ++i) {
    if (g.pending[i] != nullptr && g.pending[i]->xp_fd == fd) return true;
  }
  return false;
}

// ---- inbound connections ------------------------------------------------------------------

int32_t inbound_index(int fd) {
  const session_engine_globals& g = engine_globals();
  for (int32_t i = 0; i < g.inbound_count; ++i) {
    if (g.inbound[i].fd == fd) return i;
  }
  return -1;
}

// Keeps the table in step with the library's sockets: connections that are gone are
// dropped, new ones are added as active now. Answers the number of connections.
int32_t track_inbound_connections() {
  session_engine_globals& g = engine_globals();
  bool seen[kMaxInboundConnections] = {};
  int32_t connections = 0;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    const int fd = svc_pollfd[i].fd;
    if (fd < 0 || is_listening_socket(fd)) continue;
    ++connections;
    int32_t k = inbound_index(fd);
    if (k < 0 && g.inbound_count < kMaxInboundConnections) {
      k = g.inbound_count++;
      g.inbound[k] = inbound_connection{fd, current_time()};
    }
    if (k >= 0) seen[k] = true;
  }
  for (int32_t k = g.inbound_count - 1; k >= 0; --k) {
    if (seen[k]) continue;
    g_session.listening.known.erase(g.inbound[k].fd);
    g.inbound[k] = g.inbound[--g.inbound_count];
  }
  return connections;
}

void mark_inbound_active(int fd) {
  const int32_t k = inbound_index(fd);
  if (k >= 0) engine_globals().inbound[k].last_active = current_time();
}

// Too many connections or no descriptor left: the connection that brought nothing for the
// longest time, and holds no unanswered call, is shut down; the library then sees its end
// and closes it on the next read.
void close_longest_idle_connection() {
  session_engine_globals& g = engine_globals();
  int32_t best = -1;
  for (int32_t k = 0; k < g.inbound_count; ++k) {
    if (fd_of_pending_answer(g.inbound[k].fd)) continue;
    if (best < 0 || time_after(&g.inbound[best].last_active, &g.inbound[k].last_active)) best = k;
  }
  if (best < 0) return;
  comm_log_printf("get_all_peer_inputs", "closing idle connection on descriptor %d", g.inbound[best].fd);
  shutdown(g.inbound[best].fd, SHUT_RDWR);
  g.inbound[best].last_active = current_time();
}

bool listener_backing_off() {
  const session_engine_globals& g = engine_globals();
  if (g.listen_backoff_ms == 0) return false;
  const time_value now = current_time();
  return time_after(&g.listen_backoff_until, &now);
}

int count_service_sockets() {
  int n = 0;
  for (int i = 0; i < svc_max_pollfd; ++i) {
    if (svc_pollfd[i].fd >= 0) ++n;
  }
  return n;
}

// After a listening socket was served: when no connection came of it, the accept failed
// (no descriptor left, or a refused peer); the listener rests for a growing while, and
// an idle connection is closed to make room.
void note_accept_outcome(bool accepted) {
  session_engine_globals& g = engine_globals();
  if (accepted) {
    g.listen_backoff_ms = 0;
    return;
  }
  g.listen_backoff_ms = g.listen_backoff_ms == 0 ? kBackoffFirstMs : g.listen_backoff_ms * 2;
  if (g.listen_backoff_ms > kBackoffMaxMs) g.listen_backoff_ms = kBackoffMaxMs;
  const time_value pause{g.listen_backoff_ms / 1000, (g.listen_backoff_ms % 1000) * 1000};
  make_deadline(&pause, &g.listen_backoff_until);
  if (errno == EMFILE || errno == ENFILE) close_longest_idle_connection();
}

// The sender of the packet just received, as the decoder found it ({-1, -1} unknown).
peer_handle packet_sender() {
  const peer_handle caller = get_current_caller_handle();
  return caller.array_index >= 0 && peer_handle_matches(caller) ? caller : kNoPeer;
}

// A cycle that brought nothing for the run: NO_INPUT, or TIMED_OUT once the deadline has
// passed. Checked after every such cycle, not only a quiet one, so that packets which keep
// coming but are skipped (another session's, a stray peer's) cannot hold the run past it.
bool no_input(comm_session* session) {
  if (call_wait_over(&session->deadline)) {
    comm_log_printf(kCheckTag, "Timing out \n");
    session->token = TIMED_OUT;
  } else {
    session->token = NO_INPUT;
  }
  return true;
}

// Builds the poll set of every watched descriptor and waits one cycle for input on it.
// index is the entry with input, -1 when the cycle brought none. False (with p_error set)
// when the input array cannot be made or the wait itself failed.
bool wait_for_ready_input(comm_session* session, session_engine_globals& engine, int32_t* index) {
  if (engine.inputs.entries == nullptr && !grow_inputs(&engine.inputs)) {
    comm_log_error(kCheckTag, "comm_input_array is NULL!!\n");
    session->p_error = P_ERROR_INTERNAL;
    return false;
  }
  int32_t count = 0;
  get_all_peer_inputs(&count, &engine.inputs);
  if (count == 0) {
    // Nothing to watch (no service yet): the cycle still takes its time.
    const time_value pause{0, kCycleWaitMs * 1000};
    sleep_timeval(&pause);
  } else if (comm_test_for_input(count, kCycleWaitMs, &engine.inputs, index) != 0) {
    comm_log_error(kCheckTag, "comm_test_for_input failed\n");
    session->p_error = P_ERROR_INTERNAL;
    return false;
  }
  return true;
}

// Points the session's transport record at the ready input: a socket's descriptor, or a
// pipe peer's channel and version. False (with p_error set) when a pipe peer has no channel.
bool prepare_receive_record(comm_session* session, const comm_input_entry& entry) {
  Session_transp_data& record = session->transport;
  session->argument_slot = nullptr;
  record.request_data = &session->argument_slot;
  record.reply_data = session->reply_data;
  record.received = 0;
  if (entry.kind == kInputKindSocket) {
    record.comm_type = kCommTypeRpc;
    record.channel.socket_count = 1;
    record.channel.sockets[0] = entry.handle;
    record.expected_peer = session->partner;
    return true;
  }
  record.comm_type = kCommTypePipes;
  peer_channel channel{};
  if (get_peer_out_channel(entry.peer, &channel) == 0) {
    comm_log_error(kCheckTag, "get_peer_out_channel failed");
    session->p_error = P_ERROR_INTERNAL;
    return false;
  }
  record.channel.pipe_read = channel.pipe_read;
  record.channel.pipe_write = channel.pipe_write;
  ensure_peer_comm_version(entry.peer);
  get_peer_comm_version(entry.peer, &record.comm_version);
  record.expected_peer = entry.peer;
  return true;
}

// Receives one packet from the ready input into the record and keeps the connection
// accounting: a listener notes whether it accepted a connection, a connection notes its
// activity. Returns the sender the decoder found ({-1, -1} unknown).
peer_handle receive_from_input(const comm_input_entry& entry, Session_transp_data* record,
                               transp_status_record* status) {
  const bool listener = entry.kind == kInputKindSocket && is_listening_socket(entry.handle);
  const int sockets_before = listener ? count_service_sockets() : 0;
  set_current_caller_handle(entry.peer);
  errno = 0;
  receive_data(record, status);
  const peer_handle sender = packet_sender();
  clear_current_caller_handle();
  if (listener) {
    note_accept_outcome(count_service_sockets() > sockets_before);
  } else if (entry.kind == kInputKindSocket) {
    mark_inbound_active(entry.handle);
  }
  return sender;
}

// A receive that failed: the run's own peer (or an unknown one) ends the run with a
// transport error; a bad packet from a known peer other than the one this run talks to is
// that peer's fault, so the peer is dropped and the cycle counts as one without input.
bool receive_failed(comm_session* session, const comm_input_entry& entry, peer_handle sender) {
  comm_log_error(kCheckTag, "transport error after receive_data\n");
  const peer_handle culprit = entry.kind == kInputKindSocket ? sender : entry.peer;
  session_stack_entry top{};
  const bool top_known = top_session_stack_entry(&top);
  const bool ours = culprit.array_index < 0 || (top_known && same_peer_handle(top.peer, culprit)) ||
                    (session->partner_known != 0 && same_peer_handle(session->partner, culprit));
  if (ours) {
    session->p_error = P_ERROR_TRANSPORT;
    return false;
  }
  comm_log_printf(kCheckTag, "Ignoring error from stray peer");
  invalidate_peer(culprit);
  return no_input(session);
}

// An incoming call: the session takes its caller (found by the pipe, the module address or
// the request address it came from) as its partner, with the function it asks for, and
// the caller's request address is kept for the reply.
void take_incoming_call(comm_session* session, const comm_input_entry& entry, int32_t index) {
  const Session_transp_data& record = session->transport;
  session->token = RPC_SAME_SID;
  session->caller_interface_number = record.header.interface;
  peer_handle caller = kNoPeer;
  if (entry.kind == kInputKindPipe) {
    caller = entry.peer;
  } else if (record.header.msg_module_address.address_type != kAddressTypeNone) {
    if (get_peer_by_mm_address(&record.header.msg_module_address, &caller) == 0) {
      comm_log_printf(kCheckTag, "get_peer_by_mm_address failed");
    }
  } else if (get_peer_by_req_address(&record.header.request_address, &caller) == 0) {
    comm_log_printf(kCheckTag, "get_peer_by_req_address failed");
  }
  session->caller = caller;
  session->partner = caller;
  session->partner_known = 1;
  session->caller_function_number = record.header.function;
  session->caller_interface_version = record.header.interface_version;
  session->out_data_release = nullptr;
  if (set_peer_out_request_address(caller, &record.header.request_address) == 0) {
    comm_log_printf(kCheckTag, "set_peer_out_request_channel failed");
  }
  if (entry.kind == kInputKindSocket) {
    comm_log_printf(kCheckTag, "heard from %s on descriptor %d in comm_input_array[%d]",
                    channel_address_text(record.header.request_address), entry.handle, index);
  }
}

// Only a call or a reply comes in as a call of its own; anything else is the peer's
// protocol error. The peer's call is answered with an error so it is not left hanging.
void refuse_unknown_kind(comm_session* session, transp_status_record* status) {
  Session_transp_data& record = session->transport;
  comm_log_error(kCheckTag, "unknown data_kind of transported data\n");
  if (record.channel.transport != nullptr) {
    record.header.data_kind = ACK_ABORTED;
    send_ack(&record, status);
  }
  session->p_error = P_ERROR_INTERNAL;
}

}  // namespace

int32_t get_all_peer_inputs(int32_t* count, comm_input_array* inputs) {
  int32_t n = 0;
  const int32_t connections = track_inbound_connections();
  const bool full = connections >= kMaxInboundConnections;
  if (full) close_longest_idle_connection();
  const bool listeners_rest = full || listener_backing_off();
  for (int i = 0; i < svc_max_pollfd; ++i) {
    const int fd = svc_pollfd[i].fd;
    if (fd < 0) continue;
    // A connection whose call is still being served is not read again until it is answered.
    if (fd_of_pending_answer(fd)) continue;
    if (listeners_rest && is_listening_socket(fd)) continue;
    add_input(inputs, &n, comm_input_entry{kInputKindSocket, fd, 0, kNoPeer});
  }
  peer_handle peer = kNoPeer;
  for (int32_t slot = -1; next_peer_in_use(slot, &peer) != 0; slot = peer.array_index) {
    int32_t comm_type = 0;
    if (get_peer_comm_type(peer, &comm_type) == 0) {
      comm_log_printf("get_all_peer_inputs", "get_peer_comm_type failed, comm_type=%d", comm_type);
      continue;
    }
    if (comm_type != kCommTypePipes) continue;
    peer_channel channel{};
    if (get_peer_out_channel(peer, &channel) == 0) comm_log_printf("get_all_peer_inputs", "get_peer_out_channel failed");
    add_input(inputs, &n, comm_input_entry{kInputKindPipe, channel.pipe_read, 0, peer});
  }
  if (count != nullptr) *count = n;
  return n;
}

int32_t comm_detect_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* first) {
  if (count <= 0 || inputs == nullptr || inputs->entries == nullptr || count > inputs->capacity) {
    comm_log_error("comm_detect_input", "Invalid arguments");
    return -1;
  }
  if (first != nullptr) *first = -1;
  // Pipe peers are never made in this system; their entries are watched like sockets.
  pollfd stack_fds[kTranspChannelSockets];
  pollfd* fds = count <= kTranspChannelSockets ? stack_fds : static_cast<pollfd*>(std::malloc(sizeof(pollfd) * count));
  if (fds == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    fds[i] = pollfd{inputs->entries[i].handle, POLLIN, 0};
    inputs->entries[i].ready = 0;
  }
  int n;
  for (;;) {
    const session_layer_ops& ops = get_session_layer_ops();
    const int wait_ms = milliseconds < 0 ? 0 : milliseconds;
    n = ops.poll_inputs != nullptr ? ops.poll_inputs(fds, static_cast<nfds_t>(count), wait_ms)
                                   : poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (n < 0 && errno == EINTR) {
      comm_log_printf("comm_detect_input", "select() interrupted, retrying");
      continue;
    }
    break;
  }
  if (n > 0) {
    n = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      inputs->entries[i].ready = 1;
      ++n;
      if (first != nullptr && *first < 0) *first = i;
    }
  } else {
    comm_log_error("comm_detect_input", "poll failed: %s", std::strerror(errno));
  }
  if (fds != stack_fds) std::free(fds);
  return n;
}

int32_t comm_choose_input(int32_t count, comm_input_array* inputs) {
  if (count <= 0 || inputs == nullptr || inputs->entries == nullptr) return -1;
  session_engine_globals& g = engine_globals();
  const int32_t start = static_cast<int32_t>(current_time().seconds % count);
  g.choose_direction = g.choose_direction < 0 ? 1 : -1;
  const int32_t dir = g.choose_direction;
  comm_log_printf("comm_choose_input", "choosing from %d FDs", count);
  for (int32_t i = start; i >= 0 && i < count; i += dir) {
    if (inputs->entries[i].ready != 0) return i;
  }
  for (int32_t i = dir > 0 ? 0 : count - 1; i != start; i += dir) {
    if (inputs->entries[i].ready != 0) return i;
  }
  return -1;
}

int32_t comm_test_for_input(int32_t count, int32_t milliseconds, comm_input_array* inputs, int32_t* index) {
  int32_t first = -1;
  const int32_t n = comm_detect_input(count, milliseconds, inputs, &first);
  if (n < 0) return 1;
  if (n == 0) {
    *index = -1;
  } else if (n == 1) {
    *index = first;
  } else {
    *index = comm_choose_input(count, inputs);
    comm_log_printf("comm_test_for_input", "chose index %d", *index);
  }
  return 0;
}

bool check_input_from_peers(comm_session* session) {
  comm_log_printf(kCheckTag, "Entered; state = %s token = %s\n", session_state_name(session->state),
                  session_token_name(session->token));
  session_engine_globals& engine = engine_globals();
  int32_t index = -1;
  if (!wait_for_ready_input(session, engine, &index)) return false;
  // Every cycle of a wait reaps a helper that has ended; an end signal ends the wait (the
  // run times out at once, see call_wait_over).
  serve_child_signal();
  if (index < 0) return no_input(session);

  const comm_input_entry entry = engine.inputs.entries[index];
  Session_transp_data& record = session->transport;
  if (!prepare_receive_record(session, entry)) return false;
  transp_status_record status{};
  const peer_handle sender = receive_from_input(entry, &record, &status);
  if (status.status != TRANSP_STATUS_OK) return receive_failed(session, entry, sender);
  if (record.received == 0 || record.header.data_kind == SKIP) return no_input(session);
  switch (record.header.data_kind) {
    case QUESTION:
      take_incoming_call(session, entry, index);
      return true;
    case REPLY_TRANSFER:
      comm_log_printf(kCheckTag, "callback arrived\n");
      session->token = CALLBACK_ARRIVED;
      return true;
    default:
      refuse_unknown_kind(session, &status);
      return false;
  }
}

int32_t pump_service_requests(time_value wait, time_value budget) {
  session_engine_globals& g = engine_globals();
  time_value end{};
  make_deadline(&wait, &end);
  if (time_after(&g.pump_sleep_step, &wait)) {
    const time_value ten{0, 10000};
    time_subtract(&wait, &ten, &g.pump_sleep_step);
  }
  time_value remaining = wait;
  for (;;) {
    mm_request_list list{};
    const int32_t queued = pcm_get_all_request_message(&list);
    if (queued == 1) xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_request_list), reinterpret_cast<char*>(&list));
    if (queued != 0) break;
    if (remaining.seconds == 0 && remaining.microseconds == 0) return 1;
    const time_value ten{0, 10000};
    if (remaining.seconds == 0 && remaining.microseconds < 10000) {
      g.pump_sleep_step = remaining;
      sleep_timeval(&g.pump_sleep_step);
    } else {
      time_value next{};
      add_time(&g.pump_sleep_step, &ten, &next);
      if (time_after(&remaining, &next)) {
        if (next.seconds < 1) g.pump_sleep_step = next;
        sleep_timeval(&g.pump_sleep_step);
      } else {
        sleep_timeval(&remaining);
      }
    }
    const time_value now = current_time();
    time_subtract(&end, &now, &remaining);
    if (remaining.seconds == 0 && remaining.microseconds == 0) return 1;
  }
  g.pump_sleep_step = time_value{0, 0};
  service_pending_call(budget);
  return 1;
}
