// Peer bytes into the message-module reply and request coders (a peek list included),
// decoded into heap records of exactly their size, then freed. Byte 0 picks the record
// and the address mode; the rest is the reply as a module would send it. A record that
// decodes must encode again and make the round trip to the same values and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "platform/net_mode.h"
#include "round_trip.h"
#include "toolkit/session/mm_client.h"

namespace {

void describe_request(value_writer& w, const mm_request& request) {
  w.name("type");
  w.i32(request.type);
  switch (request.type) {
    case SM_TYPE_MESSAGE:
      describe_session_message(w, request.u.message);
      break;
    case SM_TYPE_GET_NEXT_SESSION:
      describe_session_id(w, request.u.session_id);
      break;
    case SM_TYPE_DELETE:
      w.name("queue_id");
      w.i32(request.u.queue_id);
      break;
    case SM_TYPE_INITIALIZE:
      w.name("argument");
      w.i32(request.u.init.argument);
      w.name("incarnation");
      w.i32(request.u.init.incarnation);
      w.name("comm_version");
      w.i32(request.u.init.comm_version);
      break;
    case kSmTypeShutdown:
      w.name("flag");
      w.i32(request.u.shutdown_flag);
      break;
    case kSmTypeGetVersion:
      w.name("comm_version");
      w.i32(request.u.comm_version);
      break;
    case kSmTypeGetNextForRequest:
      w.name("request_id");
      w.i32(request.u.request_id);
      break;
    default:
      break;
  }
}

void describe_reply(value_writer& w, const mm_reply& reply) {
  w.name("type");
  w.i32(reply.type);
  switch (reply.type) {
    case SM_TYPE_MESSAGE:
    case SM_TYPE_ARE_YOU_ALIVE:
      w.name("incarnation");
      w.i32(reply.u.incarnation);
      break;
    case SM_TYPE_GET_NEXT:
    case SM_TYPE_GET_NEXT_SESSION:
    case kSmTypeGetNextForRequest:
      describe_queued_message(w, reply.u.queued);
      break;
    case SM_TYPE_PEEK_REQUESTS:
      describe_request_list(w, reply.u.requests);
      break;
    case SM_TYPE_INITIALIZE:
      w.name("session_number");
      w.i32(reply.u.session_number);
      break;
    case SM_TYPE_ERROR:
      w.name("error");
      w.i32(reply.u.error);
      break;
    case kSmTypeVersionFirstForm:
    case kSmTypeGetVersion:
      w.name("comm_version");
      w.i32(reply.u.comm_version);
      break;
    default:
      break;
  }
}

// The record on the heap, kept for the process; the free pass releases what it holds.
template <typename Record>
void round_trip(uint64_t key, const uint8_t* data, size_t size, bool_t (*code)(XDR*, Record*),
                void (*describe)(value_writer&, const Record&)) {
  auto* record = static_cast<Record*>(lasting_block(key, sizeof(Record)));
  check_round_trip(data, size,
                   round_trip_codec{[=](XDR* x) { return code(x, record); }, [=](value_writer& w) { describe(w, *record); },
                                    [=] { std::memset(record, 0, sizeof(Record)); }});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_setup();
  set_ipv6_mode((data[0] & 0x10) ? 0 : kIpv4OnlyMode);
  switch (data[0] & 0x3) {
    case 0:
    case 1:
      round_trip<mm_reply>(0, data + 1, size - 1, xdr_mm_reply, describe_reply);
      break;
    case 2:
      round_trip<mm_request_list>(1, data + 1, size - 1, xdr_mm_request_list, describe_request_list);
      break;
    default:
      round_trip<mm_request>(2, data + 1, size - 1, xdr_mm_request, describe_request);
      break;
  }
  set_ipv6_mode(kIpv4OnlyMode);
  return 0;
}
