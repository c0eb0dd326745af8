/*
 * Runs a caller's coder over a copy of the input, then again to free; the passes share only what
 * the coder captures.
 */
#include "fuzz_support.h"

#include <vector>

#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/xdr_binding.h"

namespace {

// Type index 0 only.
const xdr_binding_table kBindings = {
    .entries = {{xdr_call_args, xdr_call_result, xdr_revcall_args, xdr_revcall_result, 2056, 2056, 1832, 1096}},
    .set_up = {true},
};

}  // namespace

void fuzz_setup() { xdr_set_bindings(&kBindings); }

// The coder's result is dropped, so a failed decode can leave partly filled records for fuzz_free.
void fuzz_decode(const uint8_t* data, size_t size, const std::function<bool_t(XDR*)>& coder) {
  std::vector<char> bytes(data, data + size);
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  coder(&xdrs);
  xdr_destroy(&xdrs);
}

// No stream stands behind this zeroed XDR, so in free mode the coder must not read or write
// through it.
void fuzz_free(const std::function<bool_t(XDR*)>& coder) {
  XDR release{};
  release.x_op = XDR_FREE;
  coder(&release);
}

void fuzz_decode_and_free(const uint8_t* data, size_t size, const std::function<bool_t(XDR*)>& coder) {
  fuzz_decode(data, size, coder);
  fuzz_free(coder);
}
