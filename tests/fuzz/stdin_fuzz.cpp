// Bytes on the worker's standard input, through the request loop (line reader, field
// split, unescape, UTF-8 and decimal conversion, dispatch) against the fake toolkit with
// a small host session: one part with a parameter of each kind, one assembly.
//
// Byte 0 shapes how the input arrives: its low six bits pick the size of the pieces the
// stream hands out (0: all at once). With its high four bits all set, the first line of
// the rest is filled past the longest request line (see below) and the low four bits
// pick pieces in units of about 4 KiB. The rest is standard input, written into a socket
// that the request loop reads as its standard input. Every reply must be
// one whole line of printable bytes, and every array the fake handed out must be given
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/fake_toolkit/fake_toolkit.h"
#include "worker/request_loop.h"
#include "worker/worker_state.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Input in pieces of a fixed size, written into a socket by a thread of its own: what the
// worker's standard input gives when the parent writes slowly. The worker reads the other
// end until the writer closes it.
class piece_writer {
 public:
  piece_writer(std::string_view bytes, size_t piece) {
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    read_end_ = ends[0];
    const int write_end = ends[1];
    writer_ = std::thread([bytes, piece, write_end] {
      size_t at = 0;
      while (at < bytes.size()) {
        const size_t n = std::min(piece, bytes.size() - at);
        const ssize_t written = ::send(write_end, bytes.data() + at, n, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // the reader stopped (quit): the rest is not read
        at += static_cast<size_t>(written);
      }
      ::close(write_end);
    });
  }
  ~piece_writer() {
    ::shutdown(read_end_, SHUT_RDWR);  // a writer still blocked on a reader that quit ends
    writer_.join();
    ::close(read_end_);
  }
  int fd() const { return read_end_; }

 private:
  int read_end_ = -1;
  std::thread writer_;
};

// Standard output for the duration of one input: a memory file in place of descriptor 1.
class captured_stdout {
 public:
  captured_stdout() : file_(::memfd_create("stdin_fuzz_out", MFD_CLOEXEC)), saved_(::dup(STDOUT_FILENO)) {
    check(file_ >= 0 && saved_ >= 0 && ::dup2(file_, STDOUT_FILENO) == STDOUT_FILENO);
  }
  ~captured_stdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string text() const {
    std::string out;
    char chunk[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file_, chunk, sizeof chunk, at)) > 0) {
      out.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_;
  int saved_;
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
  std::string out;
  {
    captured_stdout capture;
    piece_writer writer(input, piece);
    check(serveRequests(writer.fd()) == 0);
    out = capture.text();
  }
  check_replies(out);
  check(fake_tk::calls().badFrees == 0);
  check(fake_tk::calls().arraysFreed == fake_tk::calls().arraysHandedOut);
  return 0;
}
