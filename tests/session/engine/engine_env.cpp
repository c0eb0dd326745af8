/*
 * Supplies the engine tests with payload coders, a small service, hand-built packets, a raw RPC
 * caller and a fixture that resets the session layer. The installed coder table leads from
 * interface and version to a function's XDR routine or service; test_service then records the
 * argument, runs the hook and returns a heap-allocated answer with the closure that frees it. The
 * packet builders write headers by hand, so tests can compare them with what the engine sends. The
 * served list, hook and table are process-wide, so SetUp puts them back before each test.
 */
#include "tests/session/engine/engine_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "toolkit/vocabulary/rpc_records.h"

#include "platform/net_mode.h"
#include "tests/session/fakes.h"
#include "tests/support/callback_marks.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/transport/socket_layer.h"

namespace {

std::vector<int32_t> g_served;
void (*g_hook)(int32_t) = nullptr;

bool_t xdr_int_record(XDR* xdrs, void* record) {
  // The int lies in the caller's record, so there is nothing to free.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  return xdr_int(xdrs, static_cast<int*>(record));
}

// The served call's argument slot holds a pointer to the decoded int (allocated on decode).
bool_t xdr_int_slot(XDR* xdrs, void* record) {
  auto** slot = static_cast<int32_t**>(record);
  if (xdrs->x_op == XDR_FREE) {
    // Deleting null does nothing, so a free after a service has taken the argument and cleared the
    // slot is harmless.
    delete *slot;
    *slot = nullptr;
    return TRUE;
  }
  if (*slot == nullptr) {
    // Only a decode may allocate; encoding an empty slot fails because there is no value to send.
    // If the decode below fails, the new int stays in the slot for a later XDR_FREE.
    if (xdrs->x_op != XDR_DECODE) return FALSE;
    *slot = new int32_t(0);
  }
  return xdr_int(xdrs, *slot);
}

// The served call's reply: out data points to an int.
bool_t xdr_int_out(XDR* xdrs, void* record) {
  auto** out = static_cast<int32_t**>(record);
  // The int belongs to the service's release closure; deleting it here as well would free it
  // twice.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (*out == nullptr) return FALSE;
  return xdr_int(xdrs, *out);
}

// Interface 1 (the old framing's tests): the reply record is an rpc_reply_record whose
// flag word is the whole payload.
bool_t xdr_flag_record(XDR* xdrs, void* record) {
  auto** reply = static_cast<rpc_reply_record**>(record);
  // The free case returns before the record pointer is followed, so a null record is accepted
  // there and refused otherwise.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  return *reply != nullptr && xdr_int(xdrs, &(*reply)->reply_flag);
}
// The function number is ignored, so even kUnknownFunction has a reply coder on the old framing
// interfaces.
xdr_record_routine flag_routine(int32_t) { return xdr_flag_record; }

xdr_record_routine request_routine(int32_t function) { return function == kUnknownFunction ? nullptr : xdr_int_record; }
xdr_record_routine callback_request_routine(int32_t function) {
  return function == kUnknownFunction ? nullptr : xdr_int_slot;
}
xdr_record_routine callback_reply_routine(int32_t function) { return function == kUnknownFunction ? nullptr : xdr_int_out; }

// Lookup has two steps: interface and version choose a getter here, and that getter chooses the
// coder by function number. Null at either step means there is no coder.
xdr_routine_getter request_getter(int32_t interface, int32_t version) {
  if (version != 0) return nullptr;
  if (interface == kOldFramingInterface || interface == kOldFramingInterface + 10) return request_routine;
  if (interface == kTestInterface) return request_routine;
  if (interface == kTestCallbackInterface) return callback_request_routine;
  return nullptr;
}
xdr_routine_getter reply_getter(int32_t interface, int32_t version) {
  if (version != 0) return nullptr;
  if (interface == kOldFramingInterface || interface == kOldFramingInterface + 10) return flag_routine;
  // Replies of this interface are plain ints like its requests, so the same routines serve both
  // directions.
  if (interface == kTestInterface) return request_routine;
  if (interface == kTestCallbackInterface) return callback_reply_routine;
  return nullptr;
}

// Frees the answer and the closure itself, so it may run just once for each served call.
void release_out(service_release* closure, void* data) {
  delete static_cast<int32_t*>(data);
  delete closure;
}

// Takes ownership of the decoded argument: it is read, deleted and its slot cleared before the
// answer is made. An argument of 1 is recorded as 1 and answered with 1001; a null argument is
// recorded as -1 and answered with 999.
int32_t test_service(void** request_slot, service_release* arg_release, void** out_data, service_release** out_release) {
  auto* argument = static_cast<int32_t*>(*request_slot);
  const int32_t value = argument != nullptr ? *argument : -1;
  delete argument;
  *request_slot = nullptr;
  if (arg_release != nullptr) arg_release->release(arg_release, nullptr);
  // Recording comes before the hook, so a call nested inside the hook is listed after the one that
  // caused it.
  g_served.push_back(value);
  if (g_hook != nullptr) g_hook(value);
  *out_data = new int32_t(value + 1000);
  *out_release = new service_release{release_out, nullptr};
  return 1;
}

// Consumes the argument just as test_service does, but leaves both out pointers untouched.
int32_t failing_service(void** request_slot, service_release* arg_release, void**, service_release**) {
  delete static_cast<int32_t*>(*request_slot);
  *request_slot = nullptr;
  if (arg_release != nullptr) arg_release->release(arg_release, nullptr);
  return 0;
}

service_function service_for(int32_t function) {
  if (function == kNoServiceFunction) return nullptr;
  if (function == kFailingServiceFunction) return failing_service;
  return test_service;
}

// The other test interfaces get a null generator, so calls to them find no service in the table.
service_fcn_gen service_generator(int32_t interface, int32_t version) {
  return interface == kTestCallbackInterface && version == 0 ? service_for : nullptr;
}

// Static storage keeps the pointer given to set_payload_coders valid between tests.
payload_coder_table g_coders{};

void add_row(int32_t row, int32_t interface) {
  g_coders.interfaces[row] = payload_coder_entry{1,
                                                 interface,
                                                 0,
                                                 request_getter(interface, 0),
                                                 reply_getter(interface, 0),
                                                 service_generator(interface, 0)};
}

}  // namespace

