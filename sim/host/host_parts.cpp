// The shared pieces of the simulated host: payload coders, reply records and event texts.
#include "sim/host/host_parts.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/kit.h"
#include "platform/net_mode.h"
#include "sim/common/mm_client.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/xdr_binding.h"
#include "toolkit/transport/socket_layer.h"

namespace simhost {

// A function-local static built by the first call; the language makes concurrent first calls wait
// for that one build. Later calls answer the same object, so pointers to its rows stay valid until
// the program ends.
const xdr_binding_table& host_bindings() {
  static const xdr_binding_table table = [] {
    // Each size is the larger of the biggest record in the procedure table and a fixed minimum, so
    // a record allocated from it is large enough for both.
    const xdr_type_binding binding{
        xdr_call_args,
        xdr_call_result,
        xdr_revcall_args,
        xdr_revcall_result,
        static_cast<uint32_t>(std::max<size_t>(proc_xdr_largest_record(kProcArgsTable), kLargestCallArgsBytes)),
        static_cast<uint32_t>(std::max<size_t>(proc_xdr_largest_record(kProcResultTable), kLargestCallResultBytes)),
        kRevcallArgsRecordSize,
        kRevcallResultRecordSize};
    xdr_binding_table t{};
    // The same binding goes into both rows; the rest keep what t{} gave them.
    for (int32_t index : {0, 10}) {
      t.entries[index] = binding;
      t.set_up[index] = true;
    }
    return t;
  }();
  return table;
}

const xdr_type_binding* host_binding(int32_t type_index) {
  const xdr_binding_table& table = host_bindings();
  // The range is tested before the arrays are indexed, so a negative index or one from
  // kXdrTypeIndexCount upwards answers nullptr. Callers that pass anything but 0 or 10 have to
  // check for it.
  return type_index >= 0 && type_index < kXdrTypeIndexCount && table.set_up[type_index] ? &table.entries[type_index]
                                                                                          : nullptr;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Two upper-case digits per byte, high half first: the bytes 0x0A 0xF3 give "0AF3". A count of
// zero or less gives an empty text.
std::string hex_of(const uint8_t* bytes, int n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string address_json(const simwire::ChannelAddress& a) {
  // The length is a field of the address itself, so it is held within the array before it is used
  // to read from it; a negative length shows no bytes.
  int n = std::clamp(a.netaddr_length, 0, simwire::kNetAddrBytes);
  // The program number is printed unsigned: 0x80000000 appears as 2147483648, not as a negative
  // number.
  return "{\"program\":" + std::to_string(static_cast<uint32_t>(a.rpcnum)) +
         ",\"version\":" + std::to_string(a.rpcversion) + ",\"address_type\":" + std::to_string(a.address_type) +
         ",\"netaddr\":" + json_quote(hex_of(a.netaddr, n)) + "}";
}

// -1 stands for "no record", which packet_event takes as a packet without a procedure. Bits of the
// word outside the mask are dropped here, while new_reply stores the word it is given whole.
int32_t procedure_of(const rpc_call_record* record) {
  if (record == nullptr) return -1;
  return static_cast<int32_t>(record->procedure & kProcedureNumberMask);
}



// Picks the coder from the header just read and stores the result in the Incoming behind context.
// A combination that is not listed answers FALSE, which refuses the payload instead of leaving its
// bytes unread. Whatever was decoded is released with release_incoming.
bool_t incoming_payload(XDR* xdrs, void* context, const PacketHeader& h) {
  auto* in = static_cast<Incoming*>(context);
  if (h.interface_version != 0) return FALSE;
  if (h.data_kind == kQuestion) {
    if (h.interface_number == 0) return xdr_server_to_client_in16(xdrs, &in->call);
    if (h.interface_number == 4) {
      // Function 4 has nothing behind its header, so it succeeds without touching the stream.
      if (h.function == 4) return TRUE;
      if (h.function != 3) return FALSE;
      if (!xdr_int(xdrs, &in->connect_mode)) return FALSE;
      // Only these two modes are followed by a text; for any other, connect_text stays as it was.
      if (in->connect_mode == -2 || in->connect_mode == -3)
        return xdr_bounded_string(xdrs, &in->connect_text, kConnectTextMax);
      return TRUE;
    }
    return FALSE;
  }
  // A reply reaches the host only for a reversed call it sent, hence interface 10. It may come as
  // its own transfer or together with the acknowledgement, coded the same way.
  if ((h.data_kind == kReplyTransfer || h.data_kind == kAckWithReply) && h.interface_number == 10)
    return xdr_client_to_server_out16(xdrs, &in->reply);
  return FALSE;
}

// Frees the decoded records by running their own coders in XDR_FREE mode, which needs no buffer,
// only x_op. Members still null are skipped, so a packet that carried only one of them can be
// passed too.
void release_incoming(Incoming* in) {
  XDR release{};
  release.x_op = XDR_FREE;
  if (in->call != nullptr) xdr_server_to_client_in16(&release, &in->call);
  if (in->reply != nullptr) xdr_client_to_server_out16(&release, &in->reply);
  if (in->connect_text != nullptr) xdr_bounded_string(&release, &in->connect_text, kConnectTextMax);
  // Cleared so that a second release of the same object finds nothing left to free.
  in->call = nullptr;
  in->reply = nullptr;
  in->connect_text = nullptr;
}


// The header is ignored: out->kind alone decides what is written, so the caller must set a header
// that matches it.
bool_t outgoing_payload(XDR* xdrs, void* context, const PacketHeader&) {
  auto* out = static_cast<Outgoing*>(context);
  switch (out->kind) {
    case Outgoing::kNothing:
      return TRUE;
    case Outgoing::kReply:
      return xdr_server_to_client_out16(xdrs, &out->reply);
    case Outgoing::kCall:
      return xdr_client_to_server_in16(xdrs, &out->call);
    case Outgoing::kRequest:
      return xdr_server_to_client_in16(xdrs, &out->call);
    case Outgoing::kConnect:
      return xdr_int(xdrs, &out->connect_mode);
    case Outgoing::kGarbage:
      // Written without a length in front; XDR pads it with zeros to a multiple of four, so 6
      // bytes take 8 in the packet.
      return xdr_opaque(xdrs, out->garbage.data(), static_cast<u_int>(out->garbage.size()));
  }
  return FALSE;
}

// A shift-and-xor generator with a fixed start: the same n gives the same bytes in each run, and a
// shorter result is a prefix of a longer one. The start must not be zero, since zero would only
// produce zeros.
std::string garbage_bytes(size_t n) {
  std::string out;
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x & 0xFF));
  }
  return out;
}

