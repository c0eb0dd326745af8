/*
 * Decodes a record from raw bytes, writes its values out as text, then encodes and decodes it
 * again to see whether text and bytes hold still. check_round_trip drives this through a
 * round_trip_codec, whose code, describe and reset functions work on one record in place, so a
 * pass has to release that record before the next decode fills it. The describers append to a
 * value_writer, and equality of two records is simply equality of the two texts. Procedure records
 * are reached by kind and number from the call and reply heads, whose release functions clear the
 * record but keep its argument or result buffer for reuse.
 */
#include "round_trip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/kit.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/handshake_records.h"

namespace {

// Only the first unit of a field is compared with this value; the same unit further into a text is
// written out like others.
constexpr char16_t kUnitNotSent = 0xFFFF;

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the lowest digits nibbles, highest first and padded with zeros, so the width never
// depends on the value: 0x1F with 4 digits gives 001f. Bits above the width are dropped. The width
// must not exceed 16, since a larger one would shift a 64-bit value by 64 or more.
void append_hex(std::string* out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) *out += kHexDigits[(value >> (4 * i)) & 0xF];
}

std::string hex(const std::vector<char>& bytes) {
  std::string out;
  for (char c : bytes) append_hex(&out, static_cast<unsigned char>(c), 2);
  return out;
}

// Encodes the record; the bytes written, or false when the encoder refused it.
bool encode(const round_trip_codec& codec, size_t room, std::vector<char>* out) {
  // The memory stream cannot grow, so room is the hard limit: an encoder that runs out of it fails
  // just like one that refuses the record.
  out->assign(room, '\0');
  XDR x;
  xdrmem_create(&x, out->data(), static_cast<u_int>(out->size()), XDR_ENCODE);
  const bool ok = codec.code(&x) != 0;
  // The position has to be read while the stream still exists, and trimming to it removes the
  // unused zeros, which would otherwise count in the byte comparisons. After a refusal the vector
  // is left empty.
  out->resize(ok ? xdr_getpos(&x) : 0);
  xdr_destroy(&x);
  return ok;
}

// Decodes bytes into the record; the bytes the decoder took, or -1 when it refused them.
long decode(const round_trip_codec& codec, const char* bytes, size_t size) {
  // xdrmem_create wants a pointer it may write through, even for decoding, so the caller's
  // constant bytes are copied first.
  std::vector<char> copy(bytes, bytes + size);
  XDR x;
  xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  const bool ok = codec.code(&x) != 0;
  // A decoder may succeed without taking a byte, which is why refusal is -1 and not 0. Leftover
  // input is no failure here; trip makes that check itself.
  const long used = ok ? static_cast<long>(xdr_getpos(&x)) : -1;
  xdr_destroy(&x);
  return used;
}

// The free pass must come before the reset, because the reset may clear the pointers the free pass
// needs. With the head codecs both steps run the same release function, the second time on a
// record that is already cleared.
void release(const round_trip_codec& codec) {
  XDR x{};
  x.x_op = XDR_FREE;
  codec.code(&x);
  codec.reset();
}

// Describes the record as it stands without changing it. A null unit_ffff means the caller does
// not need to know whether a text began with the unsent unit.
std::string values(const round_trip_codec& codec, bool* unit_ffff) {
  value_writer w;
  codec.describe(w);
  if (unit_ffff != nullptr) *unit_ffff = w.sent_unit_ffff();
  return w.text();
}

// One trip: the encoding decodes whole, to the values given, and encodes again.
std::vector<char> trip(const round_trip_codec& codec, const std::vector<char>& bytes, const std::string& expected,
                       size_t room) {
  // The record must have been released before this point, as the decode writes into the same
  // memory that produced the bytes. On return it is released again, so trips can be chained.
  const long used = decode(codec, bytes.data(), bytes.size());
  // The sign is tested first because the cast in the next check would turn -1 into a huge size and
  // report a refusal as a wrong length.
  fuzz_check(used >= 0, "the encoding of a decoded record decodes", [&] { return hex(bytes); });
  fuzz_check(static_cast<size_t>(used) == bytes.size(), "the decoder takes the whole encoding",
             [&] { return std::to_string(used) + " of " + hex(bytes); });
  const std::string again = values(codec, nullptr);
  fuzz_check(again == expected, "the encoding decodes to the same values",
             [&] { return expected + "\n  became\n  " + again; });
  std::vector<char> next;
  // Encoding reads the record, so it has to happen before the release that follows.
  fuzz_check(encode(codec, room, &next), "a record decoded from an encoding encodes", [&] { return again; });
  release(codec);
  return next;
}

}  // namespace

