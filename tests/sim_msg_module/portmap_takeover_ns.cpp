// Run only inside an isolated network namespace with a real portmapper of its own
// (started by ModuleWithRealPortmapper in sim_msg_module_tests): the module takes over
// the number its launcher reserved at the portmapper, serves on it, and unregisters it
// when it ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "module_process.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/transport/socket_layer.h"

namespace {

struct TwoInts {
  int32_t type;
  int32_t value;
};

// The fields are coded in wire order, type before value; a failure on the first skips the second.
bool_t xdr_two_ints(XDR* xdrs, TwoInts* out) { return xdr_int32_t(xdrs, &out->type) && xdr_int32_t(xdrs, &out->value); }

TEST(InsideRealPortmapper, ModuleTakesOverTheReservedNumberAndUnregistersAtTheEnd) {
  const char* kind = std::getenv("BRANTEL_TEST_NS");
  // These checks stop the test before it touches any portmapper when it runs outside its
  // namespace. The null check comes first because ASSERT_STREQ alone would not say that the
  // variable is unset.
  ASSERT_NE(kind, nullptr);
  ASSERT_STREQ(kind, "rpcbind");
  ASSERT_TRUE(use_real_portmapper());
  const int32_t program = fresh_program();
  const sockaddr_in local = ipv4("127.0.0.1");
  // The launcher's reservation: the number with a port that nobody serves.
  ASSERT_TRUE(real_pmap_set(static_cast<uint32_t>(program), 2, IPPROTO_TCP, 5678));

  const std::string work = make_temp_dir();
  const std::string log = work + "/mm.log";
  sim_spawn::Child module = spawn({SIM_MSG_MODULE_PATH, std::to_string(program), "2", std::to_string(getpid()),
                                   "1073742080", "1", "incarnation=42"},
                                  {"BRANTEL_SIM_MM_LOG=" + log});
  ASSERT_TRUE(module.started());
  // The log is polled until the module reports itself ready; a port lookup made earlier could
  // still find the reserved 5678.
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("event=ready") != std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(log);
  const uint16_t port = real_pmap_getport(sa(&local), sizeof local, static_cast<uint32_t>(program), 2, IPPROTO_TCP);
  // A port of 0 means the number is not registered, and 5678 would mean the launcher's reservation
  // is still in place.
  EXPECT_NE(port, 0);
  EXPECT_NE(port, 5678);

  sockaddr_in target = ipv4("127.0.0.1", port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, sa(&target), sizeof target), 0);
  netbuf server{};
  server.buf = &target;
  server.len = server.maxlen = sizeof target;
  // The client works on the socket connected above and does not own it, so clnt_destroy is
  // followed by a close of fd. The two zeros ask for the default buffer sizes.
  CLIENT* client = clnt_vc_create(fd, &server, static_cast<uint32_t>(program), 2, 0, 0);
  ASSERT_NE(client, nullptr);
  int32_t alive_type = 2;
  TwoInts reply{};
  timeval timeout{30, 0};
  EXPECT_EQ(clnt_call(client, 2, reinterpret_cast<xdrproc_t>(xdr_int32_t), reinterpret_cast<char*>(&alive_type),
                      reinterpret_cast<xdrproc_t>(xdr_two_ints), reinterpret_cast<char*>(&reply), timeout),
            RPC_SUCCESS);
  EXPECT_EQ(reply.type, 2);
  // The 42 is the incarnation given on the module's command line, which shows that this module
  // answered.
  EXPECT_EQ(reply.value, 42);
  clnt_destroy(client);
  close(fd);

  module.signal(SIGTERM);
  EXPECT_EQ(wait_exit(module, std::chrono::seconds(30)), 0);
  // Asked only after the exit was seen, because the module removes its registration while ending;
  // 0 means none is left.
  EXPECT_EQ(real_pmap_getport(sa(&local), sizeof local, static_cast<uint32_t>(program), 2, IPPROTO_TCP), 0);
  remove_tree(work);
}

}  // namespace
