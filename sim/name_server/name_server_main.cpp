// A simulated name server for tests: the TCP service on the local machine that keeps one
// record per running host session and answers the client's ping and query.
//
// It listens on the loopback addresses only, [::1] and 127.0.0.1 on one port (or on one
// of them, see --listen), and prints "port <n>" as the first line of its standard output
// once it listens. It ends
// when its standard input reaches its end (so it never outlives the test that started
// it). Each connection is served by a thread of its own and carries requests one after
// the other until the client closes it, as a pooled client connection does.
//
// Options:
//   --port N          listen on port N (default: any free port)
//   --listen WHERE    both (default): [::1] and 127.0.0.1; ipv4: 127.0.0.1 only; ipv6:
//                     [::1] only. Without the option the value of BRANTEL_SIM_NS_LISTEN
//                     is taken when it is set and not empty (so a test can choose it for
//                     a name server it does not start itself).
//   --record LINE     a record (may repeat); LINE is a line of the records file
//   --records FILE    records file, read again before each query (edit it to change them).
//                     One record per line: the process id, then TAB-separated key=value
//                     fields (the key ends at the first "="). Empty lines and lines
//                     starting with "#" are skipped.
//   --mode MODE       how queries are answered:
//                       good            status 0, the matching records (default)
//                       error:N         the status byte N and nothing else
//                       eof             the connection is closed without an answer
//                       truncate        status 0, the count, the first record cut in its
//                                       middle, then the connection is closed
//                       short           the count one above the records sent, then closed
//                       negative-count  status 0 and the count -1, then closed
//                       huge-count      status 0 and the count 2147483647, then closed
//                       duplicate-key   each record carries its first key a second time
//                                       with the value "DUPLICATE" after its own entries
//                       negative-length the first record's first key length is -1
//                       huge-length     the first record's first key length is 2147483647
//                       huge-entries    the first record's entry count is 2147483647,
//                                       followed by its entries; the connection stays open
//                       negative-entries the same with the entry count -1
//                       delay:MS        as good, after a pause of MS milliseconds
//                       trickle:MS      an answer that never completes, sent one byte
//                                       every MS milliseconds: status 0, one record
//                                       whose key is 4000 bytes long, until the client
//                                       closes the connection
//   --ping MODE       good (answer 0, default), byte:N (answer N), eof (close, no answer)
//   --capture FILE    appends one line per request: "c<connection number> <hex bytes>"
//                     with every byte the request carried, head included
//   --counters FILE   rewritten after every change: lines "accepted N", "closed N",
//                     "ping N", "query N", "publish N", "withdraw N"
//
// Matching: a record matches a query when every search entry whose key the record also
// holds has the same value, compared without regard to case; "_ContactFlag" is a
// request flag and is not compared. Records keep the order they were added in.
//
// Records at run time (the simulated host publishes its session this way): two requests
// of this simulation's own, framed like a query (head 64 00 00 00 and the command, then
// a map in the query's encoding):
//   command 0x70 publish:  adds the map as a record; a record with the same "_Adr1"
//                          value (or, without "_Adr1", the same process id) is replaced.
//                          Answer: the byte 0.
//   command 0x71 withdraw: removes the records with the map's "_Adr1" value (or its
//                          process id). Answer: 0, or 5 when none was removed.
// An unknown command is answered with the byte 3 and the connection is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Record {
  int32_t pid = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // sorted by key, unique keys

  const std::string* get(const std::string& key) const {
    for (const auto& entry : entries)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  void set(const std::string& key, const std::string& value) {
    for (auto& entry : entries)
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    entries.emplace_back(key, value);
    std::sort(entries.begin(), entries.end());
  }
};

struct Options {
  int port = 0;
  std::string listen = "both";
  std::vector<std::string> record_specs;
  std::string records_file;
  std::string mode = "good";
  std::string ping = "good";
  std::string capture_file;
  std::string counters_file;
};

struct Counters {
  long accepted = 0, closed = 0, ping = 0, query = 0, publish = 0, withdraw = 0;
};

