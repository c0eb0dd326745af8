// Prints, for a few kinds of toolkit call, the mean time of a call and of each RPC round
// trip it takes (the worker's session request, its call, the host's calls back and reply
// transfer, as the simulated host's event log counts them). An engine that slept while
// input was ready would show at least one 20 ms input wait per round trip; one that
// never does shows the loopback round trip. A benchmark, not a test: it prints figures.
//   bench_session_round_trip [calls per kind, default 50]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/named_mutex.h"
#include "platform/net_mode.h"
#include "tests/support/sim_peers.h"
#include "sim/session/host_process.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "tests/support/loopback_address.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const model_handle kBracket = reinterpret_cast<model_handle>(0x00005EED00001000ull);

// The communication-layer start's edges: the inbound service is opened here, and no
// message module is launched.
int32_t channel_up() { return 1; }
int32_t module_up(int32_t) { return 1; }

TkError visit_filter(parameter_ref*, void*) { return 0; }
TkError visit_action(parameter_ref* param, TkError, void*) {
  TkParamvalue value{};
  return TkParameterScaledvalueGet(param, &value) == 0 ? 0 : -1;
}

// Round trips the host's log shows: session requests and the worker's packets to the
// host, and the host's calls and reply transfers to the worker.
size_t round_trips(HostProcess& host, size_t from) {
  size_t n = 0;
  const auto& seen = host.seen();
  for (size_t i = from; i < seen.size(); ++i) {
    const json& e = seen[i];
    const std::string name = e.value("event", "");
    if (name == "session_message" && e.value("msg_type", "") == "REQUEST") ++n;
    if (name == "packet" && e.value("dir", "") == "in") ++n;
    if (name == "packet" && e.value("dir", "") == "out" &&
        (e.value("kind", "") == "QUESTION" || e.value("kind", "") == "REPLY_TRANSFER"))
      ++n;
  }
  return n;
}

void drain(HostProcess& host) {
  while (!host.next_event(200).is_null()) {
  }
}

void measure(HostProcess& host, const char* what, int calls, const std::function<bool()>& call) {
  drain(host);
  const size_t from = host.seen().size();
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) failed += call() ? 0 : 1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  drain(host);
  const size_t trips = round_trips(host, from);
  std::printf("%-34s calls %4d  failed %2d  ms/call %8.3f  round trips/call %5.1f  ms/round trip %7.3f\n", what,
              calls, failed, ms / calls, static_cast<double>(trips) / calls, trips > 0 ? ms / trips : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  char dir_template[] = "/tmp/brantel-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  chmod(dir, 0700);
  setenv("BRANTEL_REGISTRY_DIR", dir, 1);
  set_ipv6_mode(kIpv4OnlyMode);

  install_lower_layer_tables();
  session_layer_ops ops = get_session_layer_ops();
  ops.open_in_channel = channel_up;
  ops.launch_msg_module = module_up;
  set_session_layer_ops(ops);
  if (setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args, xdr_call_result,
                           xdr_revcall_args, xdr_revcall_result, max_args_record_size(), max_result_record_size(),
                           1832, 1096, 322, 0) != 1) {
    std::fprintf(stderr, "RPC table set-up failed\n");
    return 1;
  }
  SVCXPRT* service = create_tcp_service_transport();
  const unsigned long program = register_transient_program(service, 2, peer_dispatch_sunrpc_VER_2_0, IPPROTO_TCP);
  PeerChannelAddress own = loopback_channel_address(static_cast<int32_t>(program));
  register_cback_service_address("bench", &own);

  const int32_t module_program = 0x4D000000 + static_cast<int32_t>(getpid() % 100000) * 4;
  char lock_name[64];
  msg_module_lock_name(module_program, 2, static_cast<int32_t>(getpid()), lock_name, sizeof lock_name);
  NamedMutex* lock = named_mutex_create(lock_name);
  set_msg_module_handle(lock);
  int code = 0;
  {
    SimModuleProcess module(module_program, {});
    if (!module.wait_ready()) {
      std::fprintf(stderr, "message module did not start\n");
      return 1;
    }
    PeerChannelAddress own_mm = module.address();
    set_msg_module_address("bench", &own_mm);
    set_local_incarnation_number(4321);
    set_msg_module_alive(1);

    HostProcess host(dir);
    const json ready = host.wait_for("ready", 20000);
    if (ready.is_null()) {
      std::fprintf(stderr, "simulated host did not start\n");
      return 1;
    }
    PeerChannelAddress host_mm = own;
    host_mm.rpcnum = ready["mm"]["program"].get<int32_t>();
    peer_handle host_peer{-1, -1};
    add_host_peer("Host", &host_mm, &host_peer);
    set_prod_client_mode(0, 1);
    set_default_peer_handle(host_peer, 0);
    set_default_peer_enabled(1);

    model_handle model = nullptr;
    TkMdlCurrentGet(&model);  // the first call settles the host's comm version
    measure(host, "current model, reply as transfer", calls, [&] { return TkMdlCurrentGet(&model) == 0; });
    host.send(R"({"cmd":"answer","mode":"ack_with_reply","count":0})");
    measure(host, "current model, reply in the ack", calls, [&] { return TkMdlCurrentGet(&model) == 0; });
    host.send(R"({"cmd":"clear_plans"})");
    model_item owner{};
    TkMdlToModelitem(kBracket, &owner);
    measure(host, "visit, 12 calls back, 6 nested", std::max(1, calls / 5),
            [&] { return TkParameterVisit(&owner, visit_filter, visit_action, nullptr) == 0; });
    host.send(R"({"cmd":"quit"})");
    code = host.wait_exit(20000) == 0 ? 0 : 1;
    reset_connection_state();
  }
  named_mutex_close(lock);
  unregister_rpc_service(program, 1);
  unregister_rpc_service(program, 2);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return code;
}
