#include "toolkit/client/host_version.h"

#include <cstring>

namespace {

char g_text[kHostVersionKeptMax + 1];
bool g_known = false;

}  // namespace

void host_version_text_set(const char* text) {
  if (text == nullptr) {
    g_known = false;
    g_text[0] = '\0';
    return;
  }
  size_t n = strnlen(text, kHostVersionKeptMax);
  std::memcpy(g_text, text, n);
  g_text[n] = '\0';
  g_known = true;
}

const char* host_version_text_get() { return g_known ? g_text : nullptr; }
