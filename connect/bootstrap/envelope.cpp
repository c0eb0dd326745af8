/*
 * Turns an agent_envelope into its big-endian byte layout and back. Writing goes inside out: the
 * header block, peers included, is built in one memory stream, its size then gives the two length
 * fields, and only a complete envelope is handed over. Reading uses nested readers, one cut to the
 * total length and another to each present peer, so a wrong inner length cannot reach bytes beyond
 * its part. The put functions and the get methods of msg_reader mirror each other, and both
 * directions must keep the same field order because the bytes carry no field tags.
 */
#include "connect/bootstrap/envelope.h"

#include <limits>

namespace {

// Written as zeros and skipped on reading. Both sides use this one count, since a difference would
// shift the fields after it.
constexpr size_t kReservedBytes = 48;

// Total-length field = X + Y + 12 + (n + 8 or B + 4): field 2, header data length word,
// trailer, and the type-name or body field.
constexpr size_t kFixedFieldBytes = 12;

// A peer with empty strings and lists still takes 24 bytes (4 + 2 + 2 and four int32 lengths), so
// a written peer never has the length 0 that read_peer_field takes as a stop. short_name is not
// written, as the reader derives it from the path.
platform_status write_peer(msg_output* out, const agent_peer& peer) {
  platform_status s = put_i32(out, 0);
  if (s == E_OK) s = put_i16(out, peer.first_value);
  if (s == E_OK) s = put_i16(out, peer.second_value);
  if (s == E_OK) s = put_string(out, peer.name);
  if (s == E_OK) s = put_string(out, peer.path);
  if (s != E_OK) return s;
  // The count travels as an int32, so a larger size is refused before the cast could change its
  // value.
  if (peer.entries.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_INVALID_ARG;
  s = put_i32(out, static_cast<int32_t>(peer.entries.size()));
  for (const agent_peer_entry& entry : peer.entries) {
    if (s == E_OK) s = put_string(out, entry.key);
    if (s == E_OK) s = put_string(out, entry.value);
  }
  if (s != E_OK) return s;
  if (peer.data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_INVALID_ARG;
  s = put_i32(out, static_cast<int32_t>(peer.data.size()));
  if (s == E_OK) s = put_raw(out, peer.data.data(), peer.data.size());
  return s;
}

// A present peer goes through a second memory stream so that its length can lead it.
platform_status write_peer_field(msg_output* out, const std::optional<agent_peer>& peer) {
  if (!peer) return put_i32(out, -1);
  memory_output part;
  platform_status s = write_peer(&part, *peer);
  if (s != E_OK) return s;
  // The cast cannot overflow, as part holds at most its default limit of kAgentEnvelopeMaxBytes +
  // 4 bytes. A peer that does not fit has already failed above, with nothing written to out.
  s = put_i32(out, static_cast<int32_t>(part.bytes().size()));
  if (s == E_OK) s = put_raw(out, part.bytes().data(), part.bytes().size());
  return s;
}

// Mirrors write_peer field by field; the leading int32 is consumed without a check of its value.
// On failure the peer keeps the fields read so far, so only the status tells whether it is whole.
platform_status read_peer(msg_reader& in, agent_peer& peer) {
  int32_t zero = 0;
  platform_status s = in.get_i32(zero);
  if (s == E_OK) s = in.get_i16(peer.first_value);
  if (s == E_OK) s = in.get_i16(peer.second_value);
  if (s == E_OK) s = in.get_string(peer.name);
  if (s == E_OK) s = in.get_string(peer.path);
  if (s != E_OK) return s;
  size_t slash = peer.path.rfind('/');
  // "a/b/agent" gives "agent", and "a/b/" gives an empty short name.
  peer.short_name = slash == std::string::npos ? peer.path : peer.path.substr(slash + 1);
  int32_t count = 0;
  s = in.get_i32(count);
  if (s != E_OK) return s;
  // Each entry takes at least its two length words: a count beyond that is refused before
  // the list grows.
  if (count < 0 || static_cast<size_t>(count) > in.remaining() / 8) return E_IO_FAILURE;
  // With 20 bytes remaining the bound above is 2, so the resize is limited by bytes that are
  // really there.
  peer.entries.resize(static_cast<size_t>(count));
  for (agent_peer_entry& entry : peer.entries) {
    s = in.get_string(entry.key);
    if (s == E_OK) s = in.get_string(entry.value);
    if (s != E_OK) return s;
  }
  int32_t length = 0;
  s = in.get_i32(length);
  if (s != E_OK) return s;
  if (length < 0) return E_IO_FAILURE;
  return in.get_raw(static_cast<size_t>(length), peer.data);
}

// Outcome of one peer field: read on, or stop the envelope (a length of 0).
enum class peer_field_result { next, stop };

// The length selects the case: 0 stops, a negative value (not just -1) means absent, and a
// positive one is a peer of that many bytes. The result has meaning only when the status is E_OK.
platform_status read_peer_field(msg_reader& in, std::optional<agent_peer>& peer, peer_field_result& result) {
  result = peer_field_result::next;
  int32_t length = 0;
  platform_status s = in.get_i32(length);
  if (s != E_OK) return s;
  if (length == 0) {
    result = peer_field_result::stop;
    return E_OK;
  }
  if (length < 0) {
    peer.reset();
    return E_OK;
  }
  // The peer is read inside its own length: it can neither run past it nor leave the
  // rest of the envelope out of step.
  msg_reader part(nullptr, 0);
  // This steps over the whole peer at once, so bytes left after the peer's data but inside its
  // length are ignored.
  s = in.take(static_cast<size_t>(length), part);
  if (s != E_OK) return s;
  peer.emplace();
  return read_peer(part, *peer);
}

}  // namespace

// ---------------------------------------------------------------------------------------

platform_status memory_output::write_bytes(const uint8_t* data, size_t size) {
  if (closed_) return E_STREAM_CLOSED;
  if (bad_) return E_BAD_STREAM_STATE;
  // Written as a subtraction so that a huge size cannot wrap a sum; bytes_ never exceeds limit_,
  // so the difference cannot go below zero. A write that does not fit adds nothing.
  if (size > limit_ - bytes_.size()) return E_NO_MEMORY;
  if (size > 0) bytes_.insert(bytes_.end(), data, data + size);
  return E_OK;
}

platform_status put_raw(msg_output* out, const uint8_t* data, size_t size) {
  if (out == nullptr) return E_INVALID_ARG;
  // An empty write never reaches the stream, so data may be null here, and a closed or bad stream
  // is not reported for it.
  if (size == 0) return E_OK;
  return out->write_bytes(data, size);
}

platform_status put_u8(msg_output* out, uint8_t value) { return put_raw(out, &value, 1); }

platform_status put_i16(msg_output* out, int16_t value) {
  // Shifting the unsigned form keeps the bit pattern of negative values: -2 becomes 0xFFFE and
  // goes out as FF FE.
  uint16_t v = static_cast<uint16_t>(value);
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return put_raw(out, b, sizeof b);
}

platform_status put_i32(msg_output* out, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  // For example, 4744 is 0x1288 and goes out as 00 00 12 88.
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v)};
  return put_raw(out, b, sizeof b);
}