Options g_options;
std::mutex g_lock;  // guards everything below
std::vector<Record> g_fixed;      // from the command line
std::vector<Record> g_file;       // from the records file
std::vector<Record> g_published;  // added at run time
Counters g_counters;

constexpr int32_t kMaxText = 1 << 20;
constexpr int32_t kMaxEntries = 100000;

bool parse_record(const std::string& line, Record* out) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  if (fields.empty()) return false;
  Record record;
  record.pid = std::atoi(fields[0].c_str());
  for (size_t i = 1; i < fields.size(); ++i) {
    size_t eq = fields[i].find('=');
    if (eq == std::string::npos) continue;
    record.set(fields[i].substr(0, eq), fields[i].substr(eq + 1));
  }
  *out = std::move(record);
  return true;
}

// Under g_lock: reads the records file again (it may have changed since the last query).
void refresh_file_records() {
  if (g_options.records_file.empty()) return;
  std::ifstream in(g_options.records_file);
  std::vector<Record> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Record record;
    if (parse_record(line, &record)) records.push_back(std::move(record));
  }
  g_file = std::move(records);
}

void write_counters() {
  if (g_options.counters_file.empty()) return;
  std::string tmp = g_options.counters_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "accepted %ld\nclosed %ld\nping %ld\nquery %ld\npublish %ld\nwithdraw %ld\n", g_counters.accepted,
               g_counters.closed, g_counters.ping, g_counters.query, g_counters.publish, g_counters.withdraw);
  std::fclose(f);
  std::rename(tmp.c_str(), g_options.counters_file.c_str());
}

