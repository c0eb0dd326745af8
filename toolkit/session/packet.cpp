// The session transport packet's I/O: the three transport operations (send a packet,
// acknowledge a received call, receive) over ONC RPC on TCP, the dispatch of the callback
// service and the calls waiting for their answers. Comm versions 1 and 2 send the whole
// packet as the argument of an RPC call whose procedure is the packet's function word
// (VER_2_0); comm version 0 peers get the version-1 framing (packet_ver1.cpp). The packet's
// coders are in packet_coder.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/kit_diag.h"
#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/packet.h"
#include "toolkit/session/packet_internal.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/vocabulary/session_texts.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/library_patches.h"
#include "toolkit/transport/rpc_client.h"

// ---- pending answers --------------------------------------------------------------------

namespace packet_detail {

int32_t pending_index(const SVCXPRT* transport) {
  const session_engine_globals& g = engine_globals();
  for (int32_t i = 0; i < g.pending_count; ++i) {
    if (g.pending[i] == transport) return i;
  }
  return -1;
}

void drop_pending(SVCXPRT* transport) {
  session_engine_globals& g = engine_globals();
  const int32_t i = pending_index(transport);
  if (i < 0) return;
  g.pending[i] = g.pending[g.pending_count - 1];
  g.pending[--g.pending_count] = nullptr;
  unguard_connection_destroy(transport);
}

timeval rpc_timeout_of(int32_t seconds) { return timeval{seconds, 10}; }

// A call that failed: logged, and its error kept in the status. A call the end of the
// process refused has no error of the client's own: RPC_INTR stands for it.
void fail_call(const char* text, CLIENT* client, clnt_stat rc, transp_status_record* status) {
  status->status = TRANSP_STATUS_RPCERR;
  if (rc == RPC_INTR) {
    comm_log_error("send_data", "%s: the process is ending; not sent", text);
    status->rpc_error = rpc_err{};
    status->rpc_error.re_status = RPC_INTR;
    return;
  }
  comm_log_error("send_data", "%s: %s", text, clnt_sperror(client, ""));
  clnt_geterr(client, &status->rpc_error);
}

void fail_transport(const char* caller, const char* text, transp_status_record* status, int32_t code) {
  comm_log_error(caller, "%s", text);
  status->status = code;
}

}  // namespace packet_detail

using namespace packet_detail;