void fuzz_check_failed(const char* what, const std::string& detail) {
  std::fprintf(stderr, "round-trip check failed: %s\n  %s\n", what, detail.c_str());
  // abort does not promise to flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// ---- value_writer -------------------------------------------------------------------

void value_writer::name(const char* field) {
  // The label also keeps neighbouring values apart: without it the numbers 1, 23 and 12, 3 would
  // both read 123, and a changed record could pass as equal.
  text_ += ' ';
  text_ += field;
  text_ += '=';
}

void value_writer::i32(int32_t value) { text_ += std::to_string(value); }

// The width is fixed at 16 digits, so 255 becomes 0x00000000000000ff.
void value_writer::u64(uint64_t value) {
  text_ += "0x";
  append_hex(&text_, value, 16);
}

void value_writer::bytes(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) append_hex(&text_, data[i], 2);
}

// Comparing the bit pattern lets a NaN equal itself, keeps -0.0 apart from 0.0 and loses no digits
// to rounding. The value 1.0 is written as 0x3ff0000000000000.
void value_writer::f64_bits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  u64(bits);
}

// Only the handle's numeric value is written. It came from the input and may point nowhere, so it
// must not be followed.
void value_writer::handle(model_handle value) { u64(reinterpret_cast<uintptr_t>(value)); }

// Units are written as numbers and not converted to another encoding, so unpaired surrogates
// survive the comparison. The two units of Ab become u"00410062".
void value_writer::wide_units(const char16_t* text, size_t length) {
  text_ += "u\"";
  for (size_t i = 0; i < length; ++i) append_hex(&text_, text[i], 4);
  text_ += '"';
}

void value_writer::counted_wide(const char16_t* field, size_t capacity) {
  size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  // The scan stops at capacity without reading the unit there, so a full field shows up as length
  // equal to capacity. With capacity 4, three units and a zero pass with length 3, while four
  // nonzero units fail.
  fuzz_check(length < capacity, "a decoded wide text ends inside its field");
  if (length > 0 && field[0] == kUnitNotSent) {
    // Sent with count 0: the receiver's zero-filled field stays empty.
    unit_ffff_ = true;
    length = 0;
  }
  wide_units(field, length);
}

// No capacity is known here, so the scan relies on the terminator. Null is written without quotes
// and an empty text as an empty pair of quotes, so a trip that turns one into the other is
// noticed.
void value_writer::allocated_wide(const char16_t* text) {
  if (text == nullptr) {
    text_ += "null";
    return;
  }
  size_t length = 0;
  while (text[length] != 0) ++length;
  wide_units(text, length);
}

void value_writer::fixed_narrow(const char* field, size_t capacity) {
  const size_t length = strnlen(field, capacity);
  // This check is what allows the next call, which scans for the terminator without a limit.
  fuzz_check(length < capacity, "a decoded narrow text ends inside its field");
  allocated_narrow(field);
}

void value_writer::allocated_narrow(const char* text) {
  if (text == nullptr) {
    text_ += "null";
    return;
  }
  text_ += '"';
  // Hex digits cannot contain a quote or a space, so no text content can imitate the labels and
  // quotes around it.
  for (const char* p = text; *p != '\0'; ++p) append_hex(&text_, static_cast<unsigned char>(*p), 2);
  text_ += '"';
}

// ---- value types ----------------------------------------------------------------------

void describe_model_item(value_writer& w, const model_item& item) {
  w.name("item.type");
  w.i32(item.type);
  w.name("item.id");
  w.i32(item.id);
  w.name("item.owner");
  w.handle(item.owner);
}

