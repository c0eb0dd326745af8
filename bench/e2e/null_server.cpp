// An ONC RPC server of the null procedure alone, over TCP, for the end-to-end benchmark's
// floor: a round trip between two processes is what every RPC of the road costs at least.
// It prints the port it listens on (one decimal line on standard output) and serves until
// its standard input ends or it is stopped by a signal. Nothing goes to a port map: the
// client is pointed at the port directly.
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace {

constexpr unsigned long kNullProgram = 0x3FFFFF01;

xdrproc_t no_data() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

void null_dispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc == 0) {
    svc_sendreply(transport, no_data(), nullptr);
  } else {
    svcerr_noproc(transport);
  }
}

}  // namespace

int main() {
  SVCXPRT* server = svctcp_create(RPC_ANYSOCK, 0, 0);
  if (server == nullptr || !svc_register(server, kNullProgram, 1, null_dispatch, 0)) {
    std::fprintf(stderr, "bench_null_server: cannot serve\n");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server->xp_port));
  std::fflush(stdout);
  // The parent's end of standard input closing (or the parent gone) ends the server.
  std::thread([] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    _exit(0);
  }).detach();
  svc_run();
  return 0;
}
