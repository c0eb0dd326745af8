// Port-level tests that need a network of their own: reserved ports, port 111, the port
// map front, the library's registration and clients, the callback service transport and
// the message-module client. Started by the IsolatedNetwork tests inside a namespace;
// BRANTEL_TEST_NS says whether a portmapper runs there.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/host_lookup.h"
#include "platform/net_mode.h"
#include "platform/run_mode.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"
#include "toolkit/transport/reg_portmap.h"
#include "toolkit/transport/socket_layer.h"

namespace {

bool in_namespace(const char* kind) {
  const char* ns = std::getenv("BRANTEL_TEST_NS");
  return ns != nullptr && std::strcmp(ns, kind) == 0;
}

class NoPortmapper : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespace("none")) GTEST_SKIP() << "runs inside a namespace without a portmapper";
  }
};

class RealPortmapper : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespace("rpcbind")) GTEST_SKIP() << "runs inside a namespace with its own portmapper";
  }
};

class AcceptingPortmapper : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespace("accepting")) GTEST_SKIP() << "runs inside a namespace with an accepting portmapper";
  }
};

class DebianHosts : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespace("debian-hosts")) GTEST_SKIP() << "runs inside a namespace whose host name is 127.0.1.1";
  }
};

// Sets the host name of the namespace until the end of the scope.
class HostName {
 public:
  explicit HostName(const std::string& name) {
    gethostname(old_, sizeof old_ - 1);
    ok_ = sethostname(name.c_str(), name.size()) == 0;
  }
  ~HostName() { sethostname(old_, std::strlen(old_)); }
  bool ok() const { return ok_; }

 private:
  char old_[256] = {};
  bool ok_ = false;
};

void no_service(svc_req*, SVCXPRT*) {}

// A service transport registered as the local message module's program, version 1.
struct MessageModule {
  SVCXPRT* transport = nullptr;
  unsigned long program;
  explicit MessageModule(unsigned long number) : program(number) {
    transport = create_tcp_service_transport();
    if (transport == nullptr || !register_rpc_service(transport, program, 1, no_service, IPPROTO_TCP)) return;
    PeerChannelAddress address{1, 1, static_cast<int32_t>(program), 1, {}, 4};
    set_msg_module_address("mm", &address);
  }
  ~MessageModule() {
    reset_transport_state();
    unregister_rpc_service(program, 1);
    if (transport != nullptr) svc_destroy(transport);
  }
  bool ready() const { return transport != nullptr && transport->xp_port != 0; }
};

sockaddr_in bound_address(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

std::string host_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

uint16_t lookup(const char* host, unsigned long program, unsigned long version, unsigned protocol) {
  sockaddr_in a = ipv4(host);
  return pmap_getport(&a, program, version, protocol);
}

int fd_count(const fd_set& set) {
  int n = 0;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) n += FD_ISSET(fd, &set) ? 1 : 0;
  return n;
}

bool readable_now(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{0, 200000};
  return select(fd + 1, &set, nullptr, nullptr, &zero) == 1;
}

// Serves whatever is pending on the service sockets once.
void pump_services() {
  fd_set ready = svc_fdset;
  timeval wait{0, 200000};
  if (select(FD_SETSIZE, &ready, nullptr, nullptr, &wait) > 0) svc_getreqset(&ready);
}

}  // namespace

TEST_F(NoPortmapper, ReservedPortsStartFromTheProcessIdAndWrap) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  set_next_reserved_port(0);
  int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = bindresvport(first, &hints);
  EXPECT_EQ(port, getpid() % 424 + 601);
  EXPECT_EQ(ntohs(bound_address(first).sin_port), port);
  EXPECT_EQ(host_text(bound_address(first)), "127.0.0.1") << "restricted to loopback by default";

  set_next_reserved_port(1023);
  int top = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wrapped = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bindresvport(top, &hints), 1024);
  EXPECT_EQ(bindresvport(wrapped, &hints), 601);

  // A socket that can bind nowhere fails all 424 tries and comes back round.
  const int16_t before = next_reserved_port();
  EXPECT_EQ(bindresvport(first, &hints), 65535);
  EXPECT_EQ(next_reserved_port(), before);
  close(first);
  close(top);
  close(wrapped);
}