void describe_param_owner(value_writer& w, const TkParamowner& owner) {
  w.name("owner.kind");
  w.i32(owner.kind);
  // The kind decides which union member may be read: 0 the model, 1 the item. With another kind
  // only the kind itself enters the text.
  if (owner.kind == 0) {
    w.name("owner.model");
    w.handle(owner.who.model);
  } else if (owner.kind == 1) {
    describe_model_item(w, owner.who.item);
  }
}

void describe_parameter_ref(value_writer& w, const parameter_ref& param) {
  w.name("param.type");
  w.i32(param.type);
  w.name("param.name");
  w.counted_wide(param.name, kWideNameUnits);
  describe_param_owner(w, param.owner);
}

void describe_param_value(value_writer& w, const TkParamvalue& value) {
  w.name("value.kind");
  w.i32(value.kind);
  w.name("value");
  switch (value.kind) {
    case TK_PARAMVALUE_DOUBLE:
      w.f64_bits(value.value.d_val);
      break;
    case TK_PARAMVALUE_STRING:
      w.counted_wide(value.value.line, kParamLineUnits);
      break;
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_NOTE_ID:
      w.i32(value.value.i_val);
      break;
    case TK_PARAMVALUE_BOOLEAN:
      w.i32(value.value.l_val);
      break;
    // An unknown kind leaves the label with nothing after it, so two such values are equal when
    // their kinds are equal.
    default:
      break;
  }
}

void describe_unit_item(value_writer& w, const unit_item& unit) {
  w.name("unit.owner");
  w.handle(unit.owner);
  w.name("unit.name");
  w.counted_wide(unit.name, kWideNameUnits);
}

void describe_address(value_writer& w, const PeerChannelAddress& address) {
  w.name("address.version");
  w.i32(address.address_version);
  w.name("address.type");
  w.i32(address.address_type);
  // For other types only version and type are compared, and the remaining fields are left out of
  // the text.
  if (address.address_type != 1) return;
  w.name("address.rpcnum");
  w.i32(address.rpcnum);
  w.name("address.rpcversion");
  w.i32(address.rpcversion);
  w.name("address.length");
  w.i32(address.netaddr_length);
  w.name("address.netaddr");
  // The whole array is written whatever netaddr_length says, so bytes beyond that length must
  // survive the trip too.
  w.bytes(address.netaddr, sizeof address.netaddr);
}

void describe_session_id(value_writer& w, const Session_Id& id) {
  w.name("sid");
  w.i32(id.serial);
  // The slash goes in as a label, so the serial 5 and process 7 read as sid=5 /=7.
  w.name("/");
  w.i32(id.process_id);
  w.name("/");
  w.i32(id.host_number);
  w.name("/");
  w.u64(id.microseconds);
}

void describe_session_message(value_writer& w, const mm_session_message& message) {
  w.name("msg_type");
  w.i32(message.msg_type);
  describe_session_id(w, message.session_id);
  w.name("request_id");
  w.i32(message.request_id);
  describe_address(w, message.request_address);
  describe_address(w, message.msg_module_address);
  w.name("reason");
  w.i32(message.reason);
  w.name("incarnation");
  w.i32(message.incarnation);
}

void describe_queued_message(value_writer& w, const mm_queued_message& entry) {
  w.name("queue_id");
  w.i32(entry.queue_id);
  // An entry with queue id 0 is described by that id alone; its message is not read.
  if (entry.queue_id != 0) describe_session_message(w, entry.message);
}

void describe_request_list(value_writer& w, const mm_request_list& list) {
  w.name("count");
  w.i32(list.count);
  const int32_t held = xar_count_or_minus_one(list.entries);
  // A negative array count stands for count 0: -1 demands count 0, and 3 demands count 3. The loop
  // below runs on the array's own count, so it does not touch entries when that is negative.
  fuzz_check(list.count == (held < 0 ? 0 : held), "a peek list's count is the count of its array",
             [&] { return std::to_string(list.count) + " for an array of " + std::to_string(held); });
  for (int32_t i = 0; i < held; ++i) describe_queued_message(w, list.entries[i]);
}

