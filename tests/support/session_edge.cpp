/*
 * Stands in for the session layer's outside edges by filling a session_layer_ops table with free
 * functions that reach the current SessionEdge through g_edge. A call on a client goes through its
 * operations table into client_call, which packs it into an EdgeCall for the script; the script
 * recognises records by their coder and can reply with answer, which decodes bytes straight into
 * the caller's results. The input wait and the sleeps move one shared fake clock. The constructor
 * installs the table last and the destructor withdraws it first, so its functions find an edge in
 * place.
 */
#include "tests/support/session_edge.h"

#include <cerrno>
#include <type_traits>

#include "toolkit/session/mm_client.h"
#include "toolkit/session/packet.h"
#include "toolkit/session/session_ops.h"

namespace {

SessionEdge* g_edge = nullptr;
constexpr size_t kWireBytes = 1 << 16;

EdgeClient* client_of(CLIENT* c) { return reinterpret_cast<EdgeClient*>(c); }

// ---- the clients' operations -------------------------------------------------------------

clnt_stat client_call(CLIENT* c, rpcproc_t procedure, xdrproc_t arguments_routine, void* arguments,
                      xdrproc_t results_routine, void* results, timeval timeout) {
  EdgeClient* client = client_of(c);
  EdgeCall call{*client, procedure, arguments_routine, arguments, results_routine, results, timeout};
  const clnt_stat status = g_edge != nullptr && g_edge->on_call ? g_edge->on_call(call) : RPC_PROCUNAVAIL;
  // Cleared on each call, so client_geterr reports this call's status and no detail left from an
  // earlier one.
  client->error = rpc_err{};
  client->error.re_status = status;
  return status;
}

void client_abort(CLIENT*) {}
void client_geterr(CLIENT* c, rpc_err* error) { *error = client_of(c)->error; }
CALLS_AS_THE_LIBRARY bool_t client_freeres(CLIENT*, xdrproc_t routine, void* results) {
  // Freeing needs no stream or buffer: the routine looks at x_op and releases what decoding
  // allocated inside results.
  XDR x{};
  x.x_op = XDR_FREE;
  return routine(&x, results);
}
void client_destroy(CLIENT* c) {
  EdgeClient* client = client_of(c);
  // This client is a member of the edge, not a heap object, so it must not be deleted; leaving
  // before the counter also keeps live_clients balanced.
  if (client->own_module) return;
  if (g_edge != nullptr) {
    ++g_edge->clients_destroyed;
    // Runs before the delete, so the script can still read the client.
    if (g_edge->on_destroy) g_edge->on_destroy(*client);
  }
  delete client;
}
bool_t client_control(CLIENT*, u_int, void*) { return FALSE; }

std::remove_pointer_t<decltype(CLIENT::cl_ops)> g_client_ops = {client_call,    client_abort,   client_geterr,
                                                                client_freeres, client_destroy, client_control};

// ---- the session layer's operations ----------------------------------------------------------

CLIENT* create_client(const PeerChannelAddress* address) {
  if (g_edge->allow_client && !g_edge->allow_client(*address)) {
    ++g_edge->clients_refused;
    return nullptr;
  }
  ++g_edge->clients_created;
  auto* client = new EdgeClient{CLIENT{nullptr, &g_client_ops, nullptr, nullptr, nullptr}, rpc_err{}, *address, false};
  return &client->base;
}

CLIENT* module_client_of_this_process() { return g_edge->has_own_module ? &g_edge->own_module_client.base : nullptr; }

int wait_for_input(pollfd* fds, nfds_t count, int milliseconds) {
  if (g_edge->on_poll) return g_edge->on_poll(fds, count, milliseconds);
  // A script takes precedence over both clocks; without one, a system-clock edge really waits in
  // poll.
  if (!g_edge->uses_fake_clock()) return ::poll(fds, count, milliseconds);
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  // A zero or negative timeout returns at once with the clock unmoved, so an endless wait does not
  // hang on the fake clock.
  if (milliseconds > 0) {
    g_edge->advance_ms(milliseconds);
    g_edge->slept_us += int64_t{milliseconds} * 1000;
  }
  return 0;
}

bool portmapper_answers() { return g_edge->portmapper_answers ? g_edge->portmapper_answers() : true; }
int32_t open_in_channel() { return g_edge->open_in_channel ? g_edge->open_in_channel() : 1; }
int32_t launch_msg_module(int32_t flag) { return g_edge->launch_msg_module ? g_edge->launch_msg_module(flag) : 1; }
int32_t module_lock_test(NamedMutex* lock, int timeout_ms) {
  return g_edge->module_lock_test ? g_edge->module_lock_test(lock, timeout_ms) : 0;
}

void fake_clock(time_value* now) { *now = g_edge->now; }

void fake_sleep(int64_t milliseconds) {
  g_edge->advance_ms(milliseconds);
  g_edge->slept_us += milliseconds * 1000;
  ++g_edge->sleeps;
  // Called after the clock and counters have moved, so the script sees the time at which the sleep
  // ends.
  if (g_edge->on_sleep) g_edge->on_sleep(milliseconds);
}

}  // namespace

