// Test-only stand-in for the handle key store until the real one is in the tree:
// values below 2^32 pass unchanged, larger ones cannot be keyed.
#include "toolkit/xdr/handle_keys.h"

int32_t Xdr_Encode64for32(uint64_t value, uint32_t* key) {
  if (value >> 32) return 0;
  *key = static_cast<uint32_t>(value);
  return 1;
}

int32_t Xdr_Decode32for64(uint32_t key, uint64_t* value) {
  *value = key;
  return 1;
}
