// The two records every request stub shares with the client core: the call record
// that names a call and points at its arguments, and the reply record that receives
// the host's answer.
#pragma once

#include <cstdint>

struct rpc_call_record {
  char* host;               // empty text, or the local host name for comm-version-0 peers (<= 256 bytes)
  uint32_t rpc_number;      // RPC number of the RPC table entry (filled by call_client)
  uint32_t header1;         // comm-version-0 peers: 1; otherwise 0
  uint32_t header2;         // comm-version-0 peers: (type index << 16) + 1; otherwise 0
  uint32_t header3;         // 0
  uint32_t procedure;       // procedure number in bits 0-15, type index in bits 16-23
  uint32_t callback_slot;   // only in calls the host makes to the application
  void* args;               // argument record of the procedure, or null
};

struct rpc_reply_record {
  int32_t reply_flag;       // 0: the procedure word and the result follow on the wire
  uint32_t procedure;       // procedure number of the reply (type index removed after decoding)
  void* result;             // result record that receives the decoded reply
};

constexpr uint32_t kProcedureNumberMask = 0xFFFFu;
constexpr uint32_t kTypeIndexShift = 16;