void describe_presence(value_writer& w, const void* pointer, const void* room,
                       const std::function<void()>& describe_target) {
  w.name("present");
  w.i32(pointer != nullptr ? 1 : 0);
  if (pointer == nullptr) return;
  // The target is read only after the pointer has proved to be the room. A marker from the input
  // that was mistaken for an address stops here and is not dereferenced.
  fuzz_check(pointer == room, "a decoded presence-marked pointer points at its room");
  describe_target();
}

void describe_handle_xar(value_writer& w, const model_handle* list) {
  w.name("xar");
  const int32_t held = xar_count_or_minus_one(list);
  // The raw count is written, so a missing array at -1 stays distinct from an empty one at 0.
  w.i32(held);
  for (int32_t i = 0; i < held; ++i) w.handle(list[i]), w.name(",");
}

// ---- procedure records ------------------------------------------------------------------

namespace {

// The cast is unchecked: the caller's procedure number has to match the type the record really
// has, or foreign memory is read as its fields.
template <typename Record>
const Record& as(const void* record) {
  return *static_cast<const Record*>(record);
}

void status(value_writer& w, TkError value) {
  w.name("status");
  w.i32(value);
}

void int32_field(value_writer& w, const char* field, int32_t value) {
  w.name(field);
  w.i32(value);
}

void handle_field(value_writer& w, const char* field, model_handle value) {
  w.name(field);
  w.handle(value);
}

void wide_alloc_field(value_writer& w, const char* field, const char16_t* text) {
  w.name(field);
  w.allocated_wide(text);
}

void counted_wide_field(value_writer& w, const char* field, const char16_t* text, size_t capacity) {
  w.name(field);
  w.counted_wide(text, capacity);
}

void owner_item(value_writer& w, const model_item* owner, const model_item* room) {
  // The pointer is dereferenced inside the lambda and not while the arguments are built, so a null
  // owner is never touched. Capturing by reference works because describe_presence calls the
  // lambda before it returns.
  describe_presence(w, owner, room, [&] { describe_model_item(w, *owner); });
}

void presence_param(value_writer& w, const parameter_ref* param, const parameter_ref* room) {
  describe_presence(w, param, room, [&] { describe_parameter_ref(w, *param); });
}

// Arguments of the application's calls to the host.
bool describe_call_args(value_writer& w, int32_t procedure, const void* record) {
  // Numbers grouped under one body share a record layout. A number that is not listed adds no text
  // and gives false, so a new procedure needs a case here before its arguments are compared.
  switch (procedure) {
    case 358:
    case 401:
    case 1137:
    case 1181:
    case 2796:
    case 5978:
      int32_field(w, "value", as<int32_t>(record));
      return true;
    case 593:
    case 1046:
    case 1241:
    case 1331:
    case 7140:
    case 7166:
      handle_field(w, "model", as<TkModelHandle_args>(record).model);
      return true;
    case 600: {
      const auto& r = as<TkParameterInit_args>(record);
      owner_item(w, r.owner, &r.owner_room);
      counted_wide_field(w, "name", r.name, kWideNameUnits);
      return true;
    }
    case 613: {
      const auto& r = as<TkSolidRegenerate_args>(record);
      handle_field(w, "model", r.model);
      int32_field(w, "flags", r.flags);
      return true;
    }
    case 690: {
      const auto& r = as<TkParameterVisit_args>(record);
      owner_item(w, r.owner, &r.owner_room);
      w.name("filter_slot");
      w.u64(r.filter_slot);
      w.name("action_slot");
      w.u64(r.action_slot);
      return true;
    }
    case 3657:
      describe_parameter_ref(w, as<TkParameterScaledvalueGet_args>(record).param);
      return true;
    case 3658: {
      const auto& r = as<TkParameterScaledvalueSet_args>(record);
      describe_parameter_ref(w, r.param);
      describe_param_value(w, r.value);
      w.name("unit");
      // The unit is written as present or absent but, unlike the owner pointers, is not matched
      // against a room in the record.
      w.i32(r.unit != nullptr ? 1 : 0);
      if (r.unit != nullptr) describe_unit_item(w, *r.unit);
      return true;
    }
    case 5359:
      counted_wide_field(w, "path", as<TkAccuracyStore_args>(record).path, kWidePathUnits);
      return true;
    case 7019:
    case 7574:
      // The record is itself a pointer variable, so the cast yields the text pointer stored there
      // and not the text.
      wide_alloc_field(w, "text", as<char16_t*>(record));
      return true;
    case 7194: {
      const auto& r = as<TkMdlFiletypeLoad_args>(record);
      wide_alloc_field(w, "path", r.path);
      int32_field(w, "type", r.type);
      int32_field(w, "flag", r.flag);
      return true;
    }
    case 7635: {
      const auto& r = as<TkIntf3DFileWriteWithDefaultProfile_args>(record);
      handle_field(w, "model", r.model);
      int32_field(w, "type", r.type);
      wide_alloc_field(w, "path", r.path);
      return true;
    }
    default:
      return false;
  }
}

// Results of the application's calls to the host.
bool describe_call_result(value_writer& w, int32_t procedure, const void* record) {
  switch (procedure) {
    case 358:
    case 593:
    case 613:
    case 690:
    case 1181:
    case 1287:
    case 1331:
    case 3658:
    case 7019:
    case 7635:
      int32_field(w, "value", as<int32_t>(record));
      return true;
    case 1180:
    case 2796:
    case 5359:
    case 5621:
    case 5977: {
      // These results are read as two consecutive 32-bit integers, so the record must hold at
      // least eight bytes.
      const auto* pair = static_cast<const int32_t*>(record);
      int32_field(w, "first", pair[0]);
      int32_field(w, "second", pair[1]);
      return true;
    }
    case 357: {
      const auto& r = as<tkdev_pass_tkdevdat_info_result>(record);
      wide_alloc_field(w, "module_path", r.module_path);
      wide_alloc_field(w, "second_path", r.second_path);
      wide_alloc_field(w, "text_path", r.text_path);
      wide_alloc_field(w, "load_point_path", r.load_point_path);
      int32_field(w, "value0", r.values[0]);
      int32_field(w, "value1", r.values[1]);
      status(w, r.status);
      return true;
    }
    case 401: {
      const auto& r = as<get_prod_port_info_result>(record);
      w.name("text");
      w.allocated_narrow(r.text);
      int32_field(w, "port", r.port);
      return true;
    }
    case 598: {
      const auto& r = as<TkMdlCurrentGet_result>(record);
      handle_field(w, "model", r.model);
      status(w, r.status);
      return true;
    }
    case 600: {
      const auto& r = as<TkParameterInit_result>(record);
      describe_parameter_ref(w, r.param);
      status(w, r.status);
      return true;
    }
    case 1046: {
      const auto& r = as<TkMdlTypeGet_result>(record);
      int32_field(w, "type", r.type);
      status(w, r.status);
      return true;
    }
    case 1137: {
      const auto& r = as<TkSessionMdlList_result>(record);
      int32_field(w, "count", r.count);
      // A count of 3 demands an array of exactly 3 handles. Zero and negative counts take the
      // other branch, where the array pointer must be null.
      if (r.count > 0) {
        fuzz_check(xar_count_or_minus_one(r.list) == r.count, "a model list holds as many handles as its count");
        describe_handle_xar(w, r.list);
      } else {
        fuzz_check(r.list == nullptr, "a model list of count 0 has no array");
      }
      status(w, r.status);
      return true;
    }
    case 1241: {
      const auto& r = as<TkMdlToModelitem_result>(record);
      describe_model_item(w, r.item);
      status(w, r.status);
      return true;
    }
    case 3657: {
      const auto& r = as<TkParameterScaledvalueGet_result>(record);
      status(w, r.status);
      describe_param_value(w, r.value);
      return true;
    }
    case 3662:
    case 3664: {
      const auto& r = as<TkHostDisplaytext_result>(record);
      status(w, r.status);
      w.name("text");
      w.allocated_narrow(r.text);
      return true;
    }
    case 5798: {
      const auto& r = as<TkHostConnectIdGet_result>(record);
      status(w, r.status);
      w.name("id");
      w.fixed_narrow(r.id, kConnectIdBytes);
      return true;
    }
    case 5978: {
      const auto& r = as<TkAppUnicodeencoding_Set_result>(record);
      status(w, r.status);
      int32_field(w, "host_encoding", r.host_encoding);
      int32_field(w, "argc", r.argc);
      // Both directions are covered: a count of 2 with a null array fails, and so does a count of
      // 0 with an array. The check stands before the loop because the loop indexes argv on the
      // strength of argc.
      fuzz_check(r.argc >= 0 && (r.argc == 0) == (r.argv == nullptr), "the texts are held as their count says");
      for (int32_t i = 0; i < r.argc; ++i) {
        w.name("argv");
        w.allocated_narrow(r.argv[i]);
      }
      return true;
    }
    case 7140: {
      const auto& r = as<TkMdlMdlnameGet_result>(record);
      status(w, r.status);
      counted_wide_field(w, "name", r.name, kWideModelNameUnits);
      return true;
    }
    case 7166: {
      const auto& r = as<TkMdlDirectoryPathGet_result>(record);
      status(w, r.status);
      counted_wide_field(w, "path", r.path, kWidePathUnits);
      return true;
    }
    case 7194: {
      const auto& r = as<TkMdlFiletypeLoad_result>(record);
      status(w, r.status);
      handle_field(w, "model", r.model);
      return true;
    }
    case 7574: {
      const auto& r = as<TkConfigoptionGet_result>(record);
      status(w, r.status);
      counted_wide_field(w, "value", r.value, kWidePathUnits);
      return true;
    }
    default:
      return false;
  }
}

// Arguments of the host's calls to the application.
bool describe_revcall_args(value_writer& w, int32_t procedure, const void* record) {
  switch (procedure) {
    case 2: {
      const auto& r = as<user_initialize_args>(record);
      int32_field(w, "argc", r.argc);
      // The same agreement of count and array as in the result of procedure 5978, again tested
      // before argv is indexed.
      fuzz_check(r.argc >= 0 && (r.argc == 0) == (r.argv == nullptr), "the texts are held as their count says");
      for (int32_t i = 0; i < r.argc; ++i) {
        w.name("argv");
        w.allocated_narrow(r.argv[i]);
      }
      w.name("version_text");
      w.allocated_narrow(r.version_text);
      w.name("build_text");
      w.allocated_narrow(r.build_text);
      int32_field(w, "reserved", r.reserved);
      return true;
    }
    case 74: {
      const auto& r = as<tkdev_send_tkdevdat_info_args>(record);
      wide_alloc_field(w, "first_path", r.first_path);
      wide_alloc_field(w, "second_path", r.second_path);
      wide_alloc_field(w, "text_path", r.text_path);
      wide_alloc_field(w, "load_point_path", r.load_point_path);
      int32_field(w, "value0", r.values[0]);
      int32_field(w, "value1", r.values[1]);
      return true;
    }
    case 75:
    case 107:
    case 127:
      // The integer is read through its own record type here, whereas the results of the same
      // procedures are read as a plain int32_t.
      int32_field(w, "value", as<revcall_int_record>(record).value);
      return true;
    case 97: {
      const auto& r = as<call_TkParameterFilter_func_args>(record);
      presence_param(w, r.param, &r.param_room);
      return true;
    }
    case 98: {
      const auto& r = as<call_TkParameterAction_func_args>(record);
      presence_param(w, r.param, &r.param_room);
      status(w, r.status);
      return true;
    }
    // Procedure 73 ends up here although its result is described below; for its arguments no text
    // is added and the answer is false.
    default:
      return false;
  }
}

// Results the application answers to the host's calls.
bool describe_revcall_result(value_writer& w, int32_t procedure, const void* record) {
  switch (procedure) {
    case 2: {
      const auto& r = as<user_initialize_result>(record);
      status(w, r.status);
      counted_wide_field(w, "message", r.message, kUserInitializeMessageUnits);
      return true;
    }
    case 73:
    case 74:
    case 75:
    case 97:
    case 98:
    case 107:
    case 127:
      int32_field(w, "value", as<int32_t>(record));
      return true;
    default:
      return false;
  }
}

// Bits 16-23 name the type index; the procedure number is what remains.
int32_t bare_procedure(uint32_t word) { return static_cast<int32_t>(word - (word & 0xFF0000u)); }

}  // namespace

