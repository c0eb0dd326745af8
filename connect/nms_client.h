// The client of the name server: the TCP service on the local machine that keeps one
// record per running host session. Two requests: a ping, which proves that the name
// server is there, and a query, which sends a search map and receives the records that
// match it. Connections to the local name server are kept in a process-wide pool (at
// most 16 streams, one lock) for the next request.
//
// Success and failure: a request answers nullptr on success, else a new nms_error that
// the caller prints (nms_print_error) and frees (nms_free_string).
//
// Wire format: every request starts with the bytes 64 00 00 00 and a command byte
// (1 ping, 5 query); everything after that head is big-endian int32s, single bytes and
// strings sent as an int32 length and the bytes, unpadded. The ping's answer is one byte
// (0 = fine). The query sends the map: process id, entry count, then per entry in key
// order the key's length, the key as a string, the value's length, the value as a
// string (so each text travels with its length twice). Its answer: a status byte (0 or
// an error type), then, for 0, the record count and the records in the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "connect/nms_search.h"
#include "connect/nms_stream.h"

constexpr int32_t kNmsDefaultPort = 1239;
constexpr int32_t kNmsPoolLimit = 16;
constexpr int32_t kNmsStreamTimeoutSeconds = 10;
constexpr uint8_t kNmsCommandPing = 1;
constexpr uint8_t kNmsCommandQuery = 5;

// Error types of the name-server client (also the status bytes the name server answers).
constexpr int32_t kNmsErrorNoReply = 1;
constexpr int32_t kNmsErrorConnect = 2;
constexpr int32_t kNmsErrorNoMatch = 5;

struct nms_client {
  int32_t port;
  std::string host;
  bool reuse;  // connections may be taken from and given back to the pool
  // The time by which every wait of the client's requests ends (connect, send, read),
  // whatever the streams' own time-out; none: only that time-out bounds them.
  std::optional<nms_clock::time_point> deadline = std::nullopt;
};

struct nms_error {
  std::string host;
  int32_t port;
  int32_t type;
};

// The name server's port from OSTNMSPORT, read each time: its leading decimal number
// when that lies in 1..65535; anything else (absent, empty, 0, negative, too large, not
// a number) gives 1239.
int32_t nms_port_setting();

// A client for host (nullptr: the local name server). A host that equals the local
// host's short name (both upper-cased) or no host gives the local name server: the host
// text names the first loopback address the lookup gives, a connection tries each
// loopback address in the lookup's order, and the pool is used. Any other name is used
// as given, without the pool.
nms_client* nms_client_new(const char* host);
// Frees *client (null is ignored) and sets *client to nullptr.
void nms_client_free(nms_client** client);
// Bounds all the client's later waits together by budget_ms from now (0: a request fails
// without waiting); a negative budget removes the bound.
void nms_client_set_budget(nms_client* client, int64_t budget_ms);

nms_error* nms_client_ping(nms_client* client);
// Sends the search map and reads the records into a new array (*records, or freed when
// records is null). *count receives the announced record count whenever the name server
// was reached (0 before the query is sent; 0 for a count that is negative or above
// kNmsMaxRecords, which is refused unread); the array may hold fewer records than
// announced when the answer was cut; take only records below nms_record_count.
nms_error* nms_client_query(nms_client* client, const nms_map* search, nms_record_array** records,
                            int32_t* count);

// Reads a query's answer from the stream (after the request went out): the status byte,
// then for status 0 the count and the records into array (or dropped when array is
// null). nullptr, or the error for a non-zero or missing status; *count as for
// nms_client_query. A count, entry count or text length out of bounds sets the stream's
// error flag and ends the reading.
nms_error* nms_read_query_answer(const nms_client* client, nms_stream* stream, nms_record_array* array,
                                 int32_t* count);

// The error's text after "ERROR: NMS client: ".
std::string nms_error_text(const nms_error* error);
// "ERROR: NMS client: <text>" or, for no error, "Ok", as one line on standard output.
void nms_print_error(const nms_error* error);
// Frees *error (null is ignored) and sets *error to nullptr.
void nms_free_string(nms_error** error);

// A stream to the client's name server: a pooled one that is still usable (when the
// client may reuse), else a new connection with the 10-second time-out of each wait (for
// the local name server, to the first loopback address that accepts it); either way its
// waits end by the client's deadline. nullptr when none can be had.
nms_stream* nms_get_connection(const nms_client* client);
// Gives a stream back after a request: pooled while the client may reuse, the stream is
// sound and the pool holds fewer than 16; deleted otherwise.
void nms_release_connection(const nms_client* client, nms_stream* stream);
// Closes every pooled stream and removes the pool.
void nms_drop_pooled_connections();
// The number of pooled streams.
int32_t nms_pooled_connection_count();