// The bytes a packet goes out as (empty when it cannot be coded).
std::string encoded_bytes(PacketIo* io) {
  // 64 KiB is the limit of a packet coded here; one that needs more fails to code and comes back
  // empty.
  std::vector<char> buffer(1u << 16);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  const bool ok = xdr_host_packet(&xdrs, io) != 0;
  // The position has to be read before the stream is destroyed; it counts only when coding
  // succeeded.
  const size_t length = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  return ok ? std::string(buffer.data(), length) : std::string();
}

// A packet cut short: the first `keep` bytes of its coding, rounded down to whole units.
std::string cut_bytes(const std::string& bytes, size_t keep) {
  // XDR units are four bytes. With 20 bytes and keep 10 the result has 8; with 6 bytes and keep 10
  // it has 4; a keep below 4 gives an empty text.
  keep = std::min(keep, bytes.size()) / 4 * 4;
  return bytes.substr(0, keep);
}

// Builds a reply whose result buffer has room for the largest result of row 0, whatever the
// procedure. The caller owns it and gives it back through free_reply; nullptr means that memory
// ran out.
rpc_reply_record* new_reply(uint32_t procedure_word) {
  auto* reply = static_cast<rpc_reply_record*>(getmem(sizeof(rpc_reply_record)));
  if (reply == nullptr) return nullptr;
  reply->procedure = procedure_word;
  // Row 0 is one of the rows host_bindings sets up, so the pointer is not checked.
  reply->result = getmem(host_binding(0)->result_size);
  if (reply->result == nullptr) {
    // The half-built record is freed here because the caller gets no pointer to it.
    getmem_free(reply);
    return nullptr;
  }
  return reply;
}