std::vector<int32_t>& served_arguments() { return g_served; }
void set_service_hook(void (*hook)(int32_t)) { g_hook = hook; }

void install_test_coders(int32_t may) {
  // Starting from an empty table drops the marks of an earlier install, so a test can change may
  // halfway through.
  g_coders = payload_coder_table{};
  add_row(0, kTestInterface);
  add_row(1, kTestCallbackInterface);
  add_row(2, kOldFramingInterface);
  add_row(3, kOldFramingInterface + 10);
  // Every function number the tests use is marked when the calls answer inside the
  // acknowledgement.
  mark_every_function(&g_coders, may == 0, kMaxMarkedFunctions);
  set_payload_coders(&g_coders);
}

Bytes address_words_v4(int32_t program, int32_t version) {
  return words({0, 1, static_cast<uint32_t>(program), static_cast<uint32_t>(version), 127, 0, 0, 1, 0, 0, 0, 0});
}

Bytes sid_words(const Session_Id& id) {
  return words({static_cast<uint32_t>(id.serial), static_cast<uint32_t>(id.process_id),
                static_cast<uint32_t>(id.host_number), id.microseconds});
}

// With comm version 2 and a module address the header is 6 + 1 + 1 + 12 + 12 + 4 = 36 words, or
// 144 bytes. Version 1 has no id and takes 140.
Bytes packet_words(int32_t comm_version, int32_t interface, int32_t function, int32_t data_kind, int32_t id,
                   int32_t mrc, int32_t request_program, int32_t mm_program, const Session_Id& sid) {
  Bytes out = words({static_cast<uint32_t>(comm_version), 0, static_cast<uint32_t>(interface),
                     static_cast<uint32_t>(function), 0, static_cast<uint32_t>(data_kind)});
  if (comm_version >= 2) out = out + words({static_cast<uint32_t>(id)});
  out = out + words({static_cast<uint32_t>(mrc)});
  // Program 0 means no module address, written as two words instead of twelve.
  Bytes mm = mm_program == 0 ? words({0, 0}) : address_words_v4(mm_program);
  return out + address_words_v4(request_program) + mm + sid_words(sid);
}

int32_t unique_program() {
  static int counter = 0;
  // Each process gets a block of 64 numbers, so test processes running side by side rarely
  // collide: pid 4242 gives 0x4B042480 to 0x4B0424BF. The 65th call in a process returns the first
  // number again.
  return 0x4B000000 + static_cast<int32_t>((getpid() % 100000) * 64 + (counter++ % 64));
}