platform_status put_u64(msg_output* out, uint64_t value) {
  platform_status s = put_i32(out, static_cast<int32_t>(static_cast<uint32_t>(value >> 32)));
  if (s == E_OK) s = put_i32(out, static_cast<int32_t>(static_cast<uint32_t>(value)));
  return s;
}

platform_status put_string(msg_output* out, const std::string& text) {
  if (out == nullptr) return E_INVALID_ARG;
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return E_INVALID_ARG;
  // Length and text are separate writes: if the second fails, the length word stays in the stream.
  platform_status s = put_i32(out, static_cast<int32_t>(text.size()));
  if (s == E_OK) s = put_raw(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return s;
}

platform_status msg_reader::get_u8(uint8_t& value) {
  if (remaining() < 1) return E_IO_FAILURE;
  value = data_[pos_++];
  return E_OK;
}

platform_status msg_reader::get_i16(int16_t& value) {
  if (remaining() < 2) return E_IO_FAILURE;
  value = static_cast<int16_t>(static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]));
  pos_ += 2;
  return E_OK;
}

platform_status msg_reader::get_i32(int32_t& value) {
  if (remaining() < 4) return E_IO_FAILURE;
  // Each byte is widened to uint32_t before its shift, because a plain uint8_t promotes to int and
  // a value of 0x80 or more shifted by 24 would reach the sign bit.
  uint32_t v = static_cast<uint32_t>(data_[pos_]) << 24 | static_cast<uint32_t>(data_[pos_ + 1]) << 16 |
               static_cast<uint32_t>(data_[pos_ + 2]) << 8 | static_cast<uint32_t>(data_[pos_ + 3]);
  value = static_cast<int32_t>(v);
  pos_ += 4;
  return E_OK;
}