void count(long Counters::*which) {
  std::lock_guard<std::mutex> guard(g_lock);
  ++(g_counters.*which);
  write_counters();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A connection: reads requests while recording their bytes for the capture file.
class Connection {
 public:
  Connection(int fd, long number) : fd_(fd), number_(number) {}
  ~Connection() { close(fd_); }

  bool read_exact(void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
      ssize_t got = recv(fd_, bytes + done, n - done, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    captured_.insert(captured_.end(), bytes, bytes + n);
    return true;
  }
  bool read_int(int32_t* out) {
    uint32_t wire;
    if (!read_exact(&wire, 4)) return false;
    *out = static_cast<int32_t>(ntohl(wire));
    return true;
  }
  bool read_string(std::string* out) {
    int32_t length;
    if (!read_int(&length) || length < 0 || length > kMaxText) return false;
    out->assign(static_cast<size_t>(length), '\0');
    return length == 0 || read_exact(out->data(), static_cast<size_t>(length));
  }
  bool read_map(Record* out) {
    int32_t entries;
    if (!read_int(&out->pid) || !read_int(&entries) || entries < 0 || entries > kMaxEntries) return false;
    for (int32_t i = 0; i < entries; ++i) {
      int32_t ignored;
      std::string key, value;
      if (!read_int(&ignored) || !read_string(&key) || !read_int(&ignored) || !read_string(&value)) return false;
      out->set(key, value);
    }
    return true;
  }

  void put_byte(uint8_t b) { out_.push_back(b); }
  void put_int(int32_t v) {
    uint32_t wire = htonl(static_cast<uint32_t>(v));
    auto* p = reinterpret_cast<uint8_t*>(&wire);
    out_.insert(out_.end(), p, p + 4);
  }
  void put_string(const std::string& s) {
    put_int(static_cast<int32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void put_entry(const std::string& key, const std::string& value) {
    put_int(static_cast<int32_t>(key.size()));
    put_string(key);
    put_int(static_cast<int32_t>(value.size()));
    put_string(value);
  }
  bool send_out() {
    size_t sent = 0;
    while (sent < out_.size()) {
      ssize_t n = send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }

  void save_capture() {
    if (g_options.capture_file.empty() || captured_.empty()) {
      captured_.clear();
      return;
    }
    std::string line = "c" + std::to_string(number_) + " ";
    char hex[3];
    for (uint8_t b : captured_) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      line += hex;
    }
    line += "\n";
    captured_.clear();
    std::lock_guard<std::mutex> guard(g_lock);
    FILE* f = std::fopen(g_options.capture_file.c_str(), "a");
    if (f != nullptr) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }

  // Serves one request; false when the connection is to be closed.
  bool serve_one() {
    uint8_t head[5];
    if (!read_exact(head, sizeof head)) return false;
    const uint8_t command = head[4];
    if (head[0] != 0x64 || head[1] != 0 || head[2] != 0 || head[3] != 0) {
      save_capture();
      put_byte(3);
      send_out();
      return false;
    }
    switch (command) {
      case 1: return serve_ping();
      case 5: return serve_query();
      case 0x70:
      case 0x71: return serve_publish(command == 0x70);
      default:
        save_capture();
        put_byte(3);
        send_out();
        return false;
    }
  }

  bool serve_ping() {
    save_capture();
    count(&Counters::ping);
    const std::string& mode = g_options.ping;
    if (mode == "eof") return false;
    put_byte(mode.rfind("byte:", 0) == 0 ? static_cast<uint8_t>(std::atoi(mode.c_str() + 5)) : 0);
    return send_out();
  }

  bool serve_publish(bool add) {
    Record record;
    bool ok = read_map(&record);
    save_capture();
    if (!ok) return false;
    count(add ? &Counters::publish : &Counters::withdraw);
    bool removed = false;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      const std::string* adr = record.get("_Adr1");
      auto same = [&](const Record& other) {
        const std::string* other_adr = other.get("_Adr1");
        if (adr != nullptr || other_adr != nullptr) return adr != nullptr && other_adr != nullptr && *adr == *other_adr;
        return other.pid == record.pid;
      };
      auto end = std::remove_if(g_published.begin(), g_published.end(), same);
      removed = end != g_published.end();
      g_published.erase(end, g_published.end());
      if (add) g_published.push_back(record);
    }
    put_byte(add || removed ? 0 : 5);
    return send_out();
  }

  bool serve_query() {
    Record search;
    bool ok = read_map(&search);
    save_capture();
    if (!ok) return false;
    count(&Counters::query);
    std::vector<Record> matches;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      refresh_file_records();
      for (const auto* list : {&g_fixed, &g_file, &g_published}) {
        for (const Record& record : *list) {
          bool match = true;
          for (const auto& [key, value] : search.entries) {
            if (key == "_ContactFlag") continue;
            const std::string* have = record.get(key);
            if (have != nullptr && upper(*have) != upper(value)) match = false;
          }
          if (match) matches.push_back(record);
        }
      }
    }
    const std::string& mode = g_options.mode;
    if (mode == "eof") return false;
    if (mode.rfind("delay:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 6)));
    }
    if (mode.rfind("trickle:", 0) == 0) return trickle(std::atoi(mode.c_str() + 8));
    if (mode.rfind("error:", 0) == 0) {
      put_byte(static_cast<uint8_t>(std::atoi(mode.c_str() + 6)));
      return send_out();
    }
    put_byte(0);
    if (mode == "negative-count" || mode == "huge-count") {
      put_int(mode == "negative-count" ? -1 : 0x7fffffff);
      send_out();
      return false;
    }
    if (mode == "short") {
      put_int(static_cast<int32_t>(matches.size()) + 1);
      for (const Record& record : matches) put_record(record, false);
      send_out();
      return false;
    }
    put_int(static_cast<int32_t>(matches.size()));
    if (mode == "truncate") {
      if (!matches.empty()) {
        put_int(matches[0].pid);
        put_int(static_cast<int32_t>(matches[0].entries.size()));
        if (!matches[0].entries.empty()) put_int(static_cast<int32_t>(matches[0].entries[0].first.size()));
      }
      send_out();
      return false;
    }
    if ((mode == "negative-length" || mode == "huge-length") && !matches.empty()) {
      put_int(matches[0].pid);
      put_int(1);
      put_int(4);
      put_int(mode == "negative-length" ? -1 : 0x7fffffff);
      send_out();
      return false;
    }
    if ((mode == "huge-entries" || mode == "negative-entries") && !matches.empty()) {
      // The count the client must refuse, then the record's own entries: bytes the
      // client leaves unread.
      put_int(matches[0].pid);
      put_int(mode == "huge-entries" ? 0x7fffffff : -1);
      for (const auto& [key, value] : matches[0].entries) put_entry(key, value);
      return send_out();
    }
    for (const Record& record : matches) put_record(record, mode == "duplicate-key");
    return send_out();
  }

  // An answer the client can never finish reading in time: one byte at a time.
  bool trickle(int pause_ms) {
    put_byte(0);
    put_int(1);
    put_int(4711);
    put_int(1);
    put_entry(std::string(4000, 'K'), "V");
    std::vector<uint8_t> answer;
    answer.swap(out_);
    for (uint8_t byte : answer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      put_byte(byte);
      if (!send_out()) return false;
    }
    return false;
  }

  void put_record(const Record& record, bool duplicate) {
    const bool dup = duplicate && !record.entries.empty();
    put_int(record.pid);
    put_int(static_cast<int32_t>(record.entries.size() + (dup ? 1 : 0)));
    for (const auto& [key, value] : record.entries) put_entry(key, value);
    if (dup) put_entry(record.entries.front().first, "DUPLICATE");
  }

 private:
  int fd_;
  long number_;
  std::vector<uint8_t> captured_;
  std::vector<uint8_t> out_;
};

void serve_connection(int fd, long number) {
  {
    Connection connection(fd, number);
    while (connection.serve_one()) {
    }
  }
  count(&Counters::closed);
}

int listen_on(int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

bool parse_options(int argc, char** argv) {
  const char* listen = std::getenv("BRANTEL_SIM_NS_LISTEN");
  if (listen != nullptr && listen[0] != '\0') g_options.listen = listen;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (name == "--port") g_options.port = std::atoi(value.c_str());
    else if (name == "--listen") g_options.listen = value;
    else if (name == "--record") g_options.record_specs.push_back(value);
    else if (name == "--records") g_options.records_file = value;
    else if (name == "--mode") g_options.mode = value;
    else if (name == "--ping") g_options.ping = value;
    else if (name == "--capture") g_options.capture_file = value;
    else if (name == "--counters") g_options.counters_file = value;
    else return false;
  }
  return g_options.listen == "both" || g_options.listen == "ipv4" || g_options.listen == "ipv6";
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_options(argc, argv)) {
    std::fprintf(stderr, "sim_name_server: bad options\n");
    return 2;
  }
  for (const std::string& text : g_options.record_specs) {
    Record record;
    if (parse_record(text, &record)) g_fixed.push_back(std::move(record));
  }
  // [::1] and 127.0.0.1 on one port; a port taken on the second family makes another try.
  // With one family only, that family's socket alone.
  int fd6 = -1, fd4 = -1, port = g_options.port;
  if (g_options.listen == "ipv4") {
    fd4 = listen_on(AF_INET, g_options.port);
    if (fd4 >= 0) port = bound_port(fd4);
  } else if (g_options.listen == "ipv6") {
    fd6 = listen_on(AF_INET6, g_options.port);
    if (fd6 >= 0) port = bound_port(fd6);
  }
  for (int attempt = 0; g_options.listen == "both" && attempt < 50 && fd4 < 0; ++attempt) {
    fd6 = listen_on(AF_INET6, g_options.port);
    port = fd6 >= 0 ? bound_port(fd6) : g_options.port;
    fd4 = listen_on(AF_INET, port);
    if (fd4 < 0 && fd6 >= 0 && g_options.port == 0) {
      close(fd6);
      fd6 = -1;
      continue;
    }
    if (fd4 >= 0 && fd6 < 0) port = bound_port(fd4);
    break;
  }
  if (fd4 < 0 && fd6 < 0) {
    std::fprintf(stderr, "sim_name_server: cannot listen\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    write_counters();
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  long next_number = 0;
  for (;;) {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {fd6, POLLIN, 0}, {fd4, POLLIN, 0}};
    int rc = poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (fds[0].revents != 0) {
      char buffer[256];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
      int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      count(&Counters::accepted);
      std::thread(serve_connection, client, ++next_number).detach();
    }
  }
  std::fflush(nullptr);
  _exit(0);
}
