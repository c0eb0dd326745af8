// The version-1 framing, for peers of comm version 0: only the payload travels, as the
// argument or result of an RPC call whose procedure folds the interface and the function
// ((code << 16) + function); the first word of a reply tells an acknowledgement, a reply
// or a request to retry.
#include <rpc/rpc.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/end_signals.h"
#include "platform/kit_diag.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/packet.h"
#include "toolkit/session/packet_internal.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/time_values.h"
#include "toolkit/transport/rpc_client.h"
#include "toolkit/transport/timed_connect.h"
#include "toolkit/vocabulary/tk_types.h"

namespace {

// Compared with the first reply word where ver1_code leaves the interface number as it is; for
// interfaces 10 to 12 the same value counts as a plain acknowledgement.
constexpr uint32_t kVer1RetryWord = 3;

// Interfaces 10 to 12 fold onto codes 0 to 2, so 11 travels as 1. The result differs from its
// argument for those three alone, which send_data_ver1 uses to tell them apart.
int32_t ver1_code(int32_t interface) { return interface >= 10 && interface <= 12 ? interface - 10 : interface; }

// An RPC call passes one pointer for each direction, so routine and data travel together. The
// instances live on the sender's stack, which lasts until the blocking call returns.
struct ver1_payload {
  xdr_record_routine routine;
  void* data;
};

// xdrproc_t adapter for a payload routine with its data bound.
bool_t xdr_ver1_payload(XDR* xdrs, ver1_payload* p) { return p->routine(xdrs, p->data); }

// The first 32-bit word of the reply data (the reply record's flag word).
int32_t* reply_first_word(void* reply_data) {
  // There are two levels to check: the slot itself and the record it points to. Decoding may fill
  // the slot, so callers look again after the call instead of keeping an earlier result.
  if (reply_data == nullptr) return nullptr;
  auto** slot = static_cast<rpc_reply_record**>(reply_data);
  return *slot != nullptr ? &(*slot)->reply_flag : nullptr;
}

}  // namespace