// ---- EdgeCall ---------------------------------------------------------------------------------

mm_request* EdgeCall::module_request() const {
  // The call carries only a void pointer, so the coder's address tells which record it is; the
  // cast holds only when they match.
  return arguments_routine == reinterpret_cast<xdrproc_t>(xdr_mm_request) ? static_cast<mm_request*>(arguments)
                                                                         : nullptr;
}

mm_reply* EdgeCall::module_reply() const {
  return results_routine == reinterpret_cast<xdrproc_t>(xdr_mm_reply) ? static_cast<mm_reply*>(results) : nullptr;
}

comm17_packet* EdgeCall::packet() const {
  return arguments_routine == reinterpret_cast<xdrproc_t>(xdr_comm17_packet) ? static_cast<comm17_packet*>(arguments)
                                                                            : nullptr;
}

clnt_stat EdgeCall::answer(const std::vector<uint8_t>& bytes) const {
  return answer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

clnt_stat EdgeCall::answer(const char* bytes, size_t size) const {
  return SessionEdge::decode(bytes, size, results_routine, results) ? RPC_SUCCESS : RPC_CANTDECODERES;
}

// ---- SessionEdge ------------------------------------------------------------------------------

SessionEdge::SessionEdge(Clock clock, time_value start) : clock_(clock) {
  g_edge = this;
  own_module_client = EdgeClient{CLIENT{nullptr, &g_client_ops, nullptr, nullptr, nullptr}, rpc_err{}, {}, true};
  if (clock == Clock::fake) use_fake_clock(start);
  session_layer_ops ops{};
  ops.client_create = create_client;
  ops.local_module_client = module_client_of_this_process;
  ops.poll_inputs = wait_for_input;
  // The leading :: selects the free functions above; inside this constructor the bare names would
  // mean the script members.
  ops.portmapper_answers = ::portmapper_answers;
  ops.open_in_channel = ::open_in_channel;
  ops.launch_msg_module = ::launch_msg_module;
  ops.module_lock_test = ::module_lock_test;
  set_session_layer_ops(ops);
}

SessionEdge::~SessionEdge() {
  // Withdrawn before g_edge is cleared, because most of these functions use g_edge without
  // checking it.
  set_session_layer_ops(session_layer_ops{});
  // Tests clock_, not the constructor's argument, so a later use_fake_clock is undone too.
  if (clock_ == Clock::fake) {
    set_clock_source(nullptr);
    set_sleep_function(nullptr);
  }
  g_edge = nullptr;
}

void SessionEdge::use_fake_clock(time_value start) {
  clock_ = Clock::fake;
  now = start;
  set_clock_source(fake_clock);
  set_sleep_function(fake_sleep);
}

void SessionEdge::set_now_us(int64_t us) {
  // For example, 1800000000250000 becomes 1800000000 seconds and 250000 microseconds.
  now = time_value{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
}

void SessionEdge::advance_us(int64_t us) {
  // Zero and negative steps are ignored, so advancing never turns the clock back; set_now_us can.
  if (us > 0) set_now_us(now_us() + us);
}

CALLS_AS_THE_LIBRARY bool SessionEdge::encode(xdrproc_t routine, void* record, Bytes* out) {
  // One buffer is reused by all calls, so encodes must not overlap; a record needing more than
  // 65536 bytes fails to encode.
  static std::vector<char> buffer(kWireBytes);
  XDR x{};
  xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool ok = routine(&x, record) != 0;
  if (ok && out != nullptr) out->assign(buffer.data(), buffer.data() + xdr_getpos(&x));
  xdr_destroy(&x);
  return ok;
}

CALLS_AS_THE_LIBRARY bool SessionEdge::decode(const char* bytes, size_t size, xdrproc_t routine, void* record) {
  XDR x{};
  // The const_cast holds because a decoding memory stream only reads its buffer.
  xdrmem_create(&x, const_cast<char*>(bytes), static_cast<u_int>(size), XDR_DECODE);
  const bool ok = routine(&x, record) != 0;
  xdr_destroy(&x);
  return ok;
}
