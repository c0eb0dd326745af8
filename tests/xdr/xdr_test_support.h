// Helpers of the XDR tests: run a routine over a memory stream, and a binding table
// that hands the call-head coders this layer's own dispatchers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <rpc/xdr.h>

using Bytes = std::vector<uint8_t>;
using Coder = std::function<bool_t(XDR*)>;

// Encodes into a fresh buffer; nullopt when the coder fails.
std::optional<Bytes> encode_with(const Coder& coder);
// Decodes from bytes; true when the coder succeeds and used every byte.
bool decode_all(const Bytes& bytes, const Coder& coder);
// Decodes from bytes; true when the coder succeeds (trailing bytes allowed).
bool decode_prefix(const Bytes& bytes, const Coder& coder);
void free_with(const Coder& coder);

// Big-endian int32 and a run of bytes, for composing fixtures by hand.
Bytes be32(uint32_t value);
Bytes cat(std::initializer_list<Bytes> parts);
// A counted wide text as it travels: count (units with terminator), the units low byte
// first, the terminator, padding to 4.
Bytes wide_wire(const std::u16string& text);

// Installs a binding for type index 0 (and only 0) that uses this layer's dispatchers
// with the given sizes; removed again by the destructor.
struct ScopedBinding {
  explicit ScopedBinding(uint32_t args_size = 2056, uint32_t result_size = 2056);
  ~ScopedBinding();
};

// Captures what is written to standard output (or another descriptor) while alive.
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  std::string text();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
};
