// The network of a scripted host and its peers, over the session layer's one edge fake
// (SessionEdge, with its fake clock). The real session layer runs on top of it: the engine,
// the input pump, the peer database, the session negotiation and the message-module client.
//
// - Every client the session layer makes is a scripted peer: a packet sent to it is
//   recorded (header and payload bytes as the peer reads them) and answered as on_packet
//   says: an acknowledgement with the reply payload, or an RPC failure.
// - A peer's message module accepts every session request (or rejects the sessions
//   refuse_sessions names) and answers are-you-alive and version queries as a healthy module.
// - This process's own message module has nothing queued; the answers to the sessions this
//   process asks for are queued at it, as a real module would queue them.
// - Nothing arrives on the inbound descriptors: a wait for input lets its time pass on the
//   fake clock, and so does every sleep.
// - The communication-layer start runs for real up to its edges: the inbound channel's
//   opening answers comm_layer_result (counted in comm_layer_starts), and the message
//   module's launch succeeds without starting a process.
// One FakeNetwork at a time; its destructor empties the edges and resets every layer's
// connection state.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/packet.h"
#include "toolkit/vocabulary/peer_types.h"
#include "tests/support/loopback_address.h"
#include "tests/support/session_edge.h"

struct FakeNetwork {
  using Bytes = std::vector<uint8_t>;
  struct Packet {
    PeerChannelAddress to;  // the address the client was made for
    int32_t program;        // its RPC program
    comm17_header header;  // as sent
    Bytes payload;         // the payload bytes after the header
    timeval timeout;       // the RPC call's time-out
  };
  struct Answer {
    clnt_stat rpc = RPC_SUCCESS;  // anything else: the call fails with it
    Bytes reply;                  // payload of the ACK_WITH_REPLY answer
  };

  // Packets sent to peers, in order, and how each is answered (default: an empty reply).
  std::vector<Packet> packets;
  std::function<Answer(const Packet&)> on_packet;

  // Session requests this process sent to peers' message modules; the front of
  // refuse_sessions decides each new session (true: rejected, else accepted), so that one
  // entry covers the requests the session layer repeats for the same session.
  int32_t session_requests = 0;
  std::deque<bool> refuse_sessions;
  bool refuse_every_session = false;
  // Asked for each new session when refuse_sessions is empty (true: rejected).
  std::function<bool()> refuse_session;
  int32_t sessions_decided = 0;  // distinct sessions asked for

  // This process's own message module (edge.has_own_module: whether there is a client to
  // it): the session messages sent to it with the reply type they get (RPC failure when
  // own_module_fails).
  bool own_module_fails = false;
  int32_t own_module_reply_type = SM_TYPE_MESSAGE;
  std::vector<mm_session_message> own_module_messages;

  int32_t comm_layer_result = 1;
  int32_t comm_layer_starts = 0;

  // The edges the network is scripted on, and its fake clock (edge.now_us(), edge.on_sleep:
  // a test plays the host's side while the worker sleeps).
  SessionEdge edge;

  PeerChannelAddress own_callback_address{};
  PeerChannelAddress own_module_address{};

  FakeNetwork();
  ~FakeNetwork();
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;

  // Adds a peer with a message module (sessions are negotiated through it), reached over
  // ONC RPC with the given comm version (0 is the old framing). Its program numbers are
  // program (calls) and program + 1 (module).
  peer_handle add_peer(const char* name, int32_t program, int32_t comm_version);
  // Makes `peer` the caller of a host call being served, as the engine's serving side
  // does, for the life of the returned object (get_handle_to_last_caller answers it).
  struct Serving {
    explicit Serving(peer_handle peer);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    bool opened_session_ = false;
  };

  // Resets the session and transport layers' connection state and the fake modules' queues.
  static void reset_connection_layers();
};