platform_status msg_reader::get_u64(uint64_t& value) {
  // With all eight bytes checked first, neither get_i32 below can fail, so their statuses are
  // dropped and a short input loses no bytes.
  if (remaining() < 8) return E_IO_FAILURE;
  int32_t high = 0;
  int32_t low = 0;
  get_i32(high);
  get_i32(low);
  // The low half goes through uint32_t to avoid sign extension: 0xFFFFFFFF is -1 as an int32_t and
  // would otherwise set all the high bits.
  value = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
  return E_OK;
}

platform_status msg_reader::get_raw(size_t size, std::vector<uint8_t>& bytes) {
  if (size > remaining()) return E_IO_FAILURE;
  bytes.assign(data_ + pos_, data_ + pos_ + size);
  pos_ += size;
  return E_OK;
}

platform_status msg_reader::skip(size_t size) {
  if (size > remaining()) return E_IO_FAILURE;
  pos_ += size;
  return E_OK;
}

platform_status msg_reader::get_string(std::string& text) {
  size_t start = pos_;
  int32_t length = 0;
  platform_status s = get_i32(length);
  if (s != E_OK) return s;
  if (length < 0 || static_cast<size_t>(length) > remaining()) {
    // get_i32 has already stepped over the length word, so the position is put back to keep the
    // rule that a failed read consumes nothing.
    pos_ = start;
    return E_IO_FAILURE;
  }
  text.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length));
  pos_ += static_cast<size_t>(length);
  return E_OK;
}

platform_status msg_reader::take(size_t size, msg_reader& part) {
  if (size > remaining()) return E_IO_FAILURE;
  // The part shares this reader's memory without a copy and starts at position 0, so the bytes
  // must outlive both readers.
  part = msg_reader(data_ + pos_, size);
  pos_ += size;
  return E_OK;
}

// ---------------------------------------------------------------------------------------

