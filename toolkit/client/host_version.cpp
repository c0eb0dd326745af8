/*
 * Keeps a bounded copy of the host's version text in the client record, with a flag that tells an
 * empty text from none.
 */
#include "toolkit/client/host_version.h"

#include <cstring>

#include "toolkit/client/client_state.h"

namespace {

// The client layer's record.
client_state& st() { return client_globals(); }

}  // namespace

void host_version_text_set(const char* text) {
  if (text == nullptr) {
    st().host_version_known = false;
    st().host_version[0] = '\0';
    return;
  }
  // A 70-character text gives n = 63, with the terminator at index 63.
  size_t n = strnlen(text, kHostVersionKeptMax);
  std::memcpy(st().host_version, text, n);
  st().host_version[n] = '\0';
  st().host_version_known = true;
}

const char* host_version_text_get() { return st().host_version_known ? st().host_version : nullptr; }
