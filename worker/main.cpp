#include "connect/comm_layer_start.h"
#include "connect/host_connect.h"
#include "platform/end_signals.h"
#include "platform/named_mutex.h"
#include "worker/request_loop.h"

int main() {
  install_layers();
  const int code = workerMain();
  // A worker ended by a signal undoes here what the exit handlers would: its message module
  // told to stop, its registrations removed, the files of its named locks. After a second
  // end signal, finish_end ends the process by that signal and no exit handler runs.
  if (end_signal_received() != 0) {
    comm_layer_stop();
    named_mutex_remove_files_at_exit();
  }
  // After a second end signal the process ends killed by it, as its sender asked.
  finish_end();
  return code;
}
