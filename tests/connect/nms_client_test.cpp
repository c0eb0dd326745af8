// The name-server client against the simulated name server: the bytes of its requests,
// its reading of every kind of answer, the connection pool and the port setting.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/bootstrap/fallback_bootstrap.h"
#include "connect/nms_client.h"
#include "connect/nms_search.h"
#include "connect/nms_stream.h"
#include "platform/kit.h"
#include "platform/net_mode.h"
#include "sim/session/sim_process.h"
#include "tests/support/scoped_env.h"
#include "tests/trace/support/capture.h"
#include "toolkit/transport/channel_state.h"

namespace {

// Hex text without blanks.
std::string hex(const std::string& spaced) {
  // Only the blank is dropped, so the expected bytes can be grouped freely: "64000000 01" becomes
  // "6400000001".
  std::string out;
  for (char c : spaced)
    if (c != ' ') out.push_back(c);
  return out;
}

// A simulated name server with capture and counters in its work folder.
struct NameServer {
  // The initializers run in the order of the fields below: the process must be up before its port
  // can be read, and the text must exist before the environment takes it. A client takes its port
  // from OSTNMSPORT when it is created, so a test builds the NameServer first or sets client->port
  // by hand.
  explicit NameServer(std::vector<std::string> extra = {})
      : sim(SIM_NAME_SERVER_EXE, with_files(std::move(extra))),
        port_text(std::to_string(sim.port())),
        port_env("OSTNMSPORT", port_text.c_str()) {}
  static std::vector<std::string> with_files(std::vector<std::string> extra) {
    // "{dir}" is passed on as it stands, for the simulation to replace with its work folder;
    // requests() later reads "capture" from there by its bare name.
    std::vector<std::string> args{"--capture", "{dir}/capture", "--counters", "{dir}/counters"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The captured requests, one "c<n> <hex>" line each.
  std::vector<std::string> requests() const {
    // Without a final newline find() gives npos; substr() then takes the rest of the text and the
    // loop ends. "a\nb" yields "a" and "b", and empty text yields no lines.
    std::vector<std::string> lines;
    std::string text = sim.read("capture");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  // Declaration order matters twice: it is the order of construction, and in reverse the
  // environment setting is undone before the process ends.
  SimProcess sim;
  std::string port_text;
  EnvSetting port_env;
};


// A host session's record as the simulated host publishes it.
std::string session_record(const std::string& adr, const std::string& version = "44") {
  // Tabs part the fields, and the process id 4711 stands in front of them without a key. The
  // sixteen hex digits of _RPC_inetaddr are the eight bytes that
  // ARecordBuildsTheHostSessionAddress compares.
  return "4711\t_ProcessName=Ostrane/Designer\t_PeerType=1\t_Version=" + version +
         "\t_Datecode=2025102\t_Adr1=" + adr +
         "\t_RPC_Peer_address_version=1\t_RPC_Peer_channel_address_type=1\t_RPC_number=1073741825"
         "\t_RPC_version=1\t_RPC_inetaddrlen=4\t_RPC_inetaddr=7F000001000000FF";
}

// The pool belongs to the process, not to a client, so a stream left by one test could serve the
// next. Emptying it on both sides lets each test count pooled streams from zero.
class NmsTest : public ::testing::Test {
 protected:
  void SetUp() override { nms_drop_pooled_connections(); }
  void TearDown() override { nms_drop_pooled_connections(); }
};

// The caller owns the map and frees it after the query; nms_client_query does not take it over.
nms_map* search_map() {
  nms_map* map = nms_map_new(0);
  nms_map_set(map, "_ProcessName", "Ostrane/Designer");
  nms_map_set(map, "_PeerType", "1");
  nms_map_set(map, "_ContactFlag", "1");
  return map;
}

// Runs one query; the records stay with the caller.
struct QueryResult {
  // Owns what the query hands out and frees it at the end of the scope. It is passed by pointer,
  // since a copy would hold the same two pointers and free them again.
  nms_error* error = nullptr;
  nms_record_array* records = nullptr;
  // No row expects -99, so a query that leaves the count unwritten shows up as a failure.
  int32_t count = -99;
  ~QueryResult() {
    nms_free_string(&error);
    nms_free_records(&records);
  }
};

// Must return void, because ASSERT_NE leaves the function with a plain return. After such a
// failure the caller goes on with an untouched result.
void run_query(QueryResult* result) {
  nms_client* client = nms_client_new(nullptr);
  ASSERT_NE(client, nullptr);
  nms_map* map = search_map();
  result->error = nms_client_query(client, map, &result->records, &result->count);
  nms_map_free(&map);
  // The client goes before the caller looks at the records, so these must not depend on it. A
  // reusable stream stays behind in the pool.
  nms_client_free(&client);
}

}  // namespace

TEST_F(NmsTest, RequestsCarryTheHeadAndTheMapWithEveryLengthTwice) {
  NameServer server;
  ASSERT_GT(server.sim.port(), 0);
  nms_client* client = nms_client_new(nullptr);
  nms_error* error = nms_client_ping(client);
  EXPECT_EQ(error, nullptr);
  nms_free_string(&error);

  // Inserted out of order: the map is written in key order, "_Display" first.
  nms_map* map = nms_map_new(0);
  ASSERT_TRUE(nms_map_set(map, "_UserID", "ME"));
  ASSERT_TRUE(nms_map_set(map, "_Display", "VM"));
  // The records pointer in the next call is null: a caller may ask for the count alone.
  int32_t count = -1;
  error = nms_client_query(client, map, nullptr, &count);
  EXPECT_EQ(error, nullptr);
  nms_free_string(&error);
  nms_map_free(&map);

  // Process id -1 goes out as ffffffff, which shows that the id is written as a signed 32-bit
  // value in two's complement.
  map = nms_map_new(-1);
  ASSERT_TRUE(nms_map_set(map, "_Version", "11"));
  error = nms_client_query(client, map, nullptr, &count);
  nms_free_string(&error);
  nms_map_free(&map);
  nms_client_free(&client);

  // After the five-byte head, whose last byte is 01 for a ping and 05 for a query, come the
  // process id and the number of entries, as big-endian 32-bit integers. Each text has its length
  // twice in front: "_Display" is 00000008 00000008 and then its eight bytes. All three lines say
  // c1 because the ping's stream was pooled and used again.
  const std::vector<std::string> expected{
      "c1 " + hex("64000000 01"),
      "c1 " + hex("64000000 05  00000000 00000002"
                  " 00000008 00000008 5f446973706c6179 00000002 00000002 564d"
                  " 00000007 00000007 5f557365724944 00000002 00000002 4d45"),
      "c1 " + hex("64000000 05  ffffffff 00000001"
                  " 00000008 00000008 5f56657273696f6e 00000002 00000002 3131"),
  };
  EXPECT_EQ(server.requests(), expected);
}

TEST_F(NmsTest, QueryAnswersOfEveryKind) {
  // count and held differ on purpose. count is what the answer announced, held is how many records
  // were read whole: in the "short" row two are announced, one arrives, so the row expects 2 and
  // 1.
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int error_type;  // 0: no error
    int32_t count;
    int32_t held;
    bool pooled;  // the stream went back to the pool
  };
  const std::string one = session_record("A1");
  const std::string two = session_record("A2");
  // The status byte is signed, so 200 is read as 200 - 256 = -56. An error byte ends its answer
  // and leaves the stream reusable. After a cut or implausible answer the stream is not pooled, as
  // leftover bytes would be taken for the start of the next answer. Once the status has been read
  // as good, a broken remainder gives fewer records but no error.
  const std::vector<Row> rows{
      {"one record", {"--record", one}, 0, 1, 1, true},
      {"two records in order", {"--record", one, "--record", two}, 0, 2, 2, true},
      {"no match", {}, 0, 0, 0, true},
      {"error byte", {"--record", one, "--mode", "error:3"}, 3, 0, 0, true},
      {"error byte read as signed", {"--record", one, "--mode", "error:200"}, -56, 0, 0, true},
      {"closed before the status", {"--record", one, "--mode", "eof"}, 5, 0, 0, false},
      {"record cut in its middle", {"--record", one, "--mode", "truncate"}, 0, 1, 0, false},
      {"fewer records than announced", {"--record", one, "--mode", "short"}, 0, 2, 1, false},
      {"negative count", {"--record", one, "--mode", "negative-count"}, 0, 0, 0, false},
      {"huge count", {"--record", one, "--mode", "huge-count"}, 0, 0, 0, false},
      {"negative text length", {"--record", one, "--mode", "negative-length"}, 0, 1, 0, false},
      {"huge text length", {"--record", one, "--mode", "huge-length"}, 0, 1, 0, false},
      // The record's entries stay unread on a connection the name server keeps open.
      {"huge entry count", {"--record", one, "--mode", "huge-entries"}, 0, 1, 0, false},
      {"negative entry count", {"--record", one, "--mode", "negative-entries"}, 0, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // SetUp runs once for the whole table, so each row has to empty the pool itself before it can
    // expect 0 or 1 streams.
    nms_drop_pooled_connections();
    NameServer server(row.args);
    ASSERT_GT(server.sim.port(), 0);
    QueryResult result;
    run_query(&result);
    if (row.error_type == 0) {
      EXPECT_EQ(result.error, nullptr);
    } else {
      ASSERT_NE(result.error, nullptr);
      EXPECT_EQ(result.error->type, row.error_type);
    }
    EXPECT_EQ(result.count, row.count);
    EXPECT_EQ(nms_record_count(result.records), row.held);
    // held is also the first index past the end, so this checks that reading one too far gives
    // null; with no records held that is index 0.
    EXPECT_EQ(nms_record_at(result.records, row.held), nullptr);
    EXPECT_EQ(nms_pooled_connection_count(), row.pooled ? 1 : 0);
    if (row.held > 0) {
      nms_record* first = nms_record_at(result.records, 0);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->process_id, 4711);
      EXPECT_STREQ(nms_map_get(first, "_Adr1"), "A1");
      EXPECT_STREQ(nms_map_get(first, "_Version"), "44");
    }
    if (row.held == 2) {
      EXPECT_STREQ(nms_map_get(nms_record_at(result.records, 1), "_Adr1"), "A2");
    }
  }
}

// A name server that sends its answer one byte every 300 ms: each read gets its bytes
// well within the stream's time-out, and only the client's budget ends the request, all of
// its waits together. Without a budget the same answer would hold the client for 20 min.
TEST_F(NmsTest, ATricklingAnswerEndsWithinTheClientsBudget) {
  NameServer server({"--mode", "trickle:300"});
  ASSERT_GT(server.sim.port(), 0);
  nms_client* client = nms_client_new(nullptr);
  ASSERT_NE(client, nullptr);
  // Set before the ping, so that the ping and the query draw on the same 1500 ms.
  nms_client_set_budget(client, 1500);
  // A steady clock cannot jump when the system time is changed, which would spoil the two bounds
  // below.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nms_client_ping(client), nullptr);  // answered at once
  nms_map* map = search_map();
  QueryResult result;
  result.error = nms_client_query(client, map, &result.records, &result.count);
  const auto took = std::chrono::steady_clock::now() - start;
  nms_map_free(&map);
  nms_client_free(&client);
  // The status byte came, the count not: no record, and the stream (the ping's, taken
  // from the pool) is not kept.
  EXPECT_EQ(result.error, nullptr);
  EXPECT_EQ(result.count, 0);
  EXPECT_EQ(nms_record_count(result.records), 0);
  EXPECT_EQ(nms_pooled_connection_count(), 0);
  // The lower bound shows that the client really waited its budget out instead of failing early.
  // The upper one, 2200 ms, leaves room for a slow machine but not for a fresh allowance on every
  // read.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 700));
}

TEST_F(NmsTest, AKeyReadTwiceKeepsTheLaterValue) {
  // The record then carries _Adr1 twice, first "A1" and later "DUPLICATE". The later one replaces
  // the value, as a second nms_map_set does.
  NameServer server({"--record", session_record("A1"), "--mode", "duplicate-key"});
  QueryResult result;
  run_query(&result);
  ASSERT_EQ(result.error, nullptr);
  ASSERT_EQ(nms_record_count(result.records), 1);
  nms_record* record = nms_record_at(result.records, 0);
  EXPECT_STREQ(nms_map_get(record, "_Adr1"), "DUPLICATE");  // the first key in order
  EXPECT_STREQ(nms_map_get(record, "_Version"), "44");
}

TEST_F(NmsTest, ARecordBuildsTheHostSessionAddress) {
  NameServer server({"--record", session_record("A1")});
  QueryResult result;
  run_query(&result);
  ASSERT_EQ(nms_record_count(result.records), 1);
  // Fixed before the parse, so that the result does not hang on whatever mode was in force.
  set_ipv6_mode(kIpv4OnlyMode);
  PeerChannelAddress* address = nullptr;
  // The parser gets the record together with a lookup and a hex decoder as callbacks. It allocates
  // the address, which the caller gives back with getmem_free.
  ASSERT_TRUE(parse_rpc_peer_address(&address, nms_record_at(result.records, 0), nms_record_lookup, hex_pair_decode_cb));
  EXPECT_EQ(address->rpcnum, 1073741825);
  // The digits 7F000001000000FF taken in pairs, in the order of the text.
  const uint8_t expected[8] = {0x7f, 0, 0, 1, 0, 0, 0, 0xff};
  EXPECT_EQ(std::memcmp(address->netaddr, expected, 8), 0);
  getmem_free(address);
}

TEST_F(NmsTest, RecordsPublishedAtRunTimeAndFromAFile) {
  // The path is handed over before the file exists; the test writes it only once the name server
  // is running, and the query must still find its record.
  NameServer server({"--records", "{dir}/records"});
  {
    std::FILE* f = std::fopen(server.sim.file("records").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The "#" line must not count as a record: the query below expects one from this file and one
    // from the publishing.
    std::fprintf(f, "# sessions\n%s\n", session_record("F1").c_str());
    // Closing writes out the buffered text; without it the name server could find the file empty.
    std::fclose(f);
  }
  // A publish request of the simulation: the query's framing with command 0x70.
  nms_map* record = nms_map_new(99);
  nms_map_set(record, "_Adr1", "P1");
  nms_map_set(record, "_Version", "43");
  nms_client* client = nms_client_new(nullptr);
  for (int round = 0; round < 2; ++round) {  // the second publish replaces the first
    // Taken straight from the client to send a command of the test's own. Each stream obtained
    // this way has to go back through nms_release_connection.
    nms_stream* stream = nms_get_connection(client);
    ASSERT_NE(stream, nullptr);
    const uint8_t head[5] = {0x64, 0, 0, 0, 0x70};
    ASSERT_TRUE(stream->write_raw(head, 5));
    // The 2 is the number of entries set above and must change with them, or the name server would
    // read past the entries or leave some unread.
    ASSERT_TRUE(stream->write_int32(record->process_id) && stream->write_int32(2));
    for (const auto& [key, value] : record->entries) {
      // The framing wants each length twice. This is the first; the second goes out with
      // write_string.
      stream->write_int32(static_cast<int32_t>(key.size()));
      stream->write_string(key.data(), key.size());
      stream->write_int32(static_cast<int32_t>(value.size()));
      stream->write_string(value.data(), value.size());
    }
    // The request may still sit in the stream's buffer. Reading before the flush would wait for an
    // answer to a request not yet sent.
    ASSERT_TRUE(stream->flush());
    // Starts at 9, so that the expected 0 can only come from the name server.
    uint8_t answer = 9;
    ASSERT_TRUE(stream->read_byte(&answer));
    EXPECT_EQ(answer, 0);
    // The one-byte answer has been read by now, so the next user of the stream starts at a clean
    // boundary.
    nms_release_connection(client, stream);
  }
  nms_client_free(&client);
  nms_map_free(&record);

  QueryResult result;
  run_query(&result);
  ASSERT_EQ(result.error, nullptr);
  // Two and not three: both rounds publish process id 99, and the second takes the place of the
  // first, though the counter below sees both.
  ASSERT_EQ(nms_record_count(result.records), 2);
  EXPECT_STREQ(nms_map_get(nms_record_at(result.records, 0), "_Adr1"), "F1");
  EXPECT_STREQ(nms_map_get(nms_record_at(result.records, 1), "_Adr1"), "P1");
  EXPECT_EQ(server.sim.counter("publish"), 2);
}

TEST_F(NmsTest, PingAnswers) {
  struct Row {
    const char* ping;
    int error_type;
    const char* printed;
  };
  // Byte 255 is read as signed and gives -1, which has no text of its own and prints the internal
  // error. A connection closed without an answer is type 1 for a ping, whereas a query reports 5
  // for it.
  const std::vector<Row> rows{
      {"good", 0, "Ok\n"},
      {"byte:3", 3, "ERROR: NMS client: the request is not recognized.\n"},
      {"byte:255", -1, "ERROR: NMS client: internal error occured.\n"},
      {"eof", 1, "ERROR: NMS client: internal error occured.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ping);
    NameServer server({"--ping", row.ping});
    nms_client* client = nms_client_new(nullptr);
    nms_error* error = nms_client_ping(client);
    EXPECT_EQ(error == nullptr ? 0 : error->type, row.error_type);
    // Captures standard output, descriptor 1, from here to finish(). A null error prints "Ok".
    stream_capture out(1);
    nms_print_error(error);
    EXPECT_EQ(out.finish(), row.printed);
    nms_free_string(&error);
    nms_client_free(&client);
  }
}

TEST_F(NmsTest, NoNameServerIsAConnectError) {
  int port;
  {
    // Started only to learn a port on which nothing listens once the process has ended. Its own
    // setting of OSTNMSPORT ends with the block too, so the port is set again below.
    NameServer gone;
    port = gone.sim.port();
  }
  const std::string port_text = std::to_string(port);
  EnvSetting env("OSTNMSPORT", port_text.c_str());
  nms_client* client = nms_client_new("127.0.0.1");
  nms_error* error = nms_client_ping(client);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(nms_error_text(error),
            "could not connect to the Name Server. (host 127.0.0.1, port " + port_text + ")");
  nms_free_string(&error);
  // Starts at 7 to show that a failed query writes 0 itself.
  int32_t count = 7;
  nms_map* map = search_map();
  error = nms_client_query(client, map, nullptr, &count);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->type, kNmsErrorConnect);
  EXPECT_EQ(count, 0);
  nms_free_string(&error);
  nms_map_free(&map);
  nms_client_free(&client);
}

TEST_F(NmsTest, PooledConnectionsAreSharedBetweenLocalClients) {
  NameServer server({"--record", session_record("A1")});
  char name[256] = {};
  // One byte less than the array, which is zeroed: a name that fills the space still ends in a
  // zero.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  // Keeps the name up to its first dot, "box.lan" giving "box". Without a dot find() returns npos
  // and substr() keeps the whole name.
  std::string own = std::string(name).substr(0, std::string(name).find('.'));
  std::string lower = own, upper = own;
  // The cast to unsigned char is needed, since tolower and toupper are undefined for negative
  // values other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // No host, and the machine's own name in either case, must all count as local. The cast gives
  // the list one element type; a bare nullptr would not let it be deduced.
  for (const char* host : {static_cast<const char*>(nullptr), lower.c_str(), upper.c_str()}) {
    nms_client* client = nms_client_new(host);
    EXPECT_TRUE(client->reuse);
    EXPECT_NE(client->host, own);  // the loopback address's text, not the name
    nms_error* error = nms_client_ping(client);
    EXPECT_EQ(error, nullptr);
    nms_free_string(&error);
    QueryResult result;
    nms_map* map = search_map();
    result.error = nms_client_query(client, map, &result.records, &result.count);
    nms_map_free(&map);
    EXPECT_EQ(result.count, 1);
    nms_client_free(&client);
  }
  // Three pings and three queries from three clients travelled over a single connection.
  EXPECT_EQ(server.sim.counter("accepted"), 1);
  EXPECT_EQ(server.sim.counter("ping"), 3);
  EXPECT_EQ(nms_pooled_connection_count(), 1);
  nms_drop_pooled_connections();
  // The closing is seen by another process a moment later, so the counter is waited for and not
  // read at once.
  EXPECT_TRUE(server.sim.wait_counter("closed", 1));
}

// The local name server is reached on whichever loopback address it listens, whatever
// order the system's lookup gives them in; a foreign host is dialled as named.
TEST_F(NmsTest, TheLocalNameServerIsReachedOnEitherLoopbackAddress) {
  struct Row {
    const char* listen;
    bool foreign_reached;  // a client for the host "127.0.0.1"
  };
  const std::vector<Row> rows{{"both", true}, {"ipv4", true}, {"ipv6", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listen);
    nms_drop_pooled_connections();
    NameServer server({"--listen", row.listen, "--record", session_record("A1")});
    // Port 0 is excused for the IPv6 row alone, as a machine may lack that address; in the other
    // rows the assertion below fails.
    if (server.sim.port() == 0 && std::string(row.listen) == "ipv6") {
      std::printf("no [::1] to listen on: the IPv6-only row is left out\n");
      continue;
    }
    ASSERT_GT(server.sim.port(), 0);
    nms_client* client = nms_client_new(nullptr);
    nms_error* error = nms_client_ping(client);
    EXPECT_EQ(error, nullptr) << (error != nullptr ? nms_error_text(error) : "");
    nms_free_string(&error);
    nms_client_free(&client);
    QueryResult result;
    run_query(&result);
    EXPECT_EQ(result.error, nullptr);
    EXPECT_EQ(result.count, 1);
    EXPECT_EQ(server.sim.counter("accepted"), 1);  // the second request took the pooled stream
    EXPECT_EQ(nms_pooled_connection_count(), 1);

    nms_client* foreign = nms_client_new("127.0.0.1");
    error = nms_client_ping(foreign);
    EXPECT_EQ(error == nullptr, row.foreign_reached);
    if (!row.foreign_reached && error != nullptr) {
      EXPECT_EQ(error->type, kNmsErrorConnect);
    }
    nms_free_string(&error);
    nms_client_free(&foreign);
  }
}

TEST_F(NmsTest, AForeignHostIsNeverPooled) {
  NameServer server;
  nms_client* client = nms_client_new("127.0.0.1");
  // The numeric loopback address counts as a foreign host: only no name or the machine's own name
  // makes a client reuse streams. Each ping therefore opens a connection and closes it.
  EXPECT_FALSE(client->reuse);
  EXPECT_EQ(client->host, "127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    nms_error* error = nms_client_ping(client);
    EXPECT_EQ(error, nullptr);
    nms_free_string(&error);
  }
  nms_client_free(&client);
  EXPECT_EQ(nms_pooled_connection_count(), 0);
  EXPECT_EQ(server.sim.counter("accepted"), 2);
  EXPECT_TRUE(server.sim.wait_counter("closed", 2));
}

TEST_F(NmsTest, ThePoolKeepsSixteenStreamsAndClosesTheSeventeenth) {
  NameServer server;
  nms_client* client = nms_client_new(nullptr);
  std::vector<nms_stream*> streams;
  // All streams are held at once, so none can come from the pool and each call must open a new
  // one.
  for (int i = 0; i < kNmsPoolLimit + 1; ++i) {
    nms_stream* stream = nms_get_connection(client);
    ASSERT_NE(stream, nullptr);
    streams.push_back(stream);
  }
  ASSERT_TRUE(server.sim.wait_counter("accepted", kNmsPoolLimit + 1));
  // The releases fill the pool up to its limit, and the one beyond it is closed at once: that is
  // the single "closed" awaited below.
  for (nms_stream* stream : streams) nms_release_connection(client, stream);
  EXPECT_EQ(nms_pooled_connection_count(), kNmsPoolLimit);
  EXPECT_TRUE(server.sim.wait_counter("closed", 1));

  // A pooled stream the name server closed meanwhile is dropped, not used.
  nms_client_free(&client);
  // The pooled streams outlive the client that opened them; dropping them brings the closed count
  // from 1 to the limit plus one.
  nms_drop_pooled_connections();
  EXPECT_TRUE(server.sim.wait_counter("closed", kNmsPoolLimit + 1));
}

TEST_F(NmsTest, APooledStreamThePeerClosedIsReplaced) {
  nms_client* client = nms_client_new(nullptr);
  {
    NameServer first;
    // The client was created before either name server, so the port setting of neither reached it
    // and the port is set by hand.
    client->port = first.sim.port();
    nms_error* error = nms_client_ping(client);
    EXPECT_EQ(error, nullptr);
    nms_free_string(&error);
    EXPECT_EQ(nms_pooled_connection_count(), 1);
  }  // the name server ends; the pooled stream is now closed by its peer
  NameServer second;
  client->port = second.sim.port();
  nms_error* error = nms_client_ping(client);
  EXPECT_EQ(error, nullptr);
  nms_free_string(&error);
  // One accepted connection shows that the dead stream was noticed and a new one opened, without
  // an error reaching the caller.
  EXPECT_EQ(second.sim.counter("accepted"), 1);
  nms_client_free(&client);
}

TEST(NmsPortSetting, OnlyPortsInRangeAreTaken) {
  struct Row {
    const char* value;
    int32_t port;
  };
  // Values outside 1 to 65535 fall back to 1239. 4294967297 is 2^32 + 1 and would pass as port 1
  // if it were cut to 32 bits before the check. Leading blanks are skipped and reading stops at
  // the first character that is no digit, so "2000x" is 2000.
  const std::vector<Row> rows{
      {nullptr, 1239},  {"", 1239},      {"0", 1239},     {"-5", 1239},     {"65536", 1239},
      {"4294967297", 1239}, {"99999999999999999999999", 1239}, {"abc", 1239}, {"4000", 4000},
      {"1", 1},         {"65535", 65535}, {"2000x", 2000}, {" 3000", 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "(unset)" : row.value);
    EnvSetting env("OSTNMSPORT", row.value);
    EXPECT_EQ(nms_port_setting(), row.port);
    nms_client* client = nms_client_new(nullptr);
    EXPECT_EQ(client->port, row.port);
    nms_client_free(&client);
  }
}

TEST(NmsSearchMap, KeysStaySortedBytewiseAndValuesAreReplaced) {
  nms_map* map = nms_map_new(0);
  // The order is by unsigned byte: "B" is 0x42, "_" 0x5f, "a" 0x61 and the last key starts with
  // 0xc3. Compared as signed chars, that key would come first.
  for (const char* key : {"b", "_Z", "a", "\xc3\xa9", "B", "_A"}) ASSERT_TRUE(nms_map_set(map, key, key));
  ASSERT_TRUE(nms_map_set(map, "a", "second"));
  // A null value is refused and leaves no empty entry behind.
  EXPECT_FALSE(nms_map_set(map, "c", nullptr));
  EXPECT_FALSE(nms_map_has(map, "c"));
  std::vector<std::string> keys;
  for (const auto& entry : map->entries) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_A", "_Z", "a", "b", "\xc3\xa9"}));
  EXPECT_STREQ(nms_map_get(map, "a"), "second");
  EXPECT_EQ(nms_map_get(map, "missing"), nullptr);
  // One byte over the limit, which holds for keys and values alike.
  const std::string too_long(kNmsMaxTextBytes + 1, 'x');
  EXPECT_FALSE(nms_map_set(map, "k", too_long.c_str()));
  EXPECT_FALSE(nms_map_set(map, too_long.c_str(), "v"));
  nms_map_free(&map);
  EXPECT_EQ(map, nullptr);

  // kNmsOwnProcessId is a marker: the new map holds the caller's real process id in its place.
  nms_map* own = nms_map_new(kNmsOwnProcessId);
  EXPECT_EQ(own->process_id, static_cast<int32_t>(getpid()));
  nms_map_free(&own);
}

TEST(NmsSearchMap, PrintedWithItsProcessOnlyWhenOneIsNamed) {
  nms_map* map = nms_map_new(0);
  nms_map_set(map, "_UserID", "ME");
  nms_map_set(map, "_Display", "VM");
  stream_capture out(1);
  nms_print_map(map);
  EXPECT_EQ(out.finish(), "{\n\t_Display: VM\n\t_UserID: ME\n}\n");
  // Both 0 and -1 mean that no process is named, so the text is the same as the one printed above.
  for (int32_t id : {0, -1}) {
    map->process_id = id;
    EXPECT_EQ(nms_map_text(map), "{\n\t_Display: VM\n\t_UserID: ME\n}\n");
  }
  map->process_id = 42;
  EXPECT_EQ(nms_map_text(map), "{\n\t_Display: VM\n\t_UserID: ME\n\nAssociated process, ID = 42\n}\n");
  nms_map_free(&map);
}

TEST(NmsSearchMap, ErrorTextsOfEveryType) {
  const std::vector<std::pair<int32_t, const char*>> rows{
      {3, "the request is not recognized."},
      {4, "this record already exist(s) in the NameServer database."},
      {5, "could not find a matching record in the NameServer database."},
      {6, "you are not authorized to perform this request."},
      {7, "requested application is not found."},
      {8, "requested service is not registered."},
      {9, "service with requested id is not running."},
      {10, "attempt to launch requested application failed."},
      {11, "using remote services is switched off"},
      {12, "unknown or non-implemented command"},
      {13, "too many service instances already running"},
      {0, "internal error occured."},
      {1, "internal error occured."},
      {-3, "internal error occured."},
      {14, "internal error occured."},
  };
  for (const auto& [type, text] : rows) {
    // The fields are host, port and type. Neither host nor port shows in these texts, unlike in
    // that of a connect error. Types outside 3 to 13 in this table share the internal error text.
    nms_error error{"h", 1, type};
    EXPECT_EQ(nms_error_text(&error), text) << type;
  }
}

TEST(NmsHexDecode, PairsOfDigitsInEitherCase) {
  uint8_t out[4] = {};
  // The second argument counts bytes, not characters: 4 stands for the eight digits.
  ASSERT_TRUE(hex_pair_decode_cb("0aFf7C10", 4, out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x0a, 0xff, 0x7c, 0x10}));
  EXPECT_TRUE(hex_pair_decode_cb("12zz", 1, out));  // only the first 2*count characters count
  EXPECT_EQ(out[0], 0x12);
  EXPECT_FALSE(hex_pair_decode_cb("1g", 1, out));
  // The second pair is " 4"; a blank is no digit and is not skipped.
  EXPECT_FALSE(hex_pair_decode_cb("12 4", 2, out));
  EXPECT_FALSE(hex_pair_decode_cb("123", 2, out));  // ends inside a pair
  EXPECT_FALSE(hex_pair_decode_cb(nullptr, 1, out));
  EXPECT_FALSE(hex_pair_decode_cb("12", 1, nullptr));
}

TEST(NameService, TheStandInFindsNoPort) {
  EnvSetting env("OSTNMSPORT", nullptr);
  EXPECT_FALSE(discover_name_server_port(u"/home/user/ControlCenter"));
  // A failed search must also leave the variable unset, since a later client would take its port
  // from it.
  EXPECT_EQ(std::getenv("OSTNMSPORT"), nullptr);
}
