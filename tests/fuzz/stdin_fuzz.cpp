// Bytes on the worker's standard input, through the request loop (line reader, field
// split, unescape, UTF-8 and decimal conversion, dispatch) against the fake toolkit with
// a small host session: one part with a parameter of each kind, one assembly.
//
// Byte 0 shapes how the input arrives: its low six bits pick the size of the pieces the
// stream hands out (0: all at once). With its high four bits all set, the first line of
// the rest is filled past the longest request line (see below) and the low four bits
// pick pieces in units of about 4 KiB. The rest is standard input. Every reply must be
// one whole line of printable bytes, and every array the fake handed out must be given
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "tests/fake_toolkit/fake_toolkit.h"
#include "worker/request_loop.h"
#include "worker/worker_state.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Input in pieces of a fixed size: what a pipe gives when the parent writes slowly.
class piece_buffer : public std::streambuf {
 public:
  piece_buffer(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

 protected:
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (at_ >= bytes_.size()) return traits_type::eof();
    const size_t n = std::min(piece_, bytes_.size() - at_);
    char* start = const_cast<char*>(bytes_.data()) + at_;
    setg(start, start, start + n);
    at_ += n;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string_view bytes_;
  size_t piece_;
  size_t at_ = 0;
};

void script_host() {
  fake_tk::reset();
  workerState() = WorkerState{};
  fake_tk::Script& host = fake_tk::script();
  fake_tk::Model& part = host.models[1];
  part.name = u"bracket";
  part.directory = u"/models";
  part.params = {{u"d", 0, fake_tk::doubleValue(12.5)},
                 {u"s", 0, fake_tk::stringValue(u"steel")},
                 {u"i", 0, fake_tk::integerValue(3)},
                 {u"b", 0, fake_tk::booleanValue(1)}};
  fake_tk::Model& assembly = host.models[2];
  assembly.name = u"frame";
  assembly.type = TK_MDL_ASSEMBLY;
  host.current = 1;
  host.parts.models = {1};
  host.assemblies.models = {2};
  host.loadable[u"/models/bracket.prt"] = 1;
  // An export that succeeded would look for the written file under a path taken from the
  // input; the file system is no part of what is read here.
  host.exportStatus = TK_GENERAL_ERROR;
  host.release = 31;
}

// Each reply is {"id":"...", ends with "}\n" and holds no other control byte.
void check_replies(const std::string& out) {
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    check(end != std::string::npos);
    const std::string_view line(out.data() + start, end - start);
    check(line.substr(0, 7) == "{\"id\":\"" && line.back() == '}');
    for (char c : line) check(static_cast<unsigned char>(c) >= 0x20);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Log lines go nowhere: their folder cannot be made below a device.
  setenv("PROGRAMDATA", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Kept from input to input: an overlong line costs no fresh megabytes each time.
  static std::string overlong_input;
  const bool overlong = (selector & 0xF0) == 0xF0;
  if (overlong) {
    // One overlong request: the first line, a TAB, a fill past the longest request line,
    // then the rest of the input once. (A line whose first TAB lies in the dropped rest
    // is answered with the kept megabyte as its id: a megabyte to read and echo for each
    // input, which the worker's own tests cover.)
    const size_t lf = input.find('\n');
    const std::string_view first = input.substr(0, lf == std::string_view::npos ? input.size() : lf);
    overlong_input.assign(first);
    overlong_input.push_back('\t');
    overlong_input.resize(kMaxRequestLineBytes + 16, 'x');
    overlong_input.append(input.substr(first.size()));
    input = overlong_input;
  }
  // An overlong line comes in pieces of some kilobytes, as a pipe hands it over.
  const size_t bits = overlong ? (selector & 0x0F) : (selector & 0x3F);
  const size_t piece = bits == 0 ? SIZE_MAX : bits * (overlong ? 4099 : 1);

  script_host();
  piece_buffer buffer(input, piece);
  std::istream in(&buffer);
  std::ostringstream out;
  check(serveRequests(in, out) == 0);
  check_replies(out.str());
  check(fake_tk::calls().badFrees == 0);
  check(fake_tk::calls().arraysFreed == fake_tk::calls().arraysHandedOut);
  return 0;
}
