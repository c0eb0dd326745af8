// Calls the connection road once, as a program of its own, and reports the outcome on
// standard output: "status <n> random <0|1> handle <index> <key>" and, when connected,
// "session <id>". Its arguments come from the environment (an absent text is null):
// PROBE_HOST_ID, PROBE_DISPLAY, PROBE_USER, PROBE_WORKSPACE, PROBE_TEXTPATH,
// PROBE_ALLOW_RANDOM (0/1, default 0), PROBE_TIMEOUT (seconds, default 60).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connect/host_connect.h"
#include "platform/wide_text.h"
#include "toolkit/api/toolkit.h"

namespace {

const char* text_arg(const char* name) { return std::getenv(name); }

int int_arg(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

}  // namespace

int main() {
  install_layers();
  std::u16string workspace;
  const bool have_workspace = text_arg("PROBE_WORKSPACE") != nullptr;
  if (have_workspace) workspace = utf8_to_wide(text_arg("PROBE_WORKSPACE"));
  tk_boolean random_choice = 0;
  peer_handle handle{-1, -1};
  const TkError status =
      TkHostConnectWS(text_arg("PROBE_HOST_ID"), text_arg("PROBE_DISPLAY"), text_arg("PROBE_USER"),
                      have_workspace ? workspace.c_str() : nullptr, text_arg("PROBE_TEXTPATH"),
                      static_cast<tk_boolean>(int_arg("PROBE_ALLOW_RANDOM", 0)), int_arg("PROBE_TIMEOUT", 60),
                      &random_choice, &handle);
  std::printf("status %d random %d handle %d %d\n", status, random_choice, handle.array_index,
              static_cast<int>(handle.auth_key));
  if (status == TK_NO_ERROR) {
    connect_id id{};
    if (TkHostConnectIdGet(id) == TK_NO_ERROR) std::printf("session %.*s\n", static_cast<int>(sizeof id), id);
  }
  std::fflush(stdout);
  return 0;
}
