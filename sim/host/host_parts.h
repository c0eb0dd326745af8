// Pieces the parts of the simulated host share: its limits, the payloads behind the
// packet headers it receives and sends, the reply records it builds, and the texts of
// its events (handles, parameter values, call arguments, packet headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/host/host.h"
#include "toolkit/xdr/xdr_binding.h"

namespace simhost {

constexpr int kMaxJobs = 32;
constexpr size_t kMaxSessions = 64;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kConnectTextMax = 260;

// What a received packet carries behind its header.
struct Incoming {
  rpc_call_record* call = nullptr;    // QUESTION of interface 0
  rpc_reply_record* reply = nullptr;  // REPLY_TRANSFER / ACK_WITH_REPLY of interface 10
  int32_t connect_mode = 0;           // QUESTION of interface 4, function 3
  char* connect_text = nullptr;
};

// What the host puts behind a header it sends.
struct Outgoing {
  enum Kind { kNothing, kReply, kCall, kRequest, kConnect, kGarbage } kind = kNothing;
  rpc_reply_record* reply = nullptr;
  rpc_call_record* call = nullptr;
  int32_t connect_mode = -1;
  std::string garbage;
};

// The record coders look their per-procedure routines up in the binding table; the host
// answers type index 0 and sends reversed calls of type index 0 (interface 10): rows 0
// and 10 are set up.
const xdr_binding_table& host_bindings();
// The set-up row of a type index, or nullptr.
const xdr_type_binding* host_binding(int32_t type_index);
void sleep_ms(int ms);
std::string hex_of(const uint8_t* bytes, int n);
std::string address_json(const simwire::ChannelAddress& a);
int32_t procedure_of(const rpc_call_record* record);
bool_t incoming_payload(XDR* xdrs, void* context, const PacketHeader& h);
void release_incoming(Incoming* in);
bool_t outgoing_payload(XDR* xdrs, void* context, const PacketHeader&);
std::string garbage_bytes(size_t n);
// The bytes a packet goes out as (empty when it cannot be coded).
std::string encoded_bytes(PacketIo* io);
// A packet cut short: the first `keep` bytes of its coding, rounded down to whole units.
std::string cut_bytes(const std::string& bytes, size_t keep);
rpc_reply_record* new_reply(uint32_t procedure_word);
void free_reply(rpc_reply_record* reply);
// The order of two session ids that decides which of two crossing session requests goes
// first: 1 when a outranks b, -1 when b outranks a, 0 for the same id.
int compare_session_ids(const simwire::SessionId& a, const simwire::SessionId& b);
// The plans whose first answer is a plain acknowledgement (the reply follows as a transfer).
bool acknowledges_first(const AnswerPlan& plan);
std::string handle_text(model_handle h);
std::string value_json(const TkParamvalue& v);
// What the worker sent with a toolkit call, for the event: handles as hex, texts as UTF-8.
void add_call_arguments(Event* e, int32_t procedure, const void* args);
void packet_event(const char* direction, const PacketHeader& h, int32_t procedure = -1);

}  // namespace simhost