bool describe_procedure_record(value_writer& w, record_kind kind, int32_t procedure, const void* record) {
  switch (kind) {
    case record_kind::call_args:
      return describe_call_args(w, procedure, record);
    case record_kind::call_result:
      return describe_call_result(w, procedure, record);
    case record_kind::revcall_args:
      return describe_revcall_args(w, procedure, record);
    case record_kind::revcall_result:
      return describe_revcall_result(w, procedure, record);
  }
  // Reached only when kind holds a value outside the enumerators, since each case returns.
  return false;
}

void describe_call_record(value_writer& w, const rpc_call_record& call, bool reversed) {
  w.name("host");
  w.allocated_narrow(call.host);
  int32_field(w, "rpc_number", static_cast<int32_t>(call.rpc_number));
  int32_field(w, "header1", static_cast<int32_t>(call.header1));
  int32_field(w, "header2", static_cast<int32_t>(call.header2));
  int32_field(w, "header3", static_cast<int32_t>(call.header3));
  // The full word is written, type index bits included, so a change in those bits shows up even
  // though the record lookup ignores them.
  int32_field(w, "procedure", static_cast<int32_t>(call.procedure));
  if (reversed) int32_field(w, "callback_slot", static_cast<int32_t>(call.callback_slot));
  // The lookup uses the word without bits 16-23: 0x000A0061 less 0x000A0000 leaves 0x61, procedure
  // 97. Bits 24-31 stay in and lead to a number without a case. The false answer is ignored, so
  // such a call is compared by its head alone.
  if (call.args != nullptr)
    describe_procedure_record(w, reversed ? record_kind::revcall_args : record_kind::call_args, bare_procedure(call.procedure),
                              call.args);
}

