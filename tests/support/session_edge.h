// The one fake of the session layer's edges: the operations of session_layer_ops (client
// creation, the client to this process's own message module, the wait for input, the
// portmapper probe, the communication-layer start's channel and module launch, the test of
// the module's lock) and, on request, the platform clock and sleep behind them. The real
// session layer runs on top of it; a test or fuzz target scripts what each edge answers.
//
// - Every client the layer makes is an EdgeClient: an RPC library client whose operations
//   hand each call to on_call, with its procedure, argument and result records and its
//   time-out. Calls to message modules come through clnt_call as well (the module client's
//   real path), with xdr_mm_request arguments and xdr_mm_reply results.
// - An edge without a script answers as a healthy, quiet network does: a call is not
//   understood (RPC_PROCUNAVAIL), clients are made, the own module has a client, the
//   portmapper answers, the inbound channel opens, the module launches, its lock is free,
//   and nothing arrives on the inbound descriptors.
// - With the fake clock, time moves only when the layer waits for input, sleeps, or a script
//   moves it; the wait for input with no script lets its whole time pass. With the system
//   clock, the wait for input and the sleeps are the real ones unless a script takes them.
//
// One SessionEdge at a time: its constructor installs it, its destructor empties the
// session layer's operations and gives the clock and sleep back to the platform.
#pragma once

#include <poll.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "toolkit/vocabulary/peer_types.h"

struct NamedMutex;
struct mm_request;
struct mm_reply;
struct comm17_packet;

// The RPC library calls coders through its generic routine type; code that stands in for
// the library calls them the same way, which clang's function sanitizer would flag.
#if defined(__clang__)
#define CALLS_AS_THE_LIBRARY __attribute__((no_sanitize("function")))
#else
#define CALLS_AS_THE_LIBRARY
#endif

// A client the edge made. The layer sees &base.
struct EdgeClient {
  CLIENT base;                  // first: the layer's CLIENT* points here
  rpc_err error;                // what clnt_geterr answers: the last call's status
  PeerChannelAddress address;   // the address it was made for (the own module's for that client)
  bool own_module;              // the client to this process's own message module (the edge owns it)
};

// One call on an EdgeClient, as the script sees it.
struct EdgeCall {
  EdgeClient& client;
  rpcproc_t procedure;
  xdrproc_t arguments_routine;
  void* arguments;
  xdrproc_t results_routine;
  void* results;  // a call that succeeds fills it (decoded, or written in place)
  timeval timeout;

  // The message-module request and reply records when this is a message-module call,
  // else nullptr.
  mm_request* module_request() const;
  mm_reply* module_reply() const;
  // The packet when this is a transport packet send, else nullptr.
  comm17_packet* packet() const;
  // Decodes bytes into the results as the library decodes a reply: RPC_SUCCESS, or
  // RPC_CANTDECODERES when the bytes do not decode.
  clnt_stat answer(const std::vector<uint8_t>& bytes) const;
  clnt_stat answer(const char* bytes, size_t size) const;
};

class SessionEdge {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Clock { system, fake };

  explicit SessionEdge(Clock clock = Clock::fake, time_value start = time_value{1800000000, 0});
  ~SessionEdge();
  SessionEdge(const SessionEdge&) = delete;
  SessionEdge& operator=(const SessionEdge&) = delete;

  // ---- scripts (empty: the default answer above) ---------------------------------------
  // Every call on a client the edge made; its result is the call's status.
  std::function<clnt_stat(EdgeCall&)> on_call;
  // Client creation for an address: false refuses it (the layer gets nullptr).
  std::function<bool(const PeerChannelAddress&)> allow_client;
  // Runs as a client the edge made is released (not for the own module's client).
  std::function<void(EdgeClient&)> on_destroy;
  // The wait for input: fills revents and answers as poll(2) does.
  std::function<int(pollfd* fds, nfds_t count, int milliseconds)> on_poll;
  // Runs after each sleep of the layers, once the fake clock has moved.
  std::function<void(int64_t milliseconds)> on_sleep;
  std::function<bool()> portmapper_answers;
  std::function<int32_t()> open_in_channel;
  std::function<int32_t(int32_t flag)> launch_msg_module;
  // The own module's lock test after waiting up to timeout_ms: 1 held, 0 free.
  std::function<int32_t(NamedMutex* lock, int timeout_ms)> module_lock_test;

  // Whether there is a client to this process's own message module, and that client.
  bool has_own_module = true;
  EdgeClient own_module_client{};

  // ---- counters ------------------------------------------------------------------------
  int32_t clients_created = 0;    // clients made for the layer (refused ones not counted)
  int32_t clients_destroyed = 0;  // of those, released
  int32_t clients_refused = 0;
  int32_t live_clients() const { return clients_created - clients_destroyed; }

  // ---- the fake clock ------------------------------------------------------------------
  time_value now{};
  int64_t slept_us = 0;  // time passed in sleeps and in waits for input without a script
  int32_t sleeps = 0;
  int64_t now_us() const { return int64_t{now.seconds} * 1000000 + now.microseconds; }
  void set_now_us(int64_t us);
  void advance_us(int64_t us);
  void advance_ms(int64_t ms) { advance_us(ms * 1000); }
  // Switches the platform clock and sleep to the fake clock from `start` (a system-clock
  // edge becomes a fake-clock one).
  void use_fake_clock(time_value start);
  bool uses_fake_clock() const { return clock_ == Clock::fake; }

  // ---- XDR as the library does it --------------------------------------------------------
  // Encodes a record with its routine; false when it does not encode (out may be nullptr).
  static bool encode(xdrproc_t routine, void* record, Bytes* out);
  static bool decode(const char* bytes, size_t size, xdrproc_t routine, void* record);

 private:
  Clock clock_;
};