platform_status encode_envelope(const agent_envelope& envelope, std::vector<uint8_t>& bytes) {
  // Cleared before anything can fail and filled only at the end, so every early return leaves it
  // empty.
  bytes.clear();
  // Header block (fields 3 to 19).
  memory_output block;
  platform_status status = put_i32(&block, 0);
  if (status == E_OK) status = put_i16(&block, envelope.session_value);
  if (status == E_OK) status = put_u64(&block, envelope.envelope_id);
  if (status == E_OK) status = put_u64(&block, envelope.reply_to_id);
  for (uint64_t id : envelope.more_ids) {
    if (status == E_OK) status = put_u64(&block, id);
  }
  if (status == E_OK) {
    const uint8_t zeros[kReservedBytes] = {};
    status = put_raw(&block, zeros, sizeof zeros);
  }
  if (status == E_OK) status = put_u8(&block, envelope.msg_class);
  if (status == E_OK) status = put_u8(&block, envelope.type);
  if (status == E_OK) status = put_u8(&block, envelope.name_flag);
  if (status == E_OK) status = put_u8(&block, envelope.flag);
  if (status == E_OK) status = write_peer_field(&block, envelope.source);
  if (status == E_OK) status = write_peer_field(&block, envelope.destination);
  if (status != E_OK) return status;

  // Without peers the block is 130 bytes: 4 + 2 + 8 + 8, 48 for more_ids, 48 reserved, 4 single
  // bytes and two 4-byte absent marks.
  const size_t block_size = block.bytes().size();
  const size_t header_data_size = envelope.header_data ? envelope.header_data->size() : 0;
  const bool with_name = envelope.name_flag == 1;
  // The 8 is the type code and the name's length word, the 4 the body's length word. This choice
  // must agree with the one made when the tail is written below, or the total would be wrong.
  const size_t tail = with_name ? envelope.type_name.size() + 8 : envelope.body.size() + 4;
  const size_t limit = static_cast<size_t>(kAgentEnvelopeMaxBytes);
  // The large parts are tested alone first so that the sum cannot wrap; block_size is already
  // bounded by its stream.
  if (header_data_size > limit || tail > limit || block_size + header_data_size + kFixedFieldBytes + tail > limit) {
    return E_INVALID_ARG;
  }
  // With no peers, no header data and an empty body this is 130 + 0 + 12 + 4 = 146, and whole ends
  // up 150 bytes long because the total does not count itself.
  const auto total = static_cast<int32_t>(block_size + header_data_size + kFixedFieldBytes + tail);

  memory_output whole;
  status = put_i32(&whole, total);
  // The 4 is the header data's length word, which is written even when the data is absent: 134 in
  // the example above.
  if (status == E_OK) status = put_i32(&whole, static_cast<int32_t>(block_size + header_data_size + 4));
  if (status == E_OK) status = put_raw(&whole, block.bytes().data(), block_size);
  if (status == E_OK) {
    if (envelope.header_data) {
      status = put_i32(&whole, static_cast<int32_t>(header_data_size));
      if (status == E_OK) status = put_raw(&whole, envelope.header_data->data(), header_data_size);
    } else {
      status = put_i32(&whole, -1);
    }
  }
  if (status == E_OK) {
    if (with_name) {
      status = put_i32(&whole, envelope.type_code);
      if (status == E_OK) status = put_string(&whole, envelope.type_name);
    } else {
      status = put_i32(&whole, static_cast<int32_t>(envelope.body.size()));
      if (status == E_OK) status = put_raw(&whole, envelope.body.data(), envelope.body.size());
    }
  }
  if (status == E_OK) status = put_i32(&whole, 0);
  if (status != E_OK) return status;
  bytes = whole.bytes();
  return E_OK;
}

platform_status write_envelope(msg_output* out, const agent_envelope& envelope) {
  if (out == nullptr) return E_INVALID_ARG;
  std::vector<uint8_t> bytes;
  // Encoding comes first, so an envelope that is refused leaves out untouched.
  platform_status status = encode_envelope(envelope, bytes);
  if (status != E_OK) return status;
  return out->write_bytes(bytes.data(), bytes.size());
}

