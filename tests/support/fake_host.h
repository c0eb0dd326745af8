// A fake host on the fake network (fake_network.h): the real session layer runs the calls
// and codes their records with the routines of the comm app interface table; the host peer
// keeps the call record's bytes of each packet, lets the test play the host calling back
// while the call waits (its call on top of the session stack, as the engine's serving side
// puts it), then answers with the scripted reply bytes, which the engine decodes into the
// caller's reply record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include "tests/support/fake_network.h"

using Bytes = std::vector<uint8_t>;

// Hand-written wire records: XDR is big-endian 4-byte units; handles and 8-byte slots
// travel as their little-endian memory image.
struct Wire {
  Bytes b;
  Wire& i32(int32_t v);
  Wire& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
  Wire& le64(uint64_t v);
  Wire& ptr(const void* p) { return le64(reinterpret_cast<uintptr_t>(p)); }
  Wire& raw(std::initializer_list<uint8_t> bytes);
  // Narrow text: uint32 length without terminator, the bytes, zero padding to 4.
  Wire& narrow(const std::string& text);
  // Counted wide text: int32 units with terminator, UTF-16LE units and terminator, padding.
  Wire& wide(const std::u16string& text);
  // Request head as a comm-version-1 peer gets it: empty host text, rpc number, three zero
  // header words, procedure word.
  Wire& request_head(uint32_t rpc_number, uint32_t procedure_word);
};

struct FakeHost {
  // What one call is answered with.
  struct Turn {
    Bytes reply;                   // the host's reply bytes
    std::function<void()> during;  // runs while the call waits (host calls back)
    // The host's message module refuses the session of the next call ("retry"); the turn
    // sends nothing and is used up by the refusal.
    bool retry = false;
  };
  struct Sent {
    peer_handle peer;
    int32_t interface_number;
    int32_t function_number;
    Bytes bytes;  // the encoded call record
  };

  std::vector<Turn> turns;  // consumed in order
  std::vector<Sent> sent;
  // Engine status when the call record cannot be encoded or the reply cannot be decoded
  // (a transport failure).
  int32_t coding_failure_status = 4;
  // The host peer in the peer database (comm version 1, sessions through its module).
  peer_handle host_peer{-1, -1};
  // The network under the session layer (sessions the host's module refuses, the clock).
  std::unique_ptr<FakeNetwork> net;

  FakeHost();
  ~FakeHost();
};

// RPC number of the message-module address the fake communication layer stores: the
// number every call record carries (the program number handed to the set-up is not used
// in message-module mode).
constexpr uint32_t kMmRpcNumber = 0x40000123;

// Sets the RPC table up the way the connection road does (comm layer started by the fake,
// entries 0 and 10, prod-client mode on) with the host's peer as default peer. True on success.
bool set_up_toolkit_road(FakeHost& host);
void tear_down_toolkit_road();

// The installed fake (one at a time).
FakeHost& fake_host();

// The host calling the application back: decodes `call_bytes` with the reversed-call head
// routine of app id 10, runs the service function that the generator of app id 10 gives
// for `procedure`, encodes its answer with the answer head routine and releases what was
// decoded. Returns the answer bytes, or an empty vector when a step failed (with a test
// failure recorded).
Bytes host_calls_back(int32_t procedure, const Bytes& call_bytes);
// The same steps with the packet's function number `served_as` (what the generator is
// asked for) told apart from the procedure the payload names. Returns the service
// function's answer (1 served, 0 refused) or -1 when the call did not decode or no service
// exists; fills *answer when served.
int32_t serve_host_call(int32_t served_as, const Bytes& call_bytes, Bytes* answer);

// A reply that carries only the status: reply flag, procedure word, status.
Wire status_only_reply(uint32_t procedure_word, int32_t status);
// The 8-byte little-endian field that starts `from_end` bytes before the end of a request
// (the slot ids of a visit request are its last two fields).
uint64_t slot_field_at(const Bytes& request, size_t from_end);
// Head of a reversed call as the host sends it: host text, rpc number, header words,
// procedure word, then the callback slot.
Wire reversed_head(uint32_t procedure_word, uint32_t slot);
