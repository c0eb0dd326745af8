// Shared set-up of the XDR fuzz targets: a binding for type index 0 that uses the
// layer's own dispatchers, quiet standard streams, and a decode-then-free runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <rpc/xdr.h>

void fuzz_setup();
// Runs the coder over data in decode mode, then in free mode.
void fuzz_decode(const uint8_t* data, size_t size, const std::function<bool_t(XDR*)>& coder);
void fuzz_free(const std::function<bool_t(XDR*)>& coder);
// Decodes data with the coder, then runs the coder in free mode (whatever the decode
// reported) so every allocation made while decoding is released.
void fuzz_decode_and_free(const uint8_t* data, size_t size, const std::function<bool_t(XDR*)>& coder);