platform_status read_envelope(msg_reader* stream, agent_envelope& envelope) {
  if (stream == nullptr) return E_INVALID_ARG;
  // Reset first, so that fields a short reading does not reach hold defaults and not the values of
  // an earlier envelope.
  envelope = agent_envelope{};
  int32_t total = 0;
  platform_status status = stream->get_i32(total);
  if (status != E_OK) return status;
  if (total < 0 || total > kAgentEnvelopeMaxBytes || static_cast<size_t>(total) > stream->remaining()) {
    return E_IO_FAILURE;
  }
  msg_reader in(nullptr, 0);
  // The check above makes this take certain to succeed. From here on stream stands past the
  // envelope, even if a field inside it fails, so the next read starts at whatever follows.
  stream->take(static_cast<size_t>(total), in);

  // The header length is read and not used: the fields after it say their own lengths.
  int32_t header_length = 0;
  status = in.get_i32(header_length);
  int32_t reserved = 0;
  if (status == E_OK) status = in.get_i32(reserved);
  if (status == E_OK) status = in.get_i16(envelope.session_value);
  if (status == E_OK) status = in.get_u64(envelope.envelope_id);
  if (status == E_OK) status = in.get_u64(envelope.reply_to_id);
  for (uint64_t& id : envelope.more_ids) {
    if (status == E_OK) status = in.get_u64(id);
  }
  if (status == E_OK) status = in.skip(kReservedBytes);
  if (status == E_OK) status = in.get_u8(envelope.msg_class);
  if (status == E_OK) status = in.get_u8(envelope.type);
  if (status == E_OK) status = in.get_u8(envelope.name_flag);
  if (status == E_OK) status = in.get_u8(envelope.flag);
  if (status != E_OK) return status;

  peer_field_result result = peer_field_result::next;
  status = read_peer_field(in, envelope.source, result);
  // A stop returns E_OK here, with the destination and the later fields left at their defaults.
  if (status != E_OK || result == peer_field_result::stop) return status;
  status = read_peer_field(in, envelope.destination, result);
  if (status != E_OK || result == peer_field_result::stop) return status;

  int32_t header_data_size = 0;
  status = in.get_i32(header_data_size);
  if (status != E_OK) return status;
  // A length of 0 or below leaves header_data absent, so data that was present but empty when
  // written comes back as absent.
  if (header_data_size > 0) {
    envelope.header_data.emplace();
    status = in.get_raw(static_cast<size_t>(header_data_size), *envelope.header_data);
    if (status != E_OK) return status;
  }

  if (envelope.name_flag == 1) {
    status = in.get_i32(envelope.type_code);
    if (status == E_OK) status = in.get_string(envelope.type_name);
  } else if (envelope.name_flag == 0) {
    int32_t body_size = 0;
    status = in.get_i32(body_size);
    // A body length of 0 or below is no error and leaves the body empty.
    if (status == E_OK && body_size > 0) status = in.get_raw(static_cast<size_t>(body_size), envelope.body);
  } else {
    // For such a flag encode_envelope writes a body and a trailer, which stay unread here; stream
    // is already past them.
    return E_OK;
  }
  if (status != E_OK) return status;
  int32_t trailer = 0;
  // The trailer must be present, but its value is not compared.
  return in.get_i32(trailer);
}

platform_status decode_envelope(const uint8_t* data, size_t size, agent_envelope& envelope) {
  // Null data becomes an empty reader whatever the size, so the reading fails with E_IO_FAILURE at
  // the total length.
  msg_reader in(data, data == nullptr ? 0 : size);
  return read_envelope(&in, envelope);
}

// ---------------------------------------------------------------------------------------

std::vector<uint8_t> make_session_header(int32_t kind, int32_t message_id) {
  // The statuses are dropped because eight bytes are well within the default limit. Kind 1 with id
  // 4736 gives 00 00 00 01 00 00 12 80.
  memory_output out;
  put_i32(&out, kind);
  put_i32(&out, message_id);
  return out.bytes();
}

platform_status read_session_header(const agent_envelope& envelope, session_msg_header& header) {
  if (!envelope.header_data || envelope.header_data->size() != 8) return E_IO_FAILURE;
  msg_reader in(envelope.header_data->data(), 8);
  // The exact size check above means that neither read can fail.
  in.get_i32(header.kind);
  in.get_i32(header.message_id);
  return E_OK;
}

platform_status SvcMsgNMSPortT::read(msg_reader* in) {
  if (in == nullptr) return E_INVALID_ARG;
  // The value is not range-checked here, and a failed read leaves port as it was.
  return in->get_i32(port);
}

platform_status SvcMsgNMSPortT::write(msg_output* out) const {
  // Tested separately because the next line turns every failure into E_IO_FAILURE, which would
  // hide the status for a null stream.
  if (out == nullptr) return E_INVALID_ARG;
  return put_i32(out, port) == E_OK ? E_OK : E_IO_FAILURE;
}
