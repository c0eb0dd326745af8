#include "connect/nms_client.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <new>
#include <sys/socket.h>
#include <vector>

#include "connect/nms_stream.h"
#include "platform/host_lookup.h"
#include "platform/kit_diag.h"

namespace {

// The process-wide state of the name-server client: the connection pool and its lock.
struct nms_pool_state {
  std::mutex lock;
  std::vector<nms_stream*>* pool = nullptr;  // created on the first release
};

nms_pool_state& pool_state() {
  static nms_pool_state state;
  return state;
}

const uint8_t kRequestHead[4] = {0x64, 0x00, 0x00, 0x00};

std::string upper_copy(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The numeric text of the first loopback address the system's lookup gives for an
// unspecified family.
std::string loopback_text() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string text = "127.0.0.1";
  if (getaddrinfo(nullptr, "0", &hints, &list) == 0 && list != nullptr) {
    char host[NI_MAXHOST];
    if (getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      text = host;
    }
    freeaddrinfo(list);
  }
  return text;
}

// The local host name up to its first ".", or the loopback text when it cannot be read.
std::string short_host_name() {
  char name[256];
  if (!tk_get_hostname(name, sizeof name) || name[0] == '\0') return loopback_text();
  std::string text = name;
  return text.substr(0, text.find('.'));
}

nms_error* new_error(const nms_client* client, int32_t type) {
  auto* error = new (std::nothrow) nms_error;
  if (error == nullptr) return nullptr;
  error->host = client != nullptr ? client->host : std::string();
  error->port = client != nullptr ? client->port : 0;
  error->type = type;
  return error;
}

// A request is done with its stream: back to the pool while it is sound, else closed.
void finish_with(const nms_client* client, nms_stream* stream) {
  if (client->reuse && !stream->error()) {
    nms_release_connection(client, stream);
  } else {
    delete stream;
  }
}

bool write_head(nms_stream* stream, uint8_t command) {
  return stream->write_raw(kRequestHead, sizeof kRequestHead) && stream->write_raw(&command, 1);
}

bool write_map(nms_stream* stream, const nms_map* map) {
  if (!stream->write_int32(map->process_id) || !stream->write_int32(static_cast<int32_t>(map->entries.size()))) {
    return false;
  }
  for (const auto& [key, value] : map->entries) {
    if (!stream->write_int32(static_cast<int32_t>(key.size())) || !stream->write_string(key.data(), key.size()) ||
        !stream->write_int32(static_cast<int32_t>(value.size())) ||
        !stream->write_string(value.data(), value.size())) {
      return false;
    }
  }
  return true;
}

// One record of a query answer; nullptr when the stream failed inside it.
nms_record* read_record(nms_stream* stream) {
  nms_record* record = nms_map_new(0);
  if (record == nullptr) return nullptr;
  nms_map_clear(record);
  int32_t entries = 0;
  bool ok = stream->read_int32(&record->process_id) && stream->read_int32(&entries);
  // A count the map could never hold is refused before any entry is read.
  // The entries left unread would put the stream out of step: it is not used again.
  if (ok && (entries < 0 || entries > kNmsMaxEntries)) {
    stream->invalidate();
    ok = false;
  }
  for (int32_t i = 0; ok && i < entries; ++i) {
    int32_t ignored = 0;
    std::string key;
    std::string value;
    ok = stream->read_int32(&ignored) && stream->read_string(&key, kNmsMaxTextBytes) &&
         stream->read_int32(&ignored) && stream->read_string(&value, kNmsMaxTextBytes);
    // Texts are C texts: each ends at its first zero byte. A key read twice keeps the
    // later value.
    if (ok) ok = nms_map_set(record, key.c_str(), value.c_str());
  }
  if (!ok) {
    nms_map_free(&record);
    return nullptr;
  }
  return record;
}

}  // namespace

int32_t nms_port_setting() {
  const char* text = std::getenv("OSTNMSPORT");
  if (text == nullptr) return kNmsDefaultPort;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || value < 1 || value > 65535) return kNmsDefaultPort;
  return static_cast<int32_t>(value);
}

nms_client* nms_client_new(const char* host) {
  auto* client = new (std::nothrow) nms_client;
  if (client == nullptr) return nullptr;
  client->port = nms_port_setting();
  if (host != nullptr && upper_copy(host) != upper_copy(short_host_name())) {
    client->host = host;
    client->reuse = false;
  } else {
    client->host = loopback_text();
    client->reuse = true;
  }
  return client;
}

void nms_client_free(nms_client** client) {
  if (client == nullptr) return;
  delete *client;
  *client = nullptr;
}

void nms_client_set_budget(nms_client* client, int64_t budget_ms) {
  if (client == nullptr) return;
  if (budget_ms < 0) {
    client->deadline.reset();
  } else {
    client->deadline = nms_clock::now() + std::chrono::milliseconds(budget_ms);
  }
}