void free_reply(rpc_reply_record* reply) {
  if (reply == nullptr) return;
  XDR release{};
  release.x_op = XDR_FREE;
  // The coder gets the address of this function's own copy of the pointer, so the caller's pointer
  // is not cleared and must not be used afterwards.
  xdr_server_to_client_out16(&release, &reply);
}

// The order of two session ids that decides which of two crossing session requests goes
// first: 1 when a outranks b, -1 when b outranks a, 0 for the same id.
int compare_session_ids(const simwire::SessionId& a, const simwire::SessionId& b) {
  if (simwire::session_id_equal(a, b)) return 0;
  // A serial of -1 comes before the parity and rank tests and outranks other serials.
  if (a.serial == -1) return 1;
  if (b.serial == -1) return -1;
  const bool a_odd = (a.serial % 2) != 0;
  const bool b_odd = (b.serial % 2) != 0;
  // Odd serials outrank even ones whatever their size: 7 wins against 12. Only ids of equal parity
  // go on to the rank.
  if (a_odd != b_odd) return a_odd ? 1 : -1;
  // Packs decimal digits into one number, from the lowest: two of the serial, three of the process
  // id, two of the host number, two of the milliseconds. The milliseconds therefore weigh most.
  // Serial 7, process 1234, host 5 and 345678 microseconds give 7 + 23400 + 500000 + 450000000 =
  // 450523407.
  auto rank = [](const simwire::SessionId& x) {
    return static_cast<int64_t>(x.serial % 100) + static_cast<int64_t>(x.process_id % 1000) * 100 +
           static_cast<int64_t>(x.host_number % 100) * 100000 +
           static_cast<int64_t>((x.microseconds % 1000000) / 1000 % 100) * 10000000;
  };
  return rank(a) >= rank(b) ? 1 : -1;
}

// The plans whose first answer is a plain acknowledgement (the reply follows as a transfer).
bool acknowledges_first(const AnswerPlan& plan) {
  // Tested by exclusion, so a mode that is not named here, even an unknown one, counts as
  // acknowledging first.
  return plan.mode != "system_error" && plan.mode != "no_answer" && plan.mode != "garbage" &&
         plan.mode != "truncated" && plan.mode != "ack_with_reply";
}

std::string handle_text(model_handle h) {
  // "0x", sixteen digits and the terminator take 19 of the 24 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(handle_bits(h)));
  return buf;
}

std::string value_json(const TkParamvalue& v) {
  switch (v.kind) {
    case TK_PARAMVALUE_DOUBLE: {
      char buf[40];
      // Seventeen digits are enough to read the same double back. JSON has no form for infinity or
      // NaN, so these are shown as 0.
      std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(v.value.d_val) ? v.value.d_val : 0.0);
      return buf;
    }
    case TK_PARAMVALUE_STRING:
      return json_quote(wide_to_utf8(v.value.line, kParamLineUnits));
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_NOTE_ID:
      return std::to_string(v.value.i_val);
    case TK_PARAMVALUE_BOOLEAN:
      // A boolean appears as its stored number, not as true or false.
      return std::to_string(v.value.l_val);
  }
  return "null";
}

