/*
 * Gives the session-message tests a known starting state and builds the word sequences their
 * scripted replies are made of. The base fixture clears the process-wide state on both sides of a
 * test and replaces sleeping with counters, so polls finish at once. The responder fixture builds
 * on it: it registers its port under a fresh program number, then names that program as the local
 * module. Its additions must follow the base SetUp, which forgets own addresses.
 */
#include "tests/session/messages/test_env.h"
#include <netinet/in.h>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/net_mode.h"
#include "tests/session/fakes.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/transport/reg_portmap.h"

namespace {
int g_sleeps = 0;
int64_t g_slept_ms = 0;
void instant_sleep(int64_t milliseconds) {
  ++g_sleeps;
  g_slept_ms += milliseconds;
}
}  // namespace

int sleeps_taken() { return g_sleeps; }
int64_t milliseconds_slept() { return g_slept_ms; }

Bytes address_words(int32_t program, int32_t version) {
  return words({0, 1, static_cast<uint32_t>(program), static_cast<uint32_t>(version), 127, 0, 0, 1, 0, 0, 0, 0});
}

Bytes session_id_words(const Session_Id& id) {
  return words({static_cast<uint32_t>(id.serial), static_cast<uint32_t>(id.process_id),
                static_cast<uint32_t>(id.host_number), id.microseconds});
}

// The parts are joined in order: 1 word for the type, 4 for the session id, 1 for the request id,
// 12 for each address and 2 at the end, 32 in all.
Bytes message_words(int32_t msg_type, const Session_Id& id, int32_t request_id, int32_t request_program,
                    int32_t mm_program, int32_t reason, int32_t incarnation) {
  return words({static_cast<uint32_t>(msg_type)}) + session_id_words(id) +
         words({static_cast<uint32_t>(request_id)}) + address_words(request_program) + address_words(mm_program) +
         words({static_cast<uint32_t>(reason), static_cast<uint32_t>(incarnation)});
}

int32_t fresh_program() {
  static int counter = 0;
  // Each process gets a block of 64 numbers: pid 100 gives offsets 6400 to 6463. The 65th call
  // repeats the first number.
  return 0x4A000000 + static_cast<int32_t>((getpid() % 100000) * 64 + (counter++ % 64));
}

void SessionMessagesTest::SetUp() {
  registry_ = std::make_unique<TempRegistryDir>();
  set_ipv6_mode(kIpv4OnlyMode);
  set_session_layer_ops(session_layer_ops{});
  set_sleep_function(instant_sleep);
  set_clock_source(nullptr);
  g_sleeps = 0;
  g_slept_ms = 0;
  reset_transport_state();
  mm_client_reset();
  session_messages_reset();
  reset_all_peers();
  // Pops until the stack is empty, so entries left by an earlier test can't satisfy a request-id
  // check.
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  forget_own_addresses();
  set_msg_module_alive(1);
  clear_captured_log();
}

void SessionMessagesTest::TearDown() {
  reset_all_peers();
  reset_transport_state();
  mm_client_reset();
  session_messages_reset();
  while (pop_session_stack(nullptr)) {
  }
  clear_current_session_id();
  forget_own_addresses();
  set_sleep_function(nullptr);
  set_session_layer_ops(session_layer_ops{});
  registry_.reset();
}

void LocalModuleResponderTest::SetUp() {
  SessionMessagesTest::SetUp();
  program_ = fresh_program();
  // If registration fails, the assertion leaves SetUp and the test body doesn't run, but TearDown
  // still does.
  ASSERT_TRUE(nt_reg_pmap_set(program_, 2, IPPROTO_TCP, responder_.port()));
  const PeerChannelAddress local = loopback_channel_address(program_);
  set_msg_module_address("test", &local);
}

void LocalModuleResponderTest::TearDown() {
  // Done before the base TearDown, which destroys the temporary registry.
  nt_reg_pmap_unset(program_, 2);
  SessionMessagesTest::TearDown();
}