// With every reserved port in use, a search right after a search that found none tries
// one port, the next in turn, instead of all 424 again; a port that binds ends that, and
// once the hold is over the whole range is searched again.
TEST_F(NoPortmapper, AnExhaustedReservedRangeIsNotSearchedAgainAtOnce) {
  std::vector<int> held(kReservedPortLast + 1, -1);
  for (int port = kReservedPortFirst; port <= kReservedPortLast; ++port) {
    held[port] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ipv4("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_EQ(bind(held[port], sa(&address), sizeof address), 0) << port;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  set_reserved_range_exhausted_hold_ms(60000);
  set_next_reserved_port(700);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(next_reserved_port(), 700) << "the whole range was searched";

  EXPECT_EQ(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(next_reserved_port(), 701) << "one port tried right after an exhausted search";

  close(held[702]);
  held[702] = fd;
  EXPECT_EQ(bindresvport(fd, &hints), 702) << "the next port in turn is had as soon as it is free";

  // The port bound ended the hold: the next search walks the range again.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(next_reserved_port(), 702);

  // An exhausted range is searched whole again once the hold is over.
  set_reserved_range_exhausted_hold_ms(0);
  EXPECT_EQ(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(next_reserved_port(), 702);
  close(fd);
  for (int h : held)
    if (h >= 0) close(h);
  set_reserved_range_exhausted_hold_ms(-1);
}

TEST_F(NoPortmapper, WithoutTheRestrictionReservedPortsBindTheWildcard) {
  LoopbackSetting off("no");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(bindresvport(fd, &hints), 65535);
  EXPECT_EQ(host_text(bound_address(fd)), "0.0.0.0");
  close(fd);
}

TEST_F(NoPortmapper, ASilentListenerOnPort111IsNoPortmapperWhenNoReservedPortIsFree) {
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in port111 = ipv4("127.0.0.1", 111);
  ASSERT_EQ(bind(silent, sa(&port111), sizeof port111), 0);
  EXPECT_TRUE(pm_is_portmapper_port_busy());
  std::vector<int> held;
  for (int port = kReservedPortFirst; port <= kReservedPortLast; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ipv4("127.0.0.1", static_cast<uint16_t>(port));
    if (bind(fd, sa(&address), sizeof address) == 0) held.push_back(fd);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pm_is_portmapper_a_portmapper());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("pm_is_portmapper_a_portmapper: bind() failed\n"),
            std::string::npos);
  for (int fd : held) close(fd);
  close(silent);
  EXPECT_FALSE(pm_is_portmapper_port_busy());
}

TEST_F(NoPortmapper, InIpv6ModeTheServiceListensOnTheIpv6Loopback) {
  const int32_t old_mode = get_ipv6_mode();
  set_ipv6_mode(kIpv6Mode);
  SVCXPRT* service = create_tcp_service_transport();
  set_ipv6_mode(old_mode);
  ASSERT_NE(service, nullptr);
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  getsockname(service->xp_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char text[INET6_ADDRSTRLEN] = {};
  EXPECT_STREQ(inet_ntop(AF_INET6, &bound.sin6_addr, text, sizeof text), "::1");
  EXPECT_EQ(ntohs(bound.sin6_port), service->xp_port);
  EXPECT_GE(service->xp_port, 601);
  EXPECT_LE(service->xp_port, 1024);
  svc_destroy(service);
}

// Needs the host name lookup, which must not leave the machine: only in the namespace.
TEST_F(NoPortmapper, LocalHostAddressIsLoopbackOrOurOwn) {
  sockaddr_in v4_loop = ipv4("127.0.0.1"), documentation = ipv4("192.0.2.1");
  EXPECT_TRUE(is_local_host_address(sa(&v4_loop)));
  EXPECT_FALSE(is_local_host_address(sa(&documentation)));
  EXPECT_FALSE(is_local_host_address(nullptr));
}

TEST_F(NoPortmapper, FrontKeepsMappingsInTheRegistryMap) {
  EXPECT_FALSE(pm_is_portmapper_port_busy());
  EXPECT_FALSE(use_real_portmapper());
  ASSERT_TRUE(pmap_set(0x40000100, 1, IPPROTO_TCP, 900));
  EXPECT_EQ(nt_reg_pmap_get(0x40000100, 1, IPPROTO_TCP), 900);
  EXPECT_EQ(lookup("127.0.0.1", 0x40000100, 1, IPPROTO_UDP), 900) << "UDP finds the TCP mapping";
  EXPECT_FALSE(pmap_set(0x40000100, 1, IPPROTO_TCP, 901)) << "held by a living owner";

  // Another host's programs are that host's portmapper's business, never the registry's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup("127.0.0.2", 0x40000100, 1, IPPROTO_TCP), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(61));

  EXPECT_TRUE(pmap_unset(0x40000100, 1));
  EXPECT_EQ(lookup("127.0.0.1", 0x40000100, 1, IPPROTO_TCP), 0);
}

TEST_F(NoPortmapper, LibraryRegistrationAndClientsReachOurLayer) {
  SVCXPRT* service = create_tcp_service_transport();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(svc_register(service, 0x40000200, 1, no_service, IPPROTO_TCP));
  EXPECT_EQ(nt_reg_pmap_get(0x40000200, 1, IPPROTO_TCP), service->xp_port) << "svc_register went through pmap_set";

  // A TCP client with port 0 asks pmap_getport, finds the registry mapping and connects.
  sockaddr_in target = ipv4("127.0.0.1", 0);
  int sock = RPC_ANYSOCK;
  CLIENT* client = clnttcp_create(&target, 0x40000200, 1, &sock, 0, 0);
  ASSERT_NE(client, nullptr) << clnt_spcreateerror("clnttcp_create");
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(ntohs(peer.sin_port), service->xp_port);
  clnt_destroy(client);

  svc_unregister(0x40000200, 1);
  EXPECT_EQ(nt_reg_pmap_get(0x40000200, 1, IPPROTO_TCP), 0) << "svc_unregister went through pmap_unset";
  target = ipv4("127.0.0.1", 0);
  sock = RPC_ANYSOCK;
  EXPECT_EQ(clnttcp_create(&target, 0x40000200, 1, &sock, 0, 0), nullptr);
  EXPECT_EQ(rpc_createerr.cf_stat, RPC_PROGNOTREGISTERED);

  // The library's UDP client binds its socket through our bindresvport.
  set_next_reserved_port(700);
  target = ipv4("127.0.0.1", 5000);
  sock = RPC_ANYSOCK;
  CLIENT* udp = clntudp_create(&target, 0x40000200, 1, timeval{1, 0}, &sock);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(ntohs(bound_address(sock).sin_port), 701);
  clnt_destroy(udp);
  svc_destroy(service);
}

TEST_F(NoPortmapper, TransientProgramsSkipTakenNumbersAndRollBack) {
  SVCXPRT* service = create_tcp_service_transport();
  ASSERT_NE(service, nullptr);
  EXPECT_GE(service->xp_port, 601);
  EXPECT_LE(service->xp_port, 1024);
  EXPECT_EQ(host_text(bound_address(service->xp_fd)), "127.0.0.1");

  ASSERT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000000u);
  EXPECT_EQ(nt_reg_pmap_get(0x40000000, 1, IPPROTO_TCP), service->xp_port);
  EXPECT_EQ(nt_reg_pmap_get(0x40000000, 2, IPPROTO_TCP), service->xp_port);
  EXPECT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000001u);

  // Version 2 of the next number is held: its version 1 is taken back and the search goes on.
  ASSERT_TRUE(nt_reg_pmap_set(0x40000002, 2, IPPROTO_TCP, 999));
  EXPECT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000003u);
  EXPECT_EQ(nt_reg_pmap_get(0x40000002, 1, IPPROTO_TCP), 0);
  EXPECT_EQ(nt_reg_pmap_get(0x40000002, 2, IPPROTO_TCP), 999);

  // A port map that cannot be used fails the search at once instead of walking the range.
  const std::string closed = make_temp_dir();
  chmod(closed.c_str(), 0755);
  {
    ScopedEnv env("BRANTEL_REGISTRY_DIR", closed.c_str());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  remove_tree(closed);
  svc_destroy(service);
}

// What is left at a port-map entry's name that is no value is taken over where it can be
// removed; a folder with contents keeps its number taken, and the search goes on to the
// next number instead of failing for every later worker.
TEST_F(NoPortmapper, TransientProgramsTakeOverOrPassOddEntries) {
  TempRegistryDir dir;
  SVCXPRT* service = create_tcp_service_transport();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(reg_create_key(kRegVolatilePortmapKey));
  ASSERT_TRUE(reg_create_key(kRegPmapMutexListKey));
  const std::string map_folder = dir.path() + "/Software/OST/volatile_portmap";
  // 0x40000000: an empty folder at version 1 and a FIFO at version 2, both taken over.
  ASSERT_EQ(mkdir((map_folder + "/rpc:1073741824:1").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((map_folder + "/rpc:1073741824:2").c_str(), 0600), 0);
  // 0x40000001: a folder with contents at version 2. 0x40000002: one at its owner entry.
  ASSERT_TRUE(reg_create_key("Software\\OST\\volatile_portmap\\rpc:1073741825:2"));
  ASSERT_TRUE(reg_set_dword("Software\\OST\\volatile_portmap\\rpc:1073741825:2", "inside", 1));
  ASSERT_TRUE(reg_create_key("Software\\OST\\pmap_mutex_list\\1073741826"));
  ASSERT_TRUE(reg_set_dword("Software\\OST\\pmap_mutex_list\\1073741826", "inside", 1));

  ASSERT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000000u);
  EXPECT_EQ(nt_reg_pmap_get(0x40000000, 1, IPPROTO_TCP), service->xp_port);
  EXPECT_EQ(nt_reg_pmap_get(0x40000000, 2, IPPROTO_TCP), service->xp_port);
  EXPECT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000003u);
  // The version 1 registered before the folder was met is taken back.
  EXPECT_EQ(reg_value_entry(kRegVolatilePortmapKey, "rpc:1073741825:1"), RegEntry::absent);
  EXPECT_EQ(reg_value_entry(kRegVolatilePortmapKey, "rpc:1073741826:1"), RegEntry::absent);
  for (unsigned long program : {0x40000000ul, 0x40000003ul}) {
    for (unsigned long version : {1ul, 2ul}) unregister_rpc_service(program, version);
  }
  EXPECT_EQ(reg_value_entry(kRegVolatilePortmapKey, "rpc:1073741824:1"), RegEntry::absent);
  svc_destroy(service);
}

TEST_F(NoPortmapper, ServiceTransportAcceptsThroughTheCheck) {
  SVCXPRT* service = create_tcp_service_transport();
  ASSERT_NE(service, nullptr);
  set_run_mode(1);
  sockaddr_in to = ipv4("127.0.0.1", service->xp_port);
  auto connect_from = [&](const char* source) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = ipv4(source);
    bind(c, sa(&from), sizeof from);
    connect(c, sa(&to), sizeof to);
    return c;
  };
  const int before = fd_count(svc_fdset);
  int good = connect_from("127.0.0.1");
  pump_services();
  EXPECT_EQ(fd_count(svc_fdset), before + 1) << "a loopback peer gets a connection transport";

  int bad = connect_from("127.0.0.2");
  testing::internal::CaptureStderr();
  pump_services();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("'sa' should be loopback address"), std::string::npos);
  EXPECT_EQ(fd_count(svc_fdset), before + 1) << "a non-loopback peer is refused";
  EXPECT_TRUE(closed_by_peer(bad)) << "the refused connection must be closed";
  set_run_mode(0);
  close(good);
  close(bad);
  pump_services();
  svc_destroy(service);
}

