#include "connect/host_connect.h"
#include "platform/end_signals.h"
#include "platform/named_mutex.h"
#include "toolkit/session/comm_layer_start.h"
#include "worker/request_loop.h"

int main() {
  install_layers();
  const int code = workerMain();
  // The clean-up of the exit handlers runs here, before a second end signal may end the
  // process by its signal (finish_end skips the exit handlers): the communication layer
  // stops (its module told to stop and ended, its registrations removed) and the files of
  // the named locks go. After a second end signal its waits end at once and it does only
  // what needs no waiting.
  comm_layer_stop();
  named_mutex_remove_files_at_exit();
  // After a second end signal the process ends killed by it, as its sender asked.
  finish_end();
  return code;
}
