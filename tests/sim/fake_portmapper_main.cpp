// A portmapper (program 100000 version 2 over UDP on 127.0.0.1:111) that answers "yes"
// to every set request but keeps the first mapping of a program and version: the kind
// of listener that makes the port map front check before it registers.
//
// usage: sim_fake_portmapper   (runs until killed)
#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <tuple>
#include <unistd.h>

namespace {

std::map<std::tuple<unsigned long, unsigned long, unsigned long>, unsigned long> g_mappings;

void serve(svc_req* request, SVCXPRT* transport) {
  pmap mapping{};
  switch (request->rq_proc) {
    case PMAPPROC_NULL:
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    case PMAPPROC_SET:
    case PMAPPROC_UNSET:
    case PMAPPROC_GETPORT:
      break;
    default:
      svcerr_noproc(transport);
      return;
  }
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_pmap), reinterpret_cast<char*>(&mapping))) {
    svcerr_decode(transport);
    return;
  }
  if (request->rq_proc == PMAPPROC_GETPORT) {
    auto found = g_mappings.find({mapping.pm_prog, mapping.pm_vers, mapping.pm_prot});
    unsigned long port = found == g_mappings.end() ? 0 : found->second;
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_u_long), reinterpret_cast<char*>(&port));
    return;
  }
  bool_t done = TRUE;
  if (request->rq_proc == PMAPPROC_SET) {
    g_mappings.emplace(std::make_tuple(mapping.pm_prog, mapping.pm_vers, mapping.pm_prot), mapping.pm_port);
  } else {
    for (auto it = g_mappings.begin(); it != g_mappings.end();) {
      bool same = std::get<0>(it->first) == mapping.pm_prog && std::get<1>(it->first) == mapping.pm_vers;
      it = same ? g_mappings.erase(it) : std::next(it);
    }
  }
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_bool), reinterpret_cast<char*>(&done));
}

}  // namespace

int main() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAPPORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("sim_fake_portmapper: bind 127.0.0.1:111");
    return 1;
  }
  SVCXPRT* transport = svcudp_create(fd);
  // Protocol 0: the service is not announced to any other portmapper.
  if (transport == nullptr || !svc_register(transport, PMAPPROG, PMAPVERS, serve, 0)) {
    std::fprintf(stderr, "sim_fake_portmapper: cannot start the service\n");
    return 1;
  }
  svc_run();
  return 0;
}