TEST_F(NoPortmapper, OneMessageModuleClientForRepeatedCalls) {
  MessageModule module(0x40000300);
  ASSERT_TRUE(module.ready());
  CLIENT* first = nullptr;
  CLIENT* second = nullptr;
  ASSERT_EQ(get_msg_module_channel(&first), 0);
  ASSERT_EQ(get_msg_module_channel(&second), 0);
  EXPECT_EQ(first, second);
  ASSERT_TRUE(readable_now(module.transport->xp_fd));
  int conn = checked_accept(module.transport->xp_fd, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  EXPECT_FALSE(readable_now(module.transport->xp_fd)) << "only one connection was made";
  close(conn);

  reset_transport_state();
  PeerChannelAddress nowhere{1, 1, 0x40000301, 1, {}, 4};
  set_msg_module_address("mm", &nowhere);
  CLIENT* none = first;
  EXPECT_EQ(get_msg_module_channel(&none), -1);
  EXPECT_EQ(none, nullptr);
}

TEST_F(NoPortmapper, AnUnknownHostNameFailsTheLocalAddressWithoutEndingTheProcess) {
  HostName name("brantel-no-such-host");
  ASSERT_TRUE(name.ok());
  sockaddr_storage address{};
  socklen_t len = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(get_myaddress(&address, &len));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("get_myaddress: btk_gethostbyname"), std::string::npos);
  EXPECT_FALSE(real_pmap_set(0x40000400, 1, IPPROTO_TCP, 900));
}