// What the worker sent with a toolkit call, for the event: handles as hex, texts as UTF-8.
void add_call_arguments(Event* e, int32_t procedure, const void* args) {
  if (args == nullptr) return;
  // args is cast by the procedure number alone, so it must point to the argument record of that
  // very procedure. A procedure without a case adds nothing to the event.
  switch (procedure) {
    case TKPROC_TkMdlSave:
    case TKPROC_TkMdlTypeGet:
    case TKPROC_TkMdlToModelitem:
    case TKPROC_TkMdlDisplay:
    case TKPROC_TkMdlMdlnameGet:
    case TKPROC_TkMdlDirectoryPathGet:
      e->add("model", handle_text(static_cast<const TkModelHandle_args*>(args)->model));
      break;
    case TKPROC_TkSolidRegenerate: {
      auto* a = static_cast<const TkSolidRegenerate_args*>(args);
      e->add("model", handle_text(a->model)).add("flags", a->flags);
      break;
    }
    case TKPROC_TkSessionMdlList:
      e->add("type", static_cast<const TkSessionMdlList_args*>(args)->type);
      break;
    case TKPROC_TkParameterInit: {
      auto* a = static_cast<const TkParameterInit_args*>(args);
      e->add("param", wide_to_utf8(a->name, kWideNameUnits));
      // The owner is optional in the record; without it the event has no "model" entry.
      if (a->owner != nullptr) e->add("model", handle_text(a->owner->owner));
      break;
    }
    case TKPROC_TkParameterVisit: {
      auto* a = static_cast<const TkParameterVisit_args*>(args);
      if (a->owner != nullptr) e->add("model", handle_text(a->owner->owner));
      // Only the low 32 bits are shown, widened to 64 so that they stay positive: 0xFFFFFFFF
      // appears as 4294967295, not -1.
      e->add("filter_slot", static_cast<int64_t>(a->filter_slot & 0xFFFFFFFFu))
          .add("action_slot", static_cast<int64_t>(a->action_slot & 0xFFFFFFFFu));
      break;
    }
    case TKPROC_TkParameterScaledvalueGet:
      e->add("param",
             wide_to_utf8(static_cast<const TkParameterScaledvalueGet_args*>(args)->param.name, kWideNameUnits));
      break;
    case TKPROC_TkParameterScaledvalueSet: {
      auto* a = static_cast<const TkParameterScaledvalueSet_args*>(args);
      // For the unit, the event tells only whether one was sent, not which.
      e->add("param", wide_to_utf8(a->param.name, kWideNameUnits))
          .add("kind", a->value.kind)
          .add_raw("value", value_json(a->value))
          .add("unit", a->unit != nullptr);
      break;
    }
    case TKPROC_TkMdlFiletypeLoad: {
      auto* a = static_cast<const TkMdlFiletypeLoad_args*>(args);
      e->add("path", wide_to_utf8(a->path, 4096)).add("type", a->type).add("flag", a->flag);
      break;
    }
    case TKPROC_TkIntf3DFileWriteWithDefaultProfile: {
      auto* a = static_cast<const TkIntf3DFileWriteWithDefaultProfile_args*>(args);
      e->add("model", handle_text(a->model)).add("type", a->type).add("path", wide_to_utf8(a->path, 4096));
      break;
    }
    default:
      break;
  }
}

void packet_event(const char* direction, const PacketHeader& h, int32_t procedure) {
  Event e("packet");
  e.add("dir", direction)
      .add("interface", h.interface_number)
      .add("function", h.function)
      .add("data_kind", h.data_kind)
      .add("kind", data_kind_name(h.data_kind))
      .add("id", h.id)
      .add("sid", simwire::session_id_text(h.session))
      .add("mrc", h.may_return_callback)
      .add("comm_version", h.comm_version);
  // A negative procedure, the default, leaves out both number and name.
  if (procedure >= 0) {
    e.add("procedure", procedure);
    // Reversed calls have a name table of their own, so the interface decides where the number is
    // looked up. A number without a name is still reported.
    const char* name = h.interface_number == 10 ? revcall_name_table_lookup(procedure) : proc_name_table_lookup(procedure);
    if (name != nullptr) e.add("name", name);
  }
  e.emit();
}

}  // namespace simhost
