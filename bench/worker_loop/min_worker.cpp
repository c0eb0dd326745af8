// The smallest compiled JSON-lines worker: reads request lines, splits each at its TABs
// into fields, and answers every line with {"id":<first field>,"ok":true,"result":"pong"},
// flushed after each reply as the worker flushes. It is the floor of the worker's request
// loop for "ping": the same line work (a whole line in, its fields apart, one JSON reply
// with a quoted id out, one flush) and nothing else.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The id as a JSON text: quotes, backslashes and control bytes escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

int main() {
  char* line = nullptr;
  size_t capacity = 0;
  std::vector<std::string_view> fields;
  std::string reply;
  for (ssize_t n; (n = ::getline(&line, &capacity, stdin)) > 0;) {
    std::string_view rest(line, static_cast<size_t>(n));
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    fields.clear();
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
      fields.push_back(rest.substr(0, tab));
    fields.push_back(rest);
    reply.assign("{\"id\":");
    append_quoted(reply, fields[0]);
    reply += ",\"ok\":true,\"result\":\"pong\"}\n";
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
  }
  std::free(line);
  return 0;
}