void describe_reply_record(value_writer& w, const rpc_reply_record& reply, bool answer) {
  int32_field(w, "reply_flag", reply.reply_flag);
  int32_field(w, "procedure", static_cast<int32_t>(reply.procedure));
  // The result is looked up by the procedure in the reply itself, with the type index bits removed
  // as for calls.
  if (reply.result != nullptr)
    describe_procedure_record(w, answer ? record_kind::revcall_result : record_kind::call_result, bare_procedure(reply.procedure),
                              reply.result);
}

// ---- call and reply heads ----------------------------------------------------------------

void release_call_head(rpc_call_record* call, bool reversed, size_t args_size) {
  XDR release{};
  release.x_op = XDR_FREE;
  xdr_bounded_string(&release, &call->host, 256);
  // The buffer pointer is saved because clearing the call below wipes it. The procedure number is
  // needed as well, to pick the record's free routine, so the arguments are released while the
  // head is still intact.
  void* args = call->args;
  if (args != nullptr) {
    (reversed ? xdr_revcall_args : xdr_call_args)(&release, args, bare_procedure(call->procedure));
    // A text field sent with count 0 keeps what the buffer held, so leftovers of an earlier decode
    // would appear as values of the next one.
    std::memset(args, 0, args_size);
  }
  std::memset(call, 0, sizeof *call);
  // Without putting the pointer back, the next decode would find no argument buffer and this one
  // would be lost.
  call->args = args;
}