nms_stream* nms_get_connection(const nms_client* client) {
  if (client == nullptr) return nullptr;
  if (client->reuse) {
    nms_pool_state& state = pool_state();
    std::lock_guard<std::mutex> guard(state.lock);
    while (state.pool != nullptr && !state.pool->empty()) {
      nms_stream* stream = state.pool->front();
      state.pool->erase(state.pool->begin());
      // A pooled stream is taken only when it is idle: a closed one, or one with bytes
      // nobody asked for, would put the next answer out of step.
      if (!stream->error() && stream->poll() == 0) {
        stream->set_deadline(client->deadline);
        return stream;
      }
      delete stream;
    }
  }
  auto* stream = new (std::nothrow) nms_stream;
  if (stream == nullptr) return nullptr;
  stream->set_deadline(client->deadline);
  // The local name server may listen on one loopback address only ([::1] or 127.0.0.1):
  // each one the lookup gives is tried in its order, not only the first, whose text the
  // client names.
  const char* host = client->reuse ? nullptr : client->host.c_str();
  if (!stream->connect_to(host, client->port) || !stream->set_timeout(kNmsStreamTimeoutSeconds)) {
    delete stream;
    return nullptr;
  }
  return stream;
}

void nms_release_connection(const nms_client* client, nms_stream* stream) {
  if (stream == nullptr) return;
  if (client == nullptr || !client->reuse || stream->error()) {
    delete stream;
    return;
  }
  nms_pool_state& state = pool_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.pool == nullptr) state.pool = new (std::nothrow) std::vector<nms_stream*>;
  if (state.pool != nullptr && state.pool->size() < static_cast<size_t>(kNmsPoolLimit) && stream->flush()) {
    state.pool->push_back(stream);
    return;
  }
  delete stream;
}

void nms_drop_pooled_connections() {
  nms_pool_state& state = pool_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.pool == nullptr) return;
  for (nms_stream* stream : *state.pool) delete stream;
  delete state.pool;
  state.pool = nullptr;
}

int32_t nms_pooled_connection_count() {
  nms_pool_state& state = pool_state();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.pool == nullptr ? 0 : static_cast<int32_t>(state.pool->size());
}

nms_error* nms_client_ping(nms_client* client) {
  if (client == nullptr) return new_error(client, kNmsErrorConnect);
  nms_stream* stream = nms_get_connection(client);
  if (stream == nullptr || stream->error()) {
    delete stream;
    return new_error(client, kNmsErrorConnect);
  }
  uint8_t answer = 0;
  bool got = write_head(stream, kNmsCommandPing) && stream->flush() && stream->read_byte(&answer);
  finish_with(client, stream);
  if (got && answer == 0) return nullptr;
  return new_error(client, got ? static_cast<int32_t>(static_cast<int8_t>(answer)) : kNmsErrorNoReply);
}

nms_error* nms_client_query(nms_client* client, const nms_map* search, nms_record_array** records,
                            int32_t* count) {
  if (count != nullptr) *count = 0;
  if (records != nullptr) *records = nullptr;
  if (client == nullptr || search == nullptr) return new_error(client, kNmsErrorConnect);
  nms_stream* stream = nms_get_connection(client);
  if (stream == nullptr || stream->error()) {
    delete stream;
    return new_error(client, kNmsErrorConnect);
  }
  nms_record_array* array = nms_record_array_new();
  nms_error* error = nullptr;
  if (write_head(stream, kNmsCommandQuery) && write_map(stream, search) && stream->flush()) {
    error = nms_read_query_answer(client, stream, array, count);
  } else {
    error = new_error(client, kNmsErrorNoMatch);
  }
  finish_with(client, stream);
  if (records != nullptr) {
    *records = array;
  } else {
    nms_free_records(&array);
  }
  return error;
}

nms_error* nms_read_query_answer(const nms_client* client, nms_stream* stream, nms_record_array* array,
                                 int32_t* count) {
  if (count != nullptr) *count = 0;
  if (stream == nullptr) return new_error(client, kNmsErrorNoMatch);
  uint8_t status = kNmsErrorNoMatch;
  if (!stream->read_byte(&status)) return new_error(client, kNmsErrorNoMatch);
  if (status != 0) return new_error(client, static_cast<int32_t>(static_cast<int8_t>(status)));
  int32_t announced = 0;
  if (stream->read_int32(&announced) && (announced < 0 || announced > kNmsMaxRecords)) {
    // A count no answer can carry: nothing is read, and the stream is not used again.
    announced = 0;
    stream->invalidate();
  }
  if (!stream->error()) {
    for (int32_t i = 0; i < announced; ++i) {
      nms_record* record = read_record(stream);
      if (record == nullptr) break;
      if (array != nullptr) {
        array->records.push_back(record);
      } else {
        delete record;
      }
    }
  }
  if (count != nullptr) *count = announced;
  return nullptr;
}

std::string nms_error_text(const nms_error* error) {
  if (error == nullptr) return "Ok";
  switch (error->type) {
    case 2:
      return "could not connect to the Name Server. (host " + error->host + ", port " + std::to_string(error->port) +
             ")";
    case 3: return "the request is not recognized.";
    case 4: return "this record already exist(s) in the NameServer database.";
    case 5: return "could not find a matching record in the NameServer database.";
    case 6: return "you are not authorized to perform this request.";
    case 7: return "requested application is not found.";
    case 8: return "requested service is not registered.";
    case 9: return "service with requested id is not running.";
    case 10: return "attempt to launch requested application failed.";
    case 11: return "using remote services is switched off";
    case 12: return "unknown or non-implemented command";
    case 13: return "too many service instances already running";
    default: return "internal error occured.";
  }
}

void nms_print_error(const nms_error* error) {
  if (error == nullptr) {
    stdout_printf("Ok\n");
    return;
  }
  stdout_printf("ERROR: NMS client: %s\n", nms_error_text(error).c_str());
}

void nms_free_string(nms_error** error) {
  if (error == nullptr) return;
  delete *error;
  *error = nullptr;
}
