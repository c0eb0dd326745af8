// The agent's message envelope: the byte layout in which every message between the
// bootstrap and Ostrane Agent travels, the big-endian serializer it is written with, the
// session-message header inside it, and the two messages of the name-service request.
//
// Encoding: every integer big-endian, nothing padded; an int64 is its high 32 bits then its
// low 32 bits; a string is an int32 length and that many bytes (no terminator).
//
// Envelope, in order:
//   total length   int32   bytes that follow this field, trailer included
//   header length  int32   bytes of the header block plus the header-data field
//   header block:  int32 0; int16 session value; int64 envelope id; int64 reply-to id;
//                  int64 ids 3..8; 48 zero bytes; byte class; byte type; byte name flag;
//                  byte flag; source peer field; destination peer field
//   header data    int32 length then the bytes, or int32 -1 when absent
//   name flag 1:   int32 type code, string type name
//   name flag 0:   int32 body length then the body bytes
//   trailer        int32 0
// A peer field is int32 -1 (absent) or int32 n and n bytes: int32 0 and the peer (int16,
// int16, string name, string path, int32 count and that many entries, int32 length and
// that many bytes of peer data). A peer entry is two strings, a key and a value.
//
// Every status here is a platform status (connect/bootstrap/platform_status.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/bootstrap/platform_status.h"

// Most bytes one envelope may hold after its total-length field. The reader refuses a
// larger or negative total length before it allocates anything; the writer refuses to
// build a larger envelope.
constexpr int32_t kAgentEnvelopeMaxBytes = 1 << 20;

// Class byte of the channel's control envelopes, and the control types of the connect
// exchange.
constexpr uint8_t kEnvelopeClassControl = 1;
constexpr uint8_t kControlConnectRequest = 10;
constexpr uint8_t kControlConnectAccepted = 1;
constexpr uint8_t kControlConnectRefused = 2;
// Class byte of ordinary session-message envelopes (our choice; only control envelopes
// have a fixed class).
constexpr uint8_t kEnvelopeClassSession = 0;

// Session-message kinds (the first int32 of the 8-byte header data).
constexpr int32_t kMsgKindRequest = 1;
constexpr int32_t kMsgKindIntermediateReply = 2;
constexpr int32_t kMsgKindFinalReply = 3;
constexpr int32_t kMsgKindNotification = 4;
constexpr int32_t kMsgKindSession = 5;

// Message ids of the name-service request and its answer.
constexpr int32_t kMsgGetNMSPortRequest = 4736;
constexpr int32_t kMsgNMSPort = 4744;

// ---------------------------------------------------------------------------------------
// Byte streams.

// A stream the envelope writer appends to.
class msg_output {
 public:
  virtual ~msg_output() = default;
  // Appends size bytes: 0, or the stream's failure status (E_IO_FAILURE when the stream
  // failed, E_NO_MEMORY when it cannot grow, E_STREAM_CLOSED, E_BAD_STREAM_STATE).
  virtual platform_status write_bytes(const uint8_t* data, size_t size) = 0;
};

// An output stream in memory, bounded by a byte limit.
class memory_output : public msg_output {
 public:
  explicit memory_output(size_t limit = static_cast<size_t>(kAgentEnvelopeMaxBytes) + 4) : limit_(limit) {}
  platform_status write_bytes(const uint8_t* data, size_t size) override;
  // A closed stream refuses writes with E_STREAM_CLOSED; a stream marked bad with
  // E_BAD_STREAM_STATE.
  void close() { closed_ = true; }
  void mark_bad() { bad_ = true; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  size_t limit_;
  bool closed_ = false;
  bool bad_ = false;
  std::vector<uint8_t> bytes_;
};

// Big-endian value writers over an output stream; each answers the stream's status, or
// E_INVALID_ARG for a null stream.
platform_status put_u8(msg_output* out, uint8_t value);
platform_status put_i16(msg_output* out, int16_t value);
platform_status put_i32(msg_output* out, int32_t value);
platform_status put_u64(msg_output* out, uint64_t value);
platform_status put_raw(msg_output* out, const uint8_t* data, size_t size);
// int32 length then the bytes; E_INVALID_ARG when the text is longer than an int32 holds.
platform_status put_string(msg_output* out, const std::string& text);

// A reader over bytes in memory. Every read answers 0, or E_IO_FAILURE when the bytes are
// not there (nothing is consumed then); lengths read from the bytes are checked against
// what remains before anything is allocated.
class msg_reader {
 public:
  msg_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }

  platform_status get_u8(uint8_t& value);
  platform_status get_i16(int16_t& value);
  platform_status get_i32(int32_t& value);
  platform_status get_u64(uint64_t& value);
  platform_status get_raw(size_t size, std::vector<uint8_t>& bytes);
  platform_status skip(size_t size);
  // int32 length then the bytes; a negative length or one beyond the remaining bytes is
  // E_IO_FAILURE.
  platform_status get_string(std::string& text);
  // A reader over the next size bytes (which this reader steps over); E_IO_FAILURE when
  // fewer remain.
  platform_status take(size_t size, msg_reader& part);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Envelope.

struct agent_peer_entry {
  std::string key;
  std::string value;
  bool operator==(const agent_peer_entry&) const = default;
};

struct agent_peer {
  int16_t first_value = 0;
  int16_t second_value = 0;
  std::string name;
  std::string path;
  // Set by the reader: the part of the path after its last "/" (the whole path without one).
  std::string short_name;
  std::vector<agent_peer_entry> entries;
  std::vector<uint8_t> data;
};

struct agent_envelope {
  int16_t session_value = 0;
  uint64_t envelope_id = 0;
  uint64_t reply_to_id = 0;
  std::array<uint64_t, 6> more_ids{};  // ids 3 to 8
  uint8_t msg_class = kEnvelopeClassSession;
  uint8_t type = 0;
  uint8_t name_flag = 0;  // 1: type code and name follow; 0: a body follows
  uint8_t flag = 0;
  std::optional<agent_peer> source;
  std::optional<agent_peer> destination;
  std::optional<std::vector<uint8_t>> header_data;
  int32_t type_code = 0;  // name flag 1
  std::string type_name;  // name flag 1
  std::vector<uint8_t> body;  // name flag 0; empty when there is none
};

// Writes the whole envelope to out in one piece: 0, E_INVALID_ARG for a null stream or an
// envelope beyond kAgentEnvelopeMaxBytes, E_NO_MEMORY when it cannot be built, or the
// stream's status. Name flag 1 writes the type code and name; any other name flag writes
// the body field.
platform_status write_envelope(msg_output* out, const agent_envelope& envelope);
// Encodes the envelope into bytes (the same rules; bytes emptied on failure).
platform_status encode_envelope(const agent_envelope& envelope, std::vector<uint8_t>& bytes);

// Reads one envelope: 0 with the envelope filled as far as its fields go, E_INVALID_ARG
// without a reader, or E_IO_FAILURE for bytes that end early or a length that is negative
// (where the layout has no meaning for it), beyond kAgentEnvelopeMaxBytes or beyond the
// bytes that remain. The reading is bounded by the total length; the header-length field
// is read and its value not used. A peer length of 0 ends
// the reading there with 0 (the envelope keeps what was read); a name flag other than 0
// and 1 ends it after the header data.
platform_status read_envelope(msg_reader* in, agent_envelope& envelope);
platform_status decode_envelope(const uint8_t* data, size_t size, agent_envelope& envelope);

// ---------------------------------------------------------------------------------------
// Session-message header (the 8 bytes of header data) and the name-service messages.

struct session_msg_header {
  int32_t kind = 0;
  int32_t message_id = 0;
};

std::vector<uint8_t> make_session_header(int32_t kind, int32_t message_id);
// The header of an envelope: 0, or E_IO_FAILURE when its header data is absent or not
// exactly 8 bytes.
platform_status read_session_header(const agent_envelope& envelope, session_msg_header& header);

// The name-service request: carries nothing.
struct SvcMsgGetNMSPortT {
  platform_status read(msg_reader*) { return E_OK; }
  platform_status write(msg_output*) const { return E_OK; }
};

// The answer: the name server's port, one int32.
struct SvcMsgNMSPortT {
  int32_t port = -1;
  // 0 with the port set; E_IO_FAILURE when four bytes cannot be read; E_INVALID_ARG
  // without a stream.
  platform_status read(msg_reader* in);
  // 0; E_IO_FAILURE when the stream failed, whatever its reason; E_INVALID_ARG without a
  // stream.
  platform_status write(msg_output* out) const;
};
