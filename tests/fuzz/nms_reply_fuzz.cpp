// Name-server answers as a peer may send them: the bytes are what arrives on the
// connection after a query (status byte, count, records) or a ping. The first byte
// picks which answer is read; the stream ends where the input ends.
//
// A query answer is checked against the framing of the name server: an error exactly
// when the status byte is missing (type 5) or not zero (its signed value); the count
// announced when it lies within the bound, else 0; never more records held than
// announced; records that are maps (keys in ascending byte order, texts without zero
// bytes, within the bounds). The records held are then written again in the name
// server's form, and reading that answer must give the same records.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connect/nms_client.h"
#include "connect/nms_search.h"
#include "connect/nms_stream.h"
#include "round_trip.h"

namespace {

constexpr size_t kMaxAnswerBytes = 60000;  // an answer must fit the socket buffer unread

// A connection whose peer sent bytes and closed.
bool stream_of(const uint8_t* bytes, size_t size, nms_stream* stream) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fds[1], bytes + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);
  stream->attach(fds[0]);
  return true;
}

struct answer {
  bool read = false;  // the connection could be made
  nms_error* error = nullptr;
  int32_t count = -1;
  nms_record_array* records = nullptr;
  ~answer() {
    nms_free_string(&error);
    nms_free_records(&records);
  }
};

void read_answer(const nms_client& client, const uint8_t* bytes, size_t size, bool keep_records, answer* out) {
  nms_stream stream;
  if (!stream_of(bytes, size, &stream)) return;
  out->read = true;
  out->records = keep_records ? nms_record_array_new() : nullptr;
  out->error = nms_read_query_answer(&client, &stream, out->records, &out->count);
}

void put_int32(std::vector<uint8_t>* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void put_text(std::vector<uint8_t>* out, const std::string& text) {
  put_int32(out, static_cast<int32_t>(text.size()));  // the length the record carries
  put_int32(out, static_cast<int32_t>(text.size()));  // the string: its length, then the bytes
  out->insert(out->end(), text.begin(), text.end());
}

// A successful answer holding the records, in the name server's form: status 0, the
// count, then per record its process id, its entry count and per entry the key and the
// value, each as an int32 length and a string.
std::vector<uint8_t> answer_bytes(nms_record_array* records) {
  std::vector<uint8_t> out{0};
  const int32_t count = nms_record_count(records);
  put_int32(&out, count);
  for (int32_t i = 0; i < count; ++i) {
    const nms_record* record = nms_record_at(records, i);
    put_int32(&out, record->process_id);
    put_int32(&out, static_cast<int32_t>(record->entries.size()));
    for (const auto& [key, value] : record->entries) {
      put_text(&out, key);
      put_text(&out, value);
    }
  }
  return out;
}

std::string record_values(nms_record_array* records) {
  std::string out;
  for (int32_t i = 0; i < nms_record_count(records); ++i) {
    const nms_record* record = nms_record_at(records, i);
    out += "{" + std::to_string(record->process_id);
    for (const auto& [key, value] : record->entries) out += " " + key + "=" + value;
    out += "}";
  }
  return out;
}

void check_record(const nms_record& record) {
  fuzz_check(record.entries.size() <= static_cast<size_t>(kNmsMaxEntries), "a record holds at most the entry bound");
  const std::string* previous = nullptr;
  for (const auto& entry : record.entries) {
    for (const std::string* text : {&entry.first, &entry.second}) {
      fuzz_check(text->size() <= static_cast<size_t>(kNmsMaxTextBytes), "a record's texts are within the text bound");
      fuzz_check(text->find('\0') == std::string::npos, "a record's texts are C texts");
    }
    // Ascending unsigned byte order (the order of the standard string comparison), each key once.
    if (previous != nullptr)
      fuzz_check(*previous < entry.first, "a record's keys are in ascending byte order",
                 [&] { return *previous + " before " + entry.first; });
    previous = &entry.first;
  }
}

int32_t big_endian_int32(const uint8_t* bytes) {
  return static_cast<int32_t>((static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                              (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]);
}

void check_query_answer(const nms_client& client, const uint8_t* bytes, size_t size, bool keep_records) {
  answer first;
  read_answer(client, bytes, size, keep_records, &first);
  if (!first.read) return;

  // The status byte decides the error.
  if (size == 0) {
    fuzz_check(first.error != nullptr && first.error->type == kNmsErrorNoMatch,
               "an answer without its status byte fails with type 5");
  } else if (bytes[0] != 0) {
    fuzz_check(first.error != nullptr && first.error->type == static_cast<int8_t>(bytes[0]),
               "a non-zero status byte is the error type");
  } else {
    fuzz_check(first.error == nullptr, "status 0 is no error");
  }

  // The count: the one announced when it lies within the bound, else 0.
  int32_t expected = 0;
  if (size >= 5 && bytes[0] == 0) {
    const int32_t announced = big_endian_int32(bytes + 1);
    if (announced >= 0 && announced <= kNmsMaxRecords) expected = announced;
  }
  fuzz_check(first.count == expected, "the count is the announced one within its bound",
             [&] { return std::to_string(first.count) + " for " + std::to_string(expected); });
  const int32_t held = nms_record_count(first.records);
  fuzz_check(held <= first.count, "no more records are held than announced",
             [&] { return std::to_string(held) + " of " + std::to_string(first.count); });
  for (int32_t i = 0; i < held; ++i) check_record(*nms_record_at(first.records, i));
  if (first.error != nullptr || first.records == nullptr) return;

  // The records held, written again, read back to the same records.
  const std::vector<uint8_t> written = answer_bytes(first.records);
  if (written.size() > kMaxAnswerBytes) return;
  answer second;
  read_answer(client, written.data(), written.size(), true, &second);
  if (!second.read) return;
  fuzz_check(second.error == nullptr && second.count == held && nms_record_count(second.records) == held,
             "an answer written from the records read whole",
             [&] { return std::to_string(second.count) + " of " + std::to_string(held); });
  fuzz_check(record_values(second.records) == record_values(first.records), "the records read back are the same",
             [&] { return record_values(first.records) + "\n  became\n  " + record_values(second.records); });
  fuzz_check(answer_bytes(second.records) == written, "the records written again are the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxAnswerBytes) return 0;
  const uint8_t mode = data[0];
  nms_client client{1239, "127.0.0.1", false};
  if (mode & 1) {
    // A ping's answer: one byte, read as it came.
    nms_stream stream;
    if (!stream_of(data + 1, size - 1, &stream)) return 0;
    uint8_t byte = 0;
    const bool got = stream.read_byte(&byte);
    fuzz_check(got == (size > 1), "a ping's answer byte is read when it came");
    if (got) fuzz_check(byte == data[1], "a ping's answer byte is the byte sent");
    return 0;
  }
  check_query_answer(client, data + 1, size - 1, (mode & 2) == 0);
  return 0;
}