namespace {

// The wait starts afresh for each piece, so wait_ms limits the silence between pieces, not the
// whole read. Zero bytes succeed at once, which lets an empty fragment pass.
bool read_all(int fd, uint8_t* out, size_t n, int wait_ms = 20000) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    const ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t word_of(const uint8_t* p) {
  // XDR words are big-endian. Widening before the shift keeps a high first byte out of the sign
  // bit of an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

RawReply raw_call(uint16_t port, uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args,
                  int reply_wait_ms) {
  RawReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  // xid, CALL, RPC version 2, program, version, procedure, null credentials and verifier.
  Bytes body = words({0x5EED0001u, 0, 2, program, version, procedure, 0, 0, 0, 0}) + args;
  Bytes record;
  // ONC RPC over TCP puts a mark before each fragment: the top bit means last, the other 31 bits
  // give the length. The 40 header bytes plus a 4-byte argument give 0x8000002C.
  put_word(record, 0x80000000u | static_cast<uint32_t>(body.size()));
  record = record + body;
  if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    close(fd);
    return reply;
  }
  Bytes whole;
  // A reply may come in several fragments; they are joined until one has the top bit set. A
  // time-out or early close returns the reply with received still false.
  for (;;) {
    uint8_t mark[4];
    if (!read_all(fd, mark, 4, reply_wait_ms)) {
      close(fd);
      return reply;
    }
    const uint32_t m = word_of(mark);
    const size_t len = m & 0x7FFFFFFFu;
    // A fragment announced as larger than 1 MiB is not read; what was joined before it goes on to
    // the length check.
    if (len > (1u << 20)) break;
    const size_t at = whole.size();
    whole.resize(at + len);
    if (!read_all(fd, whole.data() + at, len, reply_wait_ms)) {
      close(fd);
      return reply;
    }
    if (m & 0x80000000u) break;
  }
  close(fd);
  // xid, REPLY, reply_stat, [verifier flavor, length, accept_stat] results
  if (whole.size() < 12) return reply;
  reply.received = true;
  reply.reply_stat = word_of(&whole[8]);
  // The offsets assume an empty verifier body: reply_stat at 8, flavor at 12, length at 16,
  // accept_stat at 20, results from 24. For a denied call accept_stat keeps its default 0, so look
  // at reply_stat first.
  if (reply.reply_stat == 0 && whole.size() >= 24) {
    reply.accept_stat = word_of(&whole[20]);
    reply.results.assign(whole.begin() + 24, whole.end());
  }
  return reply;
}

void EngineTest::SetUp() {
  registry_ = std::make_unique<TempRegistryDir>();
  set_ipv6_mode(kIpv4OnlyMode);
  // Undoes operations replaced by an earlier test, which TearDown leaves in place.
  set_session_layer_ops(session_layer_ops{});
  set_clock_source(nullptr);
  set_sleep_function(nullptr);
  reset_transport_state();
  mm_client_reset();
  session_messages_reset();
  reset_all_peers();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  forget_own_addresses();
  reset_session_engine_globals();
  // A call made while the module is not marked alive ends with 8 and sends nothing.
  set_msg_module_alive(1);
  install_test_coders(0);
  served_arguments().clear();
  set_service_hook(nullptr);
  clear_captured_log();
}

uint16_t EngineTest::open_callback_service() {
  service_ = create_tcp_service_transport();
  if (service_ == nullptr) return 0;
  // The program number is known only after registration, so the own address is built and
  // registered afterwards.
  service_program_ = register_transient_program(service_, 2, peer_dispatch_sunrpc_VER_2_0, IPPROTO_TCP);
  PeerChannelAddress own = loopback_channel_address(static_cast<int32_t>(service_program_));
  register_cback_service_address("test", &own);
  return service_->xp_port;
}

peer_handle EngineTest::add_direct_peer(int32_t program, int32_t comm_version) {
  PeerChannelAddress address = loopback_channel_address(program);
  // One address serves as both module and request address, so both kinds of traffic go to the same
  // program.
  peer_handle peer{-1, -1};
  add_peer_entry("direct", kCommTypeRpc, comm_version, &address, kPeerSkipsNegotiation, &peer);
  set_peer_out_request_address(peer, &address);
  return peer;
}

void EngineTest::TearDown() {
  reset_all_peers();
  if (service_program_ != 0) {
    unregister_rpc_service(service_program_, 1);
    unregister_rpc_service(service_program_, 2);
    // The port mapper lives outside this process, so its entries would outlast the test.
    pmap_unset(service_program_, 1);
    pmap_unset(service_program_, 2);
  }
  if (service_ != nullptr) {
    // Every connection the library accepted for it goes too.
    for (int i = 0; i < svc_max_pollfd; ++i) {
      const int fd = svc_pollfd[i].fd;
      // Shutting down instead of closing leaves the descriptor to the library, which still has a
      // transport for it. The listening socket is spared for SVC_DESTROY below.
      if (fd >= 0 && fd != service_->xp_fd) shutdown(fd, SHUT_RDWR);
    }
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < svc_max_pollfd; ++i) {
        const int fd = svc_pollfd[i].fd;
        // Reading a shut-down socket reaches end of file, on which the library destroys that
        // connection's transport.
        if (fd >= 0 && fd != service_->xp_fd) svc_getreq_common(fd);
      }
    }
    SVC_DESTROY(service_);
    service_ = nullptr;
  }
  // The resets follow the draining above, so state left by a request dispatched there is cleared
  // too.
  reset_transport_state();
  mm_client_reset();
  session_messages_reset();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  forget_own_addresses();
  reset_session_engine_globals();
  set_payload_coders(nullptr);
  registry_.reset();
}
