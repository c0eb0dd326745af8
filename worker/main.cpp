#include "connect/host_connect.h"
#include "platform/end_signals.h"
#include "worker/request_loop.h"

int main() {
  install_layers();
  const int code = workerMain();
  // After a second end signal the process ends killed by it, as its sender asked.
  finish_end();
  return code;
}
