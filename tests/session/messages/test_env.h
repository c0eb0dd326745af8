// Shared pieces of the session-message tests: hand-written XDR words of the
// message-module records, a clean session layer per test with a private registry folder
// and an instant sleep, and an address for a program on the loopback host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "tests/session/messages/raw_rpc_responder.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "tests/support/loopback_address.h"


// Hand-written XDR: an address of type 1 in IPv4 mode (version, type, number, version,
// 8 bytes as XDR chars); a session id; a whole session message.
Bytes address_words(int32_t program, int32_t version = 2);
Bytes session_id_words(const Session_Id& id);
Bytes message_words(int32_t msg_type, const Session_Id& id, int32_t request_id, int32_t request_program,
                    int32_t mm_program, int32_t reason, int32_t incarnation);

// Program numbers private to this test process.
int32_t fresh_program();

// Sleeps made through the platform sleep (counted, never waited for).
int sleeps_taken();
int64_t milliseconds_slept();

// Clean session layer: private registry folder, IPv4 mode, instant sleep, reset state of
// every session piece, a captured comm log.
class SessionMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<TempRegistryDir> registry_;
};

// A session layer whose local message module is a raw responder on the loopback host: the
// responder is registered in the port map under a private program and stored as this
// process's message-module address.
class LocalModuleResponderTest : public SessionMessagesTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  RawRpcResponder responder_;
  int32_t program_ = 0;
};