namespace {

// The library destroys a connection whose peer went away; one that still holds an
// unanswered call is forgotten first, so that its answer is never written to freed memory.
void forget_before_destroy(SVCXPRT* transport) {
  comm_log_printf("send_ack", "connection of an unanswered call closed");
  drop_pending(transport);
}

bool add_pending(SVCXPRT* transport) {
  session_engine_globals& g = engine_globals();
  if (g.pending_count >= kMaxPendingAnswers) return false;
  guard_connection_destroy(transport, forget_before_destroy);
  g.pending[g.pending_count++] = transport;
  return true;
}

// ---- addresses and clients -----------------------------------------------------------------

bool address_to_sockaddr(const PeerChannelAddress* address, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  if (address->netaddr_length == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, address->netaddr, 4);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (address->netaddr_length == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, address->netaddr, 16);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool known_comm_version(const Session_transp_data* record, const char* caller, transp_status_record* status) {
  if (record->comm_version >= 0 && record->comm_version <= 2) return true;
  comm_log_error(caller, "unknown value of comm_version %d \n", record->comm_version);
  comm_layer_shutdown();
  report_serious_error(caller, "unknown comm_version");
  status->status = TRANSP_STATUS_INTERNAL;
  return false;
}

bool known_comm_type(const Session_transp_data* record, const char* caller, transp_status_record* status) {
  if (record->comm_type == kCommTypeRpc) return true;
  // No peer of the pipe transport is ever made in this system.
  comm_log_error(caller, "unknown value of comm_type %d\n", record->comm_type);
  comm_layer_shutdown();
  report_serious_error(caller, "unknown comm_type");
  status->status = TRANSP_STATUS_INTERNAL;
  return false;
}

}  // namespace

const char* transp_status_name(int32_t status) {
  switch (status) {
    case TRANSP_STATUS_OK: return "TRANSP_STATUS_OK";
    case TRANSP_STATUS_SYSERR: return "TRANSP_STATUS_SYSERR";
    case TRANSP_STATUS_RPCERR: return "TRANSP_STATUS_RPCERR";
    case TRANSP_STATUS_SVCERR: return "TRANSP_STATUS_SVCERR";
    case TRANSP_STATUS_INTERNAL: return "TRANSP_STATUS_INTERNAL";
    default: return "UNDEFINED";
  }
}

// ---- clients --------------------------------------------------------------------------------

CLIENT* client_create(const PeerChannelAddress* address) {
  if (address == nullptr || address->address_type != kAddressTypeSockets) return nullptr;
  sockaddr_storage target{};
  socklen_t len = 0;
  if (!address_to_sockaddr(address, &target, &len)) {
    rpc_createerr.cf_stat = RPC_UNKNOWNADDR;
    return nullptr;
  }
  rpc_stream_options options;
  options.local_host_on_loopback = false;  // the address is a peer's own, as it gave it
  options.timeout_status = true;
  rpc_stream_failure failure = rpc_stream_failure::none;
  CLIENT* client = rpc_stream_client(reinterpret_cast<sockaddr*>(&target), len,
                                     static_cast<uint32_t>(address->rpcnum), static_cast<uint32_t>(address->rpcversion),
                                     options, &failure);
  if (failure == rpc_stream_failure::connect) {
    comm_log_error("client_create", "connect to %s failed: %s", channel_address_text(*address), strerror(errno));
  }
  return client;
}

bool transport_answer_pending(const SVCXPRT* transport) { return transport != nullptr && pending_index(transport) >= 0; }

// ---- send, acknowledge, receive ---------------------------------------------------------------

void send_data(Session_transp_data* record, transp_status_record* status, int32_t seconds) {
  *status = transp_status_record{};
  if (!known_comm_version(record, "send_data", status) || !known_comm_type(record, "send_data", status)) return;
  if (record->comm_version == 0) {
    send_data_ver1(record, status);
    return;
  }
  record->header.comm_version = record->comm_version;
  if (record->channel.client == nullptr) {
    comm_log_error("send_data", "could not obtain a client handle!");
    status->status = TRANSP_STATUS_INTERNAL;
    report_serious_error("send_data", "could not obtain a client handle");
    return;
  }
  comm17_packet packet{record->header, record->reply_data, record->request_data};
  packet.header.comm_version = record->comm_version;
  packet.header.reserved = 0;
  comm_log_printf("send_data", "Sending data_kind %d, func %d", packet.header.data_kind, packet.header.function);
  const bool transfer = packet.header.data_kind == REPLY_TRANSFER;
  // From the moment of sending the call may use what is left of its request's budget.
  const timeval timeout = budget_timeout(rpc_timeout_of(transfer ? kReplyTransferSeconds : seconds), 1);

  session_engine_globals& engine = engine_globals();
  const int32_t saved_expecting = engine.expecting_answer, saved_interface = engine.answer_interface,
                saved_function = engine.answer_function;
  engine.expecting_answer = 1;
  engine.answer_interface = packet.header.interface;
  engine.answer_function = packet.header.function;
  // The answer to a REPLY_TRANSFER or a call without reply carries no payload.
  if (transfer || packet.header.may_return_callback == MRC_NO_REPLY) packet.reply_data = nullptr;
  packet.request_data = nullptr;  // an answer is never decoded into the argument record
  // The arguments are coded from the record's request data, the answer decoded over the
  // same packet.
  comm17_packet outgoing{record->header, record->reply_data, record->request_data};
  outgoing.header.comm_version = record->comm_version;
  outgoing.header.reserved = 0;
  // A call to the host serves the work: it ends at the first end signal, also when it
  // starts after it.
  const clnt_stat rc = rpc_call_unless_ended(
      record->channel.client, static_cast<rpcproc_t>(static_cast<uint32_t>(packet.header.function)),
      reinterpret_cast<xdrproc_t>(xdr_comm17_packet), &outgoing, reinterpret_cast<xdrproc_t>(xdr_comm17_packet),
      &packet, timeout, end_level::begun);
  engine.expecting_answer = saved_expecting;
  engine.answer_interface = saved_interface;
  engine.answer_function = saved_function;
  if (rc != RPC_SUCCESS) {
    if (transfer && rc == RPC_TIMEDOUT) {
      comm_log_error("send_data", "clnt_call failed: %s", clnt_sperror(record->channel.client, ""));
      // A reply whose acknowledgement did not come in time counts as delivered.
      packet.header = outgoing.header;
      packet.header.reserved = 0;
      packet.header.data_kind = ACK;
    } else {
      fail_call("clnt_call failed", record->channel.client, rc, status);
      packet.header = outgoing.header;
    }
  }
  record->answer_header = packet.header;
  record->header = packet.header;
}

void send_ack(Session_transp_data* record, transp_status_record* status) {
  *status = transp_status_record{};
  if (!known_comm_version(record, "send_ack", status) || !known_comm_type(record, "send_ack", status)) return;
  if (record->comm_version == 0) {
    send_ack_ver1(record, status);
    return;
  }
  SVCXPRT* transport = record->channel.transport;
  if (transport == nullptr) {
    comm_log_error("send_ack", "could not obtain a SVCXPRT handle!");
    status->status = TRANSP_STATUS_INTERNAL;
    report_serious_error("send_ack", "could not obtain a SVCXPRT handle");
    return;
  }
  if (pending_index(transport) < 0) {
    // The connection of the call went away while the call was served.
    comm_log_error("send_ack", "the call's connection is gone");
    status->status = TRANSP_STATUS_SVCERR;
    return;
  }
  comm_log_printf("send_ack", "Sending ack: data_kind %d, func %d", record->header.data_kind, record->header.function);
  if (record->header.data_kind == ACK_ABORTED) {
    svcerr_systemerr(transport);
    drop_pending(transport);
    return;
  }
  comm17_packet packet{record->header, record->reply_data, nullptr};
  packet.header.comm_version = record->comm_version < 2 ? record->comm_version : 2;
  packet.header.reserved = 0;
  if (comm_log_enabled()) {
    comm_log_printf("send_ack", "svc_sendreply to %s", channel_address_text(packet.header.request_address));
  }
  if (!svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_comm17_packet), reinterpret_cast<char*>(&packet))) {
    comm_log_error("send_ack", "svc_sendreply failed");
    status->status = TRANSP_STATUS_SVCERR;
    svcerr_systemerr(transport);
  }
  drop_pending(transport);
}

