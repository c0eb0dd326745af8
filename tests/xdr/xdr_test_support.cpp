/*
 * Runs XDR coders over memory streams and builds by hand the bytes they should produce, so that a
 * test can compare both directions. Each encode or decode call has its own stream and shares
 * nothing with the next. The binding table is one object for the whole file that ScopedBinding
 * refills and publishes, so two of them must not overlap: the first destructor unbinds for both.
 * StdoutCapture points a descriptor at a temporary file until it is destroyed.
 */
#include "xdr_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

std::optional<Bytes> encode_with(const Coder& coder) {
  // A coder that needs more than 1 MiB runs out of stream, fails, and so gives nullopt.
  std::vector<char> buffer(1 << 20);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  bool_t ok = coder(&xdrs);
  u_int used = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  if (!ok) return std::nullopt;
  return Bytes(buffer.begin(), buffer.begin() + used);
}

static bool decode_bytes(const Bytes& bytes, const Coder& coder, bool whole) {
  Bytes copy = bytes;
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(copy.data()), static_cast<u_int>(copy.size()), XDR_DECODE);
  bool_t ok = coder(&xdrs);
  u_int used = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  return ok && (!whole || used == bytes.size());
}

bool decode_all(const Bytes& bytes, const Coder& coder) { return decode_bytes(bytes, coder, true); }
bool decode_prefix(const Bytes& bytes, const Coder& coder) { return decode_bytes(bytes, coder, false); }

void free_with(const Coder& coder) {
  XDR xdrs{};
  // The free operation reads and writes no stream, so a zeroed XDR needs nothing but x_op.
  xdrs.x_op = XDR_FREE;
  coder(&xdrs);
}

Bytes be32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes wide_wire(const std::u16string& text) {
  // For "ab" the count is 3; 4 count bytes, 4 unit bytes and the terminator make 10, padded to 12.
  Bytes out = be32(static_cast<uint32_t>(text.size() + 1));
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

namespace {
xdr_binding_table g_bindings;
}  // namespace

ScopedBinding::ScopedBinding(uint32_t args_size, uint32_t result_size) {
  g_bindings = xdr_binding_table{};
  g_bindings.entries[0] = {xdr_call_args, xdr_call_result, xdr_revcall_args, xdr_revcall_result,
                           args_size,     result_size,     1832,             1096};
  g_bindings.set_up[0] = true;
  xdr_set_bindings(&g_bindings);
}

ScopedBinding::~ScopedBinding() { xdr_set_bindings(nullptr); }

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  char path[] = "/tmp/xdr_stdout_XXXXXX";
  file_ = mkstemp(path);
  path_ = path;
  // Output buffered earlier must reach the real descriptor before the swap, or it would land in
  // the capture.
  std::fflush(nullptr);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

std::string StdoutCapture::text() {
  std::fflush(nullptr);
  std::string out;
  char chunk[512];
  // After dup2 both descriptors share one file offset. Reading to the end leaves it there, so
  // later output is appended and the next call returns the whole text again.
  lseek(file_, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(file_, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

StdoutCapture::~StdoutCapture() {
  std::fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
  unlink(path_.c_str());
}
