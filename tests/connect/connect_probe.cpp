// Calls the connection road once, as a program of its own, and reports the outcome on
// standard output: "status <n> random <0|1> handle <index> <key>" and, when connected,
// "session <id>". Arguments (a "-" stands for a null text):
//   connect_probe <host_id> <display> <user> <textpath> <allow_random 0|1> <timeout_sec> [<workspace>]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connect/host_connect.h"
#include "platform/wide_text.h"
#include "toolkit/api/toolkit.h"

namespace {

const char* text_arg(const char* arg) { return std::strcmp(arg, "-") == 0 ? nullptr : arg; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: connect_probe host_id display user textpath allow_random timeout [workspace]\n");
    return 64;
  }
  std::u16string workspace;
  const bool have_workspace = argc > 7 && std::strcmp(argv[7], "-") != 0;
  if (have_workspace) workspace = utf8_to_wide(argv[7]);
  tk_boolean random_choice = 0;
  peer_handle handle{-1, -1};
  const TkError status =
      TkHostConnectWS(text_arg(argv[1]), text_arg(argv[2]), text_arg(argv[3]),
                      have_workspace ? workspace.c_str() : nullptr, text_arg(argv[4]),
                      static_cast<tk_boolean>(std::atoi(argv[5])), std::atoi(argv[6]), &random_choice, &handle);
  std::printf("status %d random %d handle %d %d\n", status, random_choice, handle.array_index,
              static_cast<int>(handle.auth_key));
  if (status == TK_NO_ERROR) {
    connect_id id{};
    if (TkHostConnectIdGet(id) == TK_NO_ERROR) std::printf("session %.*s\n", static_cast<int>(sizeof id), id);
  }
  std::fflush(stdout);
  return 0;
}