namespace packet_detail {

bool_t xdr_ver1_empty(XDR*, void*) { return TRUE; }

// A QUESTION blocks until its answer has been decoded into reply_data and leaves the outcome in
// the header's data_kind. A REPLY_TRANSFER goes out over a client made for this one call. Another
// kind shuts the communication layer down.
void send_data_ver1(Session_transp_data* record, transp_status_record* status) {
  comm17_header& header = record->header;
  const int32_t code = ver1_code(header.interface);
  if (header.data_kind == QUESTION) {
    const time_value timeout = record->call_timeout;
    if (record->channel.client == nullptr) {
      fail_transport("send_data", "Client handle not set", status, TRANSP_STATUS_RPCERR);
      return;
    }
    // Both routines are needed before anything is sent, because the answer is decoded within the
    // same call.
    ver1_payload args{payload_routine(true, header.interface, header.interface_version, header.function, "Request"),
                      record->request_data};
    ver1_payload results{payload_routine(false, header.interface, header.interface_version, header.function, "Reply"),
                         record->reply_data};
    if (args.routine == nullptr || results.routine == nullptr || args.data == nullptr || results.data == nullptr) {
      status->status = TRANSP_STATUS_RPCERR;
      return;
    }
    // The peer may answer "retry"; the retries end with the call's own time-out.
    time_value deadline{};
    make_deadline(&timeout, &deadline);
    // A connect deadline of zero seconds and zero microseconds means there is none; otherwise the
    // earlier of the two deadlines limits the attempts.
    const time_value cd = connect_deadline();
    if ((cd.seconds != 0 || cd.microseconds != 0) && time_after(&deadline, &cd)) deadline = cd;
    for (;;) {
      comm_log_printf("send_data", "Sending request, function %d", header.function);
      // Each attempt gets what is left of the one deadline, not a fresh time-out: 2500 ms left
      // becomes 2 s and 500000 us.
      const int64_t left = millis_until(deadline);
      timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
      // Interface 11 with function 5 gives procedure (1 << 16) + 5 = 65541.
      const clnt_stat rc = rpc_call_unless_ended(
          record->channel.client, static_cast<rpcproc_t>((code << 16) + header.function),
          reinterpret_cast<xdrproc_t>(xdr_ver1_payload), &args, reinterpret_cast<xdrproc_t>(xdr_ver1_payload),
          &results, tv, end_level::begun);
      if (rc != RPC_SUCCESS) {
        fail_call("clnt_call failed sending data", record->channel.client, rc, status);
        return;
      }
      int32_t* word = reply_first_word(record->reply_data);
      const uint32_t w = word != nullptr ? static_cast<uint32_t>(*word) : 0;
      // For the folded interfaces a word other than 0 means ACK, so this branch must come before
      // the test for a retry.
      if (code != header.interface) {
        header.data_kind = w != 0 ? ACK : ACK_WITH_REPLY;
      } else if (w == kVer1RetryWord) {
        comm_log_printf("send_data", "server requested retry");
        count_abandoned_prod();
        // The time is checked after a retry answer, so the first attempt goes out even when little
        // time is left.
        if (millis_until(deadline) == 0) {
          status->status = TRANSP_STATUS_RPCERR;
          status->rpc_error.re_status = RPC_TIMEDOUT;
          return;
        }
        continue;
      } else {
        // A missing reply record was read as word 0 and so ends here as ACK_WITH_REPLY.
        header.data_kind = w == 1 ? ACK : ACK_WITH_REPLY;
      }
      break;
    }
    // This framing brings no header back, so the request's own header, with data_kind rewritten
    // above, serves as the answer's.
    record->answer_header = header;
    return;
  }
  if (header.data_kind == REPLY_TRANSFER) {
    comm_log_printf("send_data", "Sending reply to function %d", header.function);
    CLIENT* client = client_create(&record->temp_client_address);
    if (client == nullptr) {
      fail_transport("send_data", "Couldn't create temporary client", status, TRANSP_STATUS_RPCERR);
      return;
    }
    ver1_payload results{payload_routine(false, header.interface, header.interface_version, header.function, "Reply"),
                         record->reply_data};
    if (results.routine == nullptr || results.data == nullptr) {
      status->status = TRANSP_STATUS_RPCERR;
    } else {
      // The reply travels as the argument of function 1, so interface 2 uses procedure 131073, and
      // the peer answers with an empty result.
      const clnt_stat rc = rpc_call_unless_ended(
          client, static_cast<rpcproc_t>((code << 16) + 1), reinterpret_cast<xdrproc_t>(xdr_ver1_payload), &results,
          reinterpret_cast<xdrproc_t>(xdr_ver1_empty), nullptr,
          budget_timeout(rpc_timeout_of(kReplyTransferSeconds), 1), end_level::begun);
      if (rc != RPC_SUCCESS) fail_call("clnt_call failed sending reply", client, rc, status);
    }
    clnt_destroy(client);
    return;
  }
  comm_log_error("send_data", "unknown value of data_kind %d", header.data_kind);
  comm_layer_shutdown();
  status->status = TRANSP_STATUS_INTERNAL;
}

// Answers the waiting call on the channel's transport once and then forgets it, whether or not the
// answer could be sent.
void send_ack_ver1(Session_transp_data* record, transp_status_record* status) {
  comm17_header& h = record->header;
  const int32_t code = ver1_code(h.interface);
  SVCXPRT* transport = record->channel.transport;
  if (transport == nullptr || pending_index(transport) < 0) {
    comm_log_error("send_ack", "Provided transp is NULL");
    comm_layer_shutdown();
    status->status = TRANSP_STATUS_INTERNAL;
    return;
  }
  // send_data_ver1 on the other side reads 1 as ACK and 0 as ACK_WITH_REPLY.
  const int32_t flag = h.data_kind == ACK && h.may_return_callback == 0 ? 1 : 0;
  int32_t pair[2] = {flag, code << 16};
  int32_t* word = reply_first_word(record->reply_data);
  if (word != nullptr) {
    // The flag is written into the caller's reply record before coding. The second word changes
    // just for flag 1, so a reply that is carried along keeps its own value there.
    word[0] = flag;
    if (flag == 1) word[1] = code << 16;
  }
  comm_log_printf("send_ack", "Sending ack for function %d", h.function);
  bool_t sent;
  if (h.function == 1 || word == nullptr) {
    // Without reply data the pair stands in for the flag words.
    sent = h.function == 1 ? svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_ver1_empty), nullptr)
                           : svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<char*>(pair));
  } else {
    ver1_payload results{payload_routine(false, h.interface, h.interface_version, h.function, "Reply"),
                         record->reply_data};
    // A missing routine leaves sent false, so it takes the same error path as a failed send and
    // the peer still gets a system error.
    sent = results.routine != nullptr &&
           svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_ver1_payload), reinterpret_cast<char*>(&results));
  }
  if (!sent) {
    comm_log_error("send_ack", "svc_sendreply failed");
    status->status = TRANSP_STATUS_SVCERR;
    svcerr_systemerr(transport);
  }
  drop_pending(transport);
}

}  // namespace packet_detail
