// Agent bytes into the envelope reader and the message session. A decoded envelope is
// written again and must read back the same, then goes through the session's dispatch
// with a pending name-service request in the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "connect/bootstrap/agent_session.h"
#include "connect/bootstrap/envelope.h"
#include "connect/bootstrap/name_service_request.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_peer(const std::optional<agent_peer>& a, const std::optional<agent_peer>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->first_value == b->first_value && a->second_value == b->second_value && a->name == b->name &&
         a->path == b->path && a->short_name == b->short_name && a->entries == b->entries && a->data == b->data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent_envelope envelope;
  if (decode_envelope(data, size, envelope) != E_OK) return 0;

  // An envelope read whole (both peer fields, a name flag of 0 or 1) writes back into
  // bytes that read the same.
  const bool whole = envelope.name_flag <= 1;
  std::vector<uint8_t> again;
  if (whole && encode_envelope(envelope, again) == E_OK) {
    agent_envelope second;
    check(decode_envelope(again.data(), again.size(), second) == E_OK);
    check(second.envelope_id == envelope.envelope_id && second.reply_to_id == envelope.reply_to_id);
    check(second.more_ids == envelope.more_ids && second.session_value == envelope.session_value);
    check(same_peer(second.destination, envelope.destination));
    check(second.header_data == envelope.header_data && second.body == envelope.body);
    check(second.type_name == envelope.type_name);
  }

  agent_msg_session session(1, [](const agent_envelope&) { return E_OK; }, envelope.reply_to_id);
  auto waiter = std::make_shared<nms_port_waiter>();
  session.send_request(kMsgGetNMSPortRequest, nullptr, std::make_shared<GetNMSPortRequest>(waiter));
  session.set_fallback_sink([](const agent_envelope&) {});
  session.dispatch(envelope);
  return 0;
}
