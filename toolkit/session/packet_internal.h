// What the packet's files share inside the session layer: the coder's lookup of a payload
// routine (packet_coder.cpp), the calls waiting for their answers and the failure records
// of the I/O (packet.cpp), and the version-1 framing's send and acknowledge
// (packet_ver1.cpp).
#pragma once

#include <rpc/rpc.h>
#include <sys/time.h>

#include <cstdint>

#include "toolkit/session/engine.h"
#include "toolkit/session/packet.h"

namespace packet_detail {

// The RPC time-out of a REPLY_TRANSFER, whatever the caller asked.
constexpr int32_t kReplyTransferSeconds = 30;

// ---- coder (packet_coder.cpp) ----
// The payload routine of the function of the interface and version, from the
// payload-coder table (the request's or the reply's); nullptr,
// logged with the side ("Request" or "Reply"), when the table has none.
xdr_record_routine payload_routine(bool request, int32_t interface, int32_t version, int32_t function,
                                   const char* side);

// ---- I/O (packet.cpp) ----
// The index of the transport among the calls waiting for their answers, -1 when absent.
int32_t pending_index(const SVCXPRT* transport);
// Forgets the transport's waiting call (its destroy step is the library's own again).
void drop_pending(SVCXPRT* transport);
// The RPC time-out of the seconds.
timeval rpc_timeout_of(int32_t seconds);
// A call that failed: logged, its error kept in the status (RPC_INTR for a call the end of
// the process refused).
void fail_call(const char* text, CLIENT* client, clnt_stat rc, transp_status_record* status);
// Logs the text and sets the status code.
void fail_transport(const char* caller, const char* text, transp_status_record* status, int32_t code);

// ---- version-1 framing (packet_ver1.cpp) ----
// The empty argument or result.
bool_t xdr_ver1_empty(XDR* xdrs, void* unused);
// send_data and send_ack of a comm version 0 peer.
void send_data_ver1(Session_transp_data* record, transp_status_record* status);
void send_ack_ver1(Session_transp_data* record, transp_status_record* status);

}  // namespace packet_detail
