#include "connect/host_connect.h"
#include "worker/request_loop.h"

int main() {
  install_layers();
  return workerMain();
}
