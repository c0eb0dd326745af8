// Round-trip checks of the fuzz targets: a record decoded from peer bytes must encode
// again, and the encoding must decode to the same values; where the encoder's form is
// canonical the bytes of two encodings must match as well. A failed check prints what
// differed and aborts, so libFuzzer keeps the input as a finding.
//
// Values are written as text by the describers below, each reading the fields that
// travel (a union member or buffer tail that is not on the wire is not a value). They
// state the forms that are not byte-identical by definition:
//  - a counted wide text whose first unit is 0xFFFF goes out with count 0, and the
//    receiver's field keeps what it held (zero-filled here): its value after the trip is
//    the empty text. The encoding of such a record differs from the encoding of its copy,
//    so its bytes are compared one trip later;
//  - a presence marker carries the sender's pointer value: only present or absent is a
//    value. The round trips decode into the same record memory every time, so the
//    markers of two encodings name the same room and their bytes still compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <rpc/xdr.h>

#include "toolkit/session/mm_client.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/vocabulary/rpc_records.h"
#include "toolkit/vocabulary/tk_types.h"

// Prints the failed check with the detail and aborts.
[[noreturn]] void fuzz_check_failed(const char* what, const std::string& detail);
inline void fuzz_check(bool condition, const char* what) {
  if (!condition) fuzz_check_failed(what, std::string());
}
// The detail is made only when the check fails.
template <typename Detail>
void fuzz_check(bool condition, const char* what, const Detail& detail) {
  if (!condition) fuzz_check_failed(what, detail());
}

// The values of a decoded record, as text.
class value_writer {
 public:
  void name(const char* field);
  void i32(int32_t value);
  void u64(uint64_t value);
  void f64_bits(double value);
  void bytes(const uint8_t* data, size_t size);
  void handle(model_handle value);
  // A counted wide text in a field of capacity units (terminator included).
  void counted_wide(const char16_t* field, size_t capacity);
  // An allocated wide text (null: no text).
  void allocated_wide(const char16_t* text);
  // A narrow text in a field of capacity bytes.
  void fixed_narrow(const char* field, size_t capacity);
  // An allocated narrow text (null: no text).
  void allocated_narrow(const char* text);

  const std::string& text() const { return text_; }
  // A counted wide text began with 0xFFFF: its encoding is not the encoding of its copy.
  bool sent_unit_ffff() const { return unit_ffff_; }

 private:
  void wide_units(const char16_t* text, size_t length);
  std::string text_;
  bool unit_ffff_ = false;
};

// Value types.
void describe_model_item(value_writer& w, const model_item& item);
void describe_param_owner(value_writer& w, const TkParamowner& owner);
void describe_parameter_ref(value_writer& w, const parameter_ref& param);
void describe_param_value(value_writer& w, const TkParamvalue& value);
void describe_unit_item(value_writer& w, const unit_item& unit);
void describe_address(value_writer& w, const PeerChannelAddress& address);
void describe_session_id(value_writer& w, const Session_Id& id);
void describe_session_message(value_writer& w, const mm_session_message& message);
void describe_queued_message(value_writer& w, const mm_queued_message& entry);
void describe_request_list(value_writer& w, const mm_request_list& list);
// A presence-marked pointer: absent, or present and pointing at its room, then the target.
void describe_presence(value_writer& w, const void* pointer, const void* room,
                       const std::function<void()>& describe_target);
// A toolkit array of model handles (null: no array).
void describe_handle_xar(value_writer& w, const model_handle* list);

// A procedure's argument or result record, by its direction and procedure number; false
// when the procedure codes nothing.
enum class record_kind { call_args, call_result, revcall_args, revcall_result };
bool describe_procedure_record(value_writer& w, record_kind kind, int32_t procedure, const void* record);
// Call and reply heads with their records (the procedure number names the record).
void describe_call_record(value_writer& w, const rpc_call_record& call, bool reversed);
void describe_reply_record(value_writer& w, const rpc_reply_record& reply, bool answer);

// Call and reply heads decoded into records of the caller that live for the process: the
// call record with its argument buffer of args_size bytes, the reply record with its
// result buffer of result_size bytes (a reply record expects the procedure given, 0 for
// any). The free pass releases what decoding allocated and leaves both buffers in place.
struct round_trip_codec;
round_trip_codec call_head_codec(rpc_call_record** slot, bool reversed, size_t args_size);
round_trip_codec reply_head_codec(rpc_reply_record** slot, bool answer, size_t result_size, uint32_t expected);
// The same for one decode of a call or reply head whose record the caller keeps (for a
// codec of a bigger record that holds the head).
void release_call_head(rpc_call_record* call, bool reversed, size_t args_size);
void release_reply_head(rpc_reply_record* reply, bool answer, size_t result_size, uint32_t expected);

// One record under test: its coder (encode, decode and free on the record in place), its
// describer, and the reset that puts the record back into its state before decoding once
// the free pass has run.
struct round_trip_codec {
  std::function<bool_t(XDR*)> code;
  std::function<void(value_writer&)> describe;
  std::function<void()> reset;
};

// Decodes data; when the decoder takes it, checks that the record encodes, that the
// encoding decodes whole to the same values, and that encodings agree byte for byte.
// The record is freed and reset at the end either way. Answers whether data decoded.
bool check_round_trip(const uint8_t* data, size_t size, const round_trip_codec& codec);

// A zero-filled block from getmem that lives for the process, one per key (the records
// of the round trips stay at one address, so presence markers and handle keys repeat).
void* lasting_block(uint64_t key, size_t size);