TEST_F(NoPortmapper, ALongHostNameStillReachesTheMessageModule) {
  MessageModule module(0x40000500);
  ASSERT_TRUE(module.ready());
  {
    HostName name(std::string(40, 'h') + ".example");
    ASSERT_TRUE(name.ok());
    CLIENT* client = nullptr;
    EXPECT_EQ(get_msg_module_channel(&client), 0);
    EXPECT_NE(client, nullptr);
    EXPECT_TRUE(readable_now(module.transport->xp_fd)) << "connected through the loopback address";
  }
}

// The client connects from a reserved port, as the library's TCP client does; with every
// reserved port taken it still connects, from an ephemeral one.
TEST_F(NoPortmapper, RpcClientConnectsFromAReservedPortWhenItCan) {
  MessageModule module(0x40000700);
  ASSERT_TRUE(module.ready());
  auto client_port = [](CLIENT* client) {
    int fd = -1;
    clnt_control(client, CLGET_FD, reinterpret_cast<char*>(&fd));
    return ntohs(bound_address(fd).sin_port);
  };
  CLIENT* reserved = rpc_client_create("localhost", 0x40000700, 1);
  ASSERT_NE(reserved, nullptr);
  EXPECT_GE(client_port(reserved), kReservedPortFirst);
  EXPECT_LE(client_port(reserved), kReservedPortLast);
  destroy_rpc_client(reserved);

  std::vector<int> held;
  for (int port = kReservedPortFirst; port <= kReservedPortLast; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = ipv4("127.0.0.1", static_cast<uint16_t>(port));
    if (bind(fd, sa(&address), sizeof address) == 0) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  CLIENT* ephemeral = rpc_client_create("localhost", 0x40000700, 1);
  ASSERT_NE(ephemeral, nullptr) << clnt_spcreateerror("rpc_client_create");
  EXPECT_GT(client_port(ephemeral), kReservedPortLast);
  destroy_rpc_client(ephemeral);
  for (int fd : held) close(fd);
}

TEST_F(NoPortmapper, APeerClosingTheConnectionDoesNotEndTheProcess) {
  signal(SIGPIPE, SIG_DFL);
  MessageModule module(0x40000600);
  ASSERT_TRUE(module.ready());
  CLIENT* client = rpc_client_create("localhost", 0x40000600, 1);
  ASSERT_NE(client, nullptr);
  int conn = checked_accept(module.transport->xp_fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  close(conn);
  const timeval wait{1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(clnt_call(client, 1, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
                        reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr, wait),
              RPC_SUCCESS);
  }
  destroy_rpc_client(client);
}

// Listeners bind 127.0.0.1 while the loopback restriction is on (the default); the host
// name resolves to 127.0.1.1. The message-module client and the callback address we
// advertise must both be the loopback address, or nobody reaches our listeners.
TEST_F(DebianHosts, OwnAddressesAreTheLoopbackAddressWhileRestricted) {
  char name[256] = {};
  ASSERT_TRUE(tk_get_hostname(name, sizeof name));
  sockaddr_storage resolved{};
  socklen_t resolved_len = 0;
  ASSERT_TRUE(tk_gethostbyname(name, &resolved, &resolved_len));
  ASSERT_EQ(host_text(*reinterpret_cast<sockaddr_in*>(&resolved)), "127.0.1.1") << "the fixture's premise";

  MessageModule module(0x40000800);
  ASSERT_TRUE(module.ready());
  EXPECT_EQ(host_text(bound_address(module.transport->xp_fd)), "127.0.0.1");
  CLIENT* client = nullptr;
  EXPECT_EQ(get_msg_module_channel(&client), 0);
  EXPECT_NE(client, nullptr);
  EXPECT_TRUE(readable_now(module.transport->xp_fd)) << "the message module's listener was reached";

  struct Case {
    const char* what;
    int32_t mode;
    const char* restriction;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"IPv4, restricted", kIpv4OnlyMode, nullptr, {127, 0, 0, 1}},
      {"IPv6, restricted", kIpv6Mode, "yes", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"IPv4, not restricted: what the name resolves to", kIpv4OnlyMode, "no", {127, 0, 1, 1}},
  };
  const int32_t old_mode = get_ipv6_mode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackSetting restriction(c.restriction);
    set_ipv6_mode(c.mode);
    PeerChannelAddress advertised{};
    make_sunrpc_add(&advertised, 0x40000801, nullptr, 0);
    EXPECT_EQ(advertised.address_type, 1);
    ASSERT_EQ(advertised.netaddr_length, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(std::memcmp(advertised.netaddr, c.bytes.data(), c.bytes.size()), 0);
  }
  set_ipv6_mode(old_mode);
}

TEST_F(AcceptingPortmapper, ASecondRegistrationIsCheckedBeforeItIsSent) {
  EXPECT_TRUE(use_real_portmapper());
  EXPECT_TRUE(portmapper_overwrites());
  ASSERT_TRUE(pmap_set(0x40000100, 1, IPPROTO_TCP, 900));
  EXPECT_FALSE(pmap_set(0x40000100, 1, IPPROTO_TCP, 901)) << "already has a port";
  EXPECT_EQ(lookup("127.0.0.1", 0x40000100, 1, IPPROTO_TCP), 900);
  EXPECT_TRUE(pmap_set(0x40000100, 2, IPPROTO_TCP, 902));
}

TEST_F(RealPortmapper, ProbeFindsItAndLeavesNothingBehind) {
  EXPECT_TRUE(pm_is_portmapper_port_busy());
  EXPECT_TRUE(use_real_portmapper());
  EXPECT_FALSE(portmapper_overwrites()) << "this portmapper refuses a second registration";
  sockaddr_in local = ipv4("127.0.0.1");
  EXPECT_EQ(real_pmap_getport(sa(&local), sizeof local, kProbeProgram, 1, IPPROTO_TCP), 0);
}

TEST_F(RealPortmapper, RegistrationAndLookupGoThroughIt) {
  ASSERT_TRUE(use_real_portmapper());
  ASSERT_TRUE(pmap_set(0x40000100, 1, IPPROTO_TCP, 900));
  EXPECT_EQ(lookup("127.0.0.1", 0x40000100, 1, IPPROTO_TCP), 900);
  EXPECT_EQ(lookup("127.0.0.2", 0x40000100, 1, IPPROTO_TCP), 900) << "asked at 127.0.0.2:111";
  EXPECT_EQ(nt_reg_pmap_get(0x40000100, 1, IPPROTO_TCP), 0) << "the registry map is not used";
  EXPECT_FALSE(pmap_set(0x40000100, 1, IPPROTO_TCP, 901));
  EXPECT_TRUE(pmap_unset(0x40000100, 1));
  EXPECT_EQ(lookup("127.0.0.1", 0x40000100, 1, IPPROTO_TCP), 0);
}

TEST_F(RealPortmapper, TransientProgramWithTwoVersionsAndRollBack) {
  ASSERT_TRUE(use_real_portmapper());
  SVCXPRT* service = create_tcp_service_transport();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(register_transient_program(service, 2, no_service, IPPROTO_TCP), 0x40000000u);
  EXPECT_EQ(lookup("127.0.0.1", 0x40000000, 1, IPPROTO_TCP), service->xp_port);
  EXPECT_EQ(lookup("127.0.0.1", 0x40000000, 2, IPPROTO_TCP), service->xp_port);

  // A second service (another port) finds 0x40000000 taken. Version 2 of the next
  // number is held elsewhere: its version 1 is taken back and the search goes on.
  SVCXPRT* second = create_tcp_service_transport();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(real_pmap_set(0x40000001, 2, IPPROTO_TCP, 999));
  EXPECT_EQ(register_transient_program(second, 2, no_service, IPPROTO_TCP), 0x40000002u);
  EXPECT_EQ(lookup("127.0.0.1", 0x40000002, 1, IPPROTO_TCP), second->xp_port);
  // This portmapper answers a lookup with any version's port, so the proof that version 1
  // is free again is that another port can now register it.
  EXPECT_TRUE(real_pmap_set(0x40000001, 1, IPPROTO_TCP, 998)) << "version 1 was taken back";
  EXPECT_TRUE(real_pmap_unset(0x40000001, 1));

  unregister_rpc_service(0x40000000, 1);
  unregister_rpc_service(0x40000000, 2);
  EXPECT_EQ(lookup("127.0.0.1", 0x40000000, 1, IPPROTO_TCP), 0);
  svc_destroy(second);
  svc_destroy(service);
}

// Stands for a test that never ends; the runner must stop it and everything it started.
TEST(NamespaceRunner, HangsWhenAsked) {
  if (!in_namespace("hang")) GTEST_SKIP() << "runs inside a namespace that tests the runner";
  for (;;) pause();
}
