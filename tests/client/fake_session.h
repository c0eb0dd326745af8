// A scriptable stand-in for the layers below the client core (session engine, service
// pump, peer database, message module), installed through the session seam, and a fake
// clock, installed through the platform clock's replacement hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/vocabulary/rpc_records.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/session_seam.h"

struct FakeSession {
  struct Call {
    peer_handle peer;
    int32_t interface_number;
    int32_t function_number;
    int32_t interface_version;
    uint32_t procedure_word;
    std::string host;
    uint32_t rpc_number, header1, header2, header3;
    time_value timeout;
    rpc_call_record* request;  // valid only while call_peer runs
    rpc_reply_record* reply;
  };
  struct PeerInfo {
    int32_t comm_version = 1;
    int32_t comm_type = 1;
    int32_t peer_type = 0;
    int32_t compat_flag = 0;
    int32_t prod_port = 0;
  };

  // Host call being served: the caller the session stack shows, if any.
  std::vector<peer_handle> serving;
  std::map<std::pair<int32_t, int32_t>, PeerInfo> peers;
  // Statuses call_peer answers in turn; the last one repeats.
  std::vector<int32_t> statuses{0};
  std::vector<Call> calls;
  // Runs inside call_peer, after the call was recorded (a host call served meanwhile).
  std::function<void()> during_call;

  int64_t now_us = int64_t{1700000000} * 1000000;
  int32_t pumps = 0;
  time_value pump_wait{}, pump_budget{};
  // Runs inside the pump; by default the pump lets its wait time pass.
  std::function<void()> on_pump;

  // Time the core slept on the fake clock, and in how many sleeps.
  int64_t slept_us = 0;
  int32_t sleeps = 0;
  // Whether calls from a peer are served (a reversed call can arrive).
  int32_t calls_served = 1;

  int32_t prod_result = 0;
  std::vector<peer_handle> prodded;
  int32_t mm_mode = 1;
  int32_t channel_result = 0;
  bool channel_null = false;
  int32_t mm_send_result = kMmReplied;
  int32_t mm_reply_type = 1;
  std::vector<Session_Id> mm_ids;
  std::vector<int32_t> mm_types, mm_request_ids;
  int32_t request_counter = 40;
  int32_t set_type_result = 1, set_compat_result = 1;
  int32_t comm_layer_result = 1;
  int32_t comm_layer_starts = 0;
  PeerChannelAddress mm_address{}, cback_address{};

  FakeSession();
  ~FakeSession();

  void advance_seconds(int32_t s) { now_us += int64_t{s} * 1000000; }
  PeerInfo& peer(peer_handle h) { return peers[{h.array_index, h.auth_key}]; }
};
