#include "platform/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the folder (0700) when missing and checks that it is a real folder of ours
// that nobody else can reach.
bool ensure_private_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0;
}

}  // namespace

std::string private_runtime_dir() {
  std::string path;
  const char* forced = std::getenv("BRANTEL_REGISTRY_DIR");
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (forced != nullptr && forced[0] != '\0') {
    path = forced;
  } else if (xdg != nullptr && xdg[0] == '/') {
    path = std::string(xdg) + "/brantel";
  } else {
    path = "/tmp/brantel-" + std::to_string(geteuid());
  }
  return ensure_private_folder(path) ? path : std::string();
}