void receive_data(Session_transp_data* record, transp_status_record* status) {
  *status = transp_status_record{};
  if (!known_comm_type(record, "receive_data", status)) return;
  session_engine_globals& g = engine_globals();
  Session_transp_data* const outer = g.receiving;
  const transp_status_record outer_status = g.receive_status;
  g.receiving = record;
  g.receive_status = transp_status_record{};
  record->received = 0;
  // A copy of the socket set: serving may change the record.
  int sockets[kTranspChannelSockets];
  int32_t count = record->channel.socket_count;
  if (count < 0) count = 0;
  if (count > kTranspChannelSockets) count = kTranspChannelSockets;
  std::memcpy(sockets, record->channel.sockets, sizeof(int) * static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) svc_getreq_common(sockets[i]);
  *status = g.receive_status;
  g.receiving = outer;
  g.receive_status = outer_status;
  record->comm_version = record->header.comm_version;
}

void peer_dispatch_sunrpc_VER_2_0(svc_req* request, SVCXPRT* transport) {
  constexpr const char* kTag = "peer_dispatch_sunrpc_VER_2_0";
  comm_log_printf(kTag, "called prog (RPC#) %d ver %d func %d\n", static_cast<int>(request->rq_prog),
                  static_cast<int>(request->rq_vers), static_cast<int>(request->rq_proc));
  if ((request->rq_proc & 0xFFFFu) == 0) {
    if (!svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_ver1_empty), nullptr)) {
      comm_log_error(kTag, "svc_sendreply failed");
    }
    return;
  }
  session_engine_globals& engine = engine_globals();
  Session_transp_data* record = engine.receiving;
  if (record == nullptr) {
    comm_log_error(kTag, "NULL Session_transp_data \n");
    svcerr_systemerr(transport);
    comm_layer_shutdown();
    report_serious_error(kTag, "packet received outside receive_data");
    return;
  }
  // One packet per receive, and never a second record over a call still being served.
  if (record->received != 0 || pending_index(transport) >= 0) {
    comm_log_error(kTag, "second record while a call is unanswered: SVCERR");
    svcerr_systemerr(transport);
    return;
  }
  comm17_packet packet{};
  packet.reply_data = record->reply_data;
  packet.request_data = record->request_data;
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_comm17_packet), reinterpret_cast<char*>(&packet))) {
    comm_log_error(kTag, "svc_getargs failed\n");
    // Arguments decoded before the failure go at once (the engine owns the argument slot).
    // A reply's record is the caller's: its coder already released what it had decoded.
    if (packet.header.data_kind == QUESTION) {
      packet.reply_data = nullptr;
      svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_comm17_packet), reinterpret_cast<char*>(&packet));
    }
    engine.receive_status.status = TRANSP_STATUS_SVCERR;
    svcerr_systemerr(transport);
    report_serious_error(kTag, "svc_getargs failure");
    return;
  }
  comm_log_printf(kTag, "received data_kind %d, func %d", packet.header.data_kind, packet.header.function);
  comm_log_printf(kTag, "going to update session_transp_data for call  from %s \n",
                  channel_address_text(packet.header.request_address));
  record->header = packet.header;
  record->answer_header = packet.header;
  if (packet.header.data_kind == SKIP) {
    record->received = 0;
    record->channel.transport = nullptr;
    comm_log_printf(kTag, "sending SVCERR to %s\n", channel_address_text(packet.header.request_address));
    svcerr_systemerr(transport);
    return;
  }
  if (!add_pending(transport)) {
    comm_log_error(kTag, "too many unanswered calls");
    svcerr_systemerr(transport);
    // The decoded payload has no owner now.
    XDR x{};
    x.x_op = XDR_FREE;
    xdr_comm17_packet(&x, &packet);
    engine.receive_status.status = TRANSP_STATUS_SVCERR;
    return;
  }
  record->received = 1;
  record->channel.transport = transport;
}

void transport_forget_call(SVCXPRT* transport) {
  if (transport != nullptr) drop_pending(transport);
}