void release_reply_head(rpc_reply_record* reply, bool answer, size_t result_size, uint32_t expected) {
  XDR release{};
  release.x_op = XDR_FREE;
  // As with calls, the result is freed while the procedure number is still in the reply, and its
  // address is kept across the clearing.
  void* result = reply->result;
  if (result != nullptr) {
    (answer ? xdr_revcall_result : xdr_call_result)(&release, result, bare_procedure(reply->procedure));
    std::memset(result, 0, result_size);
  }
  std::memset(reply, 0, sizeof *reply);
  // Clearing left 0 here, which would accept any procedure, so the expectation is set again for
  // the next decode.
  reply->procedure = expected;
  reply->result = result;
}

round_trip_codec call_head_codec(rpc_call_record** slot, bool reversed, size_t args_size) {
  // The lambdas copy the slot's address and read the slot at each use, so the slot must outlive
  // the codec and hold a record whenever one of them runs.
  return round_trip_codec{
      [=](XDR* x) -> bool_t {
        // The free pass is diverted from the head routine so that the record and its buffer stay
        // at their addresses for the next decode.
        if (x->x_op == XDR_FREE) {
          release_call_head(*slot, reversed, args_size);
          return TRUE;
        }
        return reversed ? xdr_client_to_server_in16(x, slot) : xdr_server_to_client_in16(x, slot);
      },
      [=](value_writer& w) { describe_call_record(w, **slot, reversed); },
      [=] { release_call_head(*slot, reversed, args_size); }};
}

