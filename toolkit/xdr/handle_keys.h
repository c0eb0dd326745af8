// Handle keys for a 32-bit host: 64-bit handle values travel as 32-bit keys.
#pragma once

#include <cstdint>

int32_t Xdr_Encode64for32(uint64_t value, uint32_t* key);
int32_t Xdr_Decode32for64(uint32_t key, uint64_t* value);
