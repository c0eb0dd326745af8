// The host's version text as the host's initialise call hands it over; kept for the
// process so that the host's release number can be read without a host call.
#pragma once

#include <cstddef>

// Longest version text kept; longer texts are cut (the wire allows at most 10 characters).
constexpr size_t kHostVersionKeptMax = 63;

// Keeps a copy of text (null clears it).
void host_version_text_set(const char* text);
// The kept text, or nullptr before the initialise call stored one.
const char* host_version_text_get();