round_trip_codec reply_head_codec(rpc_reply_record** slot, bool answer, size_t result_size, uint32_t expected) {
  // The expected number is captured along with the slot, so both the free pass and the reset
  // restore it after the reply has been cleared.
  return round_trip_codec{
      [=](XDR* x) -> bool_t {
        if (x->x_op == XDR_FREE) {
          release_reply_head(*slot, answer, result_size, expected);
          return TRUE;
        }
        return answer ? xdr_client_to_server_out16(x, slot) : xdr_server_to_client_out16(x, slot);
      },
      [=](value_writer& w) { describe_reply_record(w, **slot, answer); },
      [=] { release_reply_head(*slot, answer, result_size, expected); }};
}

// ---- the round trip ------------------------------------------------------------------------

bool check_round_trip(const uint8_t* data, size_t size, const round_trip_codec& codec) {
  // Puts the record into its starting state whatever an earlier input left in it.
  codec.reset();
  const long used = decode(codec, reinterpret_cast<const char*>(data), size);
  if (used < 0) {
    // A decoder that refuses halfway may already have allocated texts, so the release is needed on
    // this path too.
    release(codec);
    return false;
  }
  bool unit_ffff = false;
  // This text is the reference for the later trips, and the flag raised with it decides whether
  // one or two of them are needed.
  const std::string first = values(codec, &unit_ffff);
  // Room for what a decoded record may grow to: every text that lacked its terminator
  // gains one, a count-0 text field goes out as the empty text.
  const size_t room = 4 * size + 1024;
  std::vector<char> b1;
  // The record must encode before it is released. For 100 input bytes the buffer has 4 * 100 +
  // 1024 = 1424 bytes, and outgrowing it aborts here like a refusal.
  fuzz_check(encode(codec, room, &b1), "a decoded record encodes", [&] { return first; });
  release(codec);

  // The trip decodes b1, compares its values with the first text and returns the second encoding.
  std::vector<char> b2 = trip(codec, b1, first, room);
  if (!unit_ffff) {
    fuzz_check(b1 == b2, "two encodings of the same values are the same bytes",
               [&] { return hex(b1) + "\n  then\n  " + hex(b2); });
    return true;
  }
  // The first encoding sent a 0xFFFF text as count 0; its copy holds the empty text,
  // which goes out as count 1 from then on.
  std::vector<char> b3 = trip(codec, b2, first, room);
  // In this case b1 and b2 are not compared as bytes; their values were still matched against the
  // same first text, which already shows the unsent text as empty.
  fuzz_check(b2 == b3, "two encodings of the same values are the same bytes",
             [&] { return hex(b2) + "\n  then\n  " + hex(b3); });
  return true;
}

void* lasting_block(uint64_t key, size_t size) {
  static auto* blocks = new std::map<uint64_t, void*>;  // kept to the end, like the blocks
  // Indexing inserts a null pointer for a new key, and the reference lets the assignment below
  // store the block in the map.
  void*& block = (*blocks)[key];
  // The size counts only when the block is created: a later call with the same key gets the
  // existing block, even if it asks for more. A failed allocation leaves null in the map, so the
  // next call tries again.
  if (block == nullptr) block = std::calloc(1, size);
  return block;
}
