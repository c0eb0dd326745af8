// Shared pieces of the engine tests: a clean session layer per test (private registry
// folder, IPv4 mode, reset state of every piece), payload coders of a small test
// interface, hand-written packet words, and a raw ONC RPC caller that sends a packet to
// this process's callback service from another thread.
#pragma once

#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "tests/session/messages/raw_rpc_responder.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/vocabulary/tk_types.h"
#include "platform/clock.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_messages.h"
#include "tests/support/loopback_address.h"

// The test interface: number 0 (calls to the peer) and 10 (calls the peer makes), version
// 0. Its request and reply records are one int each (the record pointer is int32_t*);
// function 66 has no coder. The service of interface 10 answers the argument plus 1000
// for every function except 13 (none) and 14 (fails).
constexpr int32_t kTestInterface = 0;
constexpr int32_t kTestCallbackInterface = 10;
constexpr int32_t kUnknownFunction = 66;
// Interface 1 (and 11) of the old framing tests: an int argument; the reply record is an
// rpc_reply_record whose flag word is the whole payload.
constexpr int32_t kOldFramingInterface = 1;
constexpr int32_t kNoServiceFunction = 13;
constexpr int32_t kFailingServiceFunction = 14;
// Calls the test service served, in order (the argument values).
std::vector<int32_t>& served_arguments();
// A hook run inside the test service before it answers (nested calls), or none.
void set_service_hook(void (*hook)(int32_t argument));
// Installs the payload coders of the test interfaces (and of the old framing's
// interfaces); with may_call_back 0 every function is marked to answer inside the
// acknowledgement, with 1 none is.
void install_test_coders(int32_t may_call_back);

// Hand-written XDR of the packet fields (IPv4 mode: addresses of 48 bytes).
Bytes address_words_v4(int32_t program, int32_t version = 2);
Bytes sid_words(const Session_Id& id);
// comm_version 2 carries the id, 1 does not.
Bytes packet_words(int32_t comm_version, int32_t interface, int32_t function, int32_t data_kind, int32_t id,
                   int32_t mrc, int32_t request_program, int32_t mm_program, const Session_Id& sid);

int32_t unique_program();

// Sends one ONC RPC call with the given argument bytes to 127.0.0.1:port on its own
// connection and returns the whole reply record (empty when none came within
// reply_wait_ms, 20 s by default).
struct RawReply {
  bool received = false;
  uint32_t reply_stat = 0;   // 0 accepted
  uint32_t accept_stat = 0;  // 0 success, 5 system error
  Bytes results;
};
RawReply raw_call(uint16_t port, uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args,
                  int reply_wait_ms = 20000);

// A clean layer per test; the callback service is made on demand.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // This process's callback service (program registered for versions 1 and 2); its port.
  uint16_t open_callback_service();
  // A peer that skips negotiation (type 2, comm version 2) at the responder's program.
  peer_handle add_direct_peer(int32_t program, int32_t comm_version = 2);
  std::unique_ptr<TempRegistryDir> registry_;
  SVCXPRT* service_ = nullptr;
  unsigned long service_program_ = 0;
};
