// The session transport packet: its XDR, the transport record and the three transport
// operations over ONC RPC.
#include "toolkit/api/tk_types.h"
#include "platform/clock.h"
#include "toolkit/session/session_internal.h"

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

bool_t xdr_session_transmit_data(XDR*, comm17_packet*) { return FALSE; }
bool_t xdr_comm17_packet(XDR*, comm17_packet*) { return FALSE; }
void send_data(Session_transp_data*, transp_status_record* status, int32_t) {
  if (status != nullptr) *status = transp_status_record{TRANSP_STATUS_INTERNAL, {}};
}
void send_ack(Session_transp_data*, transp_status_record* status) {
  if (status != nullptr) *status = transp_status_record{TRANSP_STATUS_INTERNAL, {}};
}
void receive_data(Session_transp_data*, transp_status_record* status) {
  if (status != nullptr) *status = transp_status_record{TRANSP_STATUS_INTERNAL, {}};
}
void peer_dispatch_sunrpc_VER_2_0(svc_req*, SVCXPRT* transport) { svcerr_systemerr(transport); }
CLIENT* client_create(const PeerChannelAddress*) { return nullptr; }
bool transport_answer_pending(const SVCXPRT*) { return false; }
