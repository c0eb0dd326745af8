// The engine on the whole toolkit road against the simulated host, a separate process
// with its own message module, and this process's own simulated message module: the
// toolkit entry points run through the client core and the engine over real RPC and
// TCP; what the worker sent is read back from the host's event log.
#include <rpc/rpc.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/named_mutex.h"
#include "tests/session/engine/engine_env.h"
#include "tests/support/sim_peers.h"
#include "sim/session/host_process.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

using nlohmann::json;

namespace {

constexpr int kWait = 20000;
const model_handle kBracket = reinterpret_cast<model_handle>(0x00005EED00001000ull);

// The calls' time-out (read once per process): short enough for the time-out cases.
[[maybe_unused]] const int kShortCalls = setenv("BRANTEL_RPC_CLIENT_TIMEOUT", "10", 1);

// The communication-layer start's edges: the inbound service is opened here, and no
// message module is launched.
int32_t channel_up() { return 1; }
int32_t module_up(int32_t) { return 1; }

int32_t program_for_module() {
  static int counter = 0;
  return 0x4C000000 + static_cast<int32_t>((getpid() % 100000) * 16 + (counter++ % 16));
}

class SimHostEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    install_lower_layer_tables();
    session_layer_ops ops = get_session_layer_ops();
    ops.open_in_channel = channel_up;
    ops.launch_msg_module = module_up;
    set_session_layer_ops(ops);
    reset_rpc_tables();
    ASSERT_EQ(setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                   xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                   max_result_record_size(), 1832, 1096, 322, 0),
              1);
    ASSERT_NE(open_callback_service(), 0);
    // This process's own message module and the lock it shares with it.
    const int32_t program = program_for_module();
    char name[64];
    msg_module_lock_name(program, 2, static_cast<int32_t>(getpid()), name, sizeof name);
    lock_ = named_mutex_create(name);
    ASSERT_NE(lock_, nullptr);
    set_msg_module_handle(lock_);
    module_ = std::make_unique<SimModuleProcess>(program, std::vector<std::string>{});
    ASSERT_TRUE(module_->wait_ready());
    PeerChannelAddress own_mm = module_->address();
    set_msg_module_address("test", &own_mm);
    set_local_incarnation_number(4321);
    set_msg_module_alive(1);

    host_ = std::make_unique<HostProcess>(registry_->path());
    ASSERT_TRUE(host_->started());
    const json ready = host_->wait_for("ready", kWait);
    ASSERT_FALSE(ready.is_null());
    host_mm_ = loopback_channel_address(ready["mm"]["program"].get<int32_t>());
    ASSERT_EQ(add_host_peer("Host", &host_mm_, &host_peer_), 1);
    set_prod_client_mode(0, 0);  // each call once: its status is the engine's
    set_default_peer_handle(host_peer_, 0);
    set_default_peer_enabled(1);
    set_last_comm_status(0);
  }
  void TearDown() override {
    // What the host saw, for the failure's report.
    if (HasFailure() && host_ != nullptr) {
      drain_events();
      for (const json& e : host_->seen()) std::fprintf(stderr, "host event %s\n", e.dump().c_str());
    }
    if (host_ != nullptr) {
      host_->send(R"({"cmd":"quit"})");
      host_->wait_exit(kWait);
      host_.reset();
    }
    reset_all_peers();
    set_default_peer_enabled(0);
    set_default_peer_handle(peer_handle{-1, -1}, 0);
    reset_rpc_tables();
    set_session_layer_ops(session_layer_ops{});
    reset_transport_state();
    set_msg_module_handle(nullptr);
    module_.reset();
    named_mutex_close(lock_);
    EngineTest::TearDown();
  }
  void command(const std::string& line) {
    ASSERT_TRUE(host_->send(line));
    const json answer = host_->wait_for("ok", kWait, [](const json& e) { return true; });
    ASSERT_FALSE(answer.is_null()) << line;
  }
  // One toolkit call: TK status and the engine's status.
  std::pair<TkError, int32_t> current_model(model_handle* model) {
    const TkError status = TkMdlCurrentGet(model);
    int32_t comm = -1;
    get_last_comm_status(&comm);
    return {status, comm};
  }
  size_t count_events(const std::string& name, const std::function<bool(const json&)>& match = nullptr) {
    size_t n = 0;
    for (const json& e : host_->seen()) n += e.value("event", "") == name && (match == nullptr || match(e)) ? 1 : 0;
    return n;
  }
  // Reads the host's events until the quiet time passes with none.
  void drain_events(int quiet_ms = 300) {
    while (!host_->next_event(quiet_ms).is_null()) {
    }
  }
  void expect_clean_layer() {
    EXPECT_EQ(session_stack_depth(), 0);
    EXPECT_FALSE(in_session());
    EXPECT_EQ(msg_module_alive(), 1);
  }
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<SimModuleProcess> module_;
  NamedMutex* lock_ = nullptr;
  PeerChannelAddress host_mm_{};
  peer_handle host_peer_{-1, -1};
};

TEST_F(SimHostEngineTest, ASimpleCallInBothReplyModes) {
  model_handle model = nullptr;
  auto [status, comm] = current_model(&model);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(comm, 0);
  EXPECT_EQ(model, kBracket);
  expect_clean_layer();

  command(R"({"cmd":"answer","mode":"ack_with_reply"})");
  model = nullptr;
  std::tie(status, comm) = current_model(&model);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(comm, 0);
  EXPECT_EQ(model, kBracket);
  expect_clean_layer();
  drain_events();
  // Both calls went out as QUESTIONs; the second was answered inside its acknowledgement.
  EXPECT_EQ(count_events("packet", [](const json& e) { return e.value("dir", "") == "in" && e["data_kind"] == 0; }),
            2u);
  EXPECT_EQ(count_events("answered", [](const json& e) { return e.value("outcome", "") == "ack_with_reply"; }), 1u);
}

// The filter and action of a visit, which read a value through a nested toolkit call.
std::vector<std::string> g_visited;
TkError filter(parameter_ref* param, void*) {
  g_visited.push_back("filter");
  return 0;
}
TkError action(parameter_ref* param, TkError, void*) {
  TkParamvalue value{};
  const TkError nested = TkParameterScaledvalueGet(param, &value);
  g_visited.push_back(nested == 0 ? "action" : "action-failed");
  return 0;
}

TEST_F(SimHostEngineTest, CallbacksAreServedInOrderAndANestedCallSendsNoSessionRequest) {
  for (int mrc : {0, 1}) {
    g_visited.clear();
    command(R"({"cmd":"answer","function":690,"callback_mrc":)" + std::to_string(mrc) + "}");
    model_item owner{};
    ASSERT_EQ(TkMdlToModelitem(kBracket, &owner), 0);
    drain_events();
    const size_t requests_before = count_events("session_message", [](const json& e) { return e["msg_type"] == "REQUEST"; });
    EXPECT_EQ(TkParameterVisit(&owner, filter, action, nullptr), 0) << "mrc " << mrc;
    drain_events();
    // Six parameters, each filter then action, each action with its nested call.
    ASSERT_EQ(g_visited.size(), 12u) << "mrc " << mrc;
    for (size_t i = 0; i < g_visited.size(); i += 2) {
      EXPECT_EQ(g_visited[i], "filter");
      EXPECT_EQ(g_visited[i + 1], "action");
    }
    // One session request for the visit (none for the nested calls), none for the model item.
    const size_t requests = count_events("session_message", [](const json& e) { return e["msg_type"] == "REQUEST"; });
    EXPECT_EQ(requests - requests_before, 1u) << "mrc " << mrc;
    // Each call back was answered the way its may_return_callback asks: a later reply
    // transfer (0) or the reply inside the acknowledgement (1).
    const std::string outcome = mrc == 0 ? "reply" : "ack_with_reply";
    EXPECT_EQ(count_events("host_call_result",
                           [&](const json& e) { return e["mrc"] == mrc && e.value("outcome", "") == outcome; }),
              12u)
        << "mrc " << mrc;
    expect_clean_layer();
  }
}

TEST_F(SimHostEngineTest, NegotiationOutcomes) {
  struct Case {
    const char* what;
    std::string setup;
    int32_t comm;
  };
  const Case cases[] = {
      {"rejected", R"({"cmd":"on_request","action":"reject","count":0})", 1},
      {"aborted", R"({"cmd":"on_request","action":"abort","count":1})", 6},
      {"not answered", R"({"cmd":"on_request","action":"ignore","count":1})", 7},
  };
  for (const Case& c : cases) {
    command(c.setup);
    model_handle model = nullptr;
    const auto [status, comm] = current_model(&model);
    EXPECT_NE(status, 0) << c.what;
    EXPECT_EQ(comm, c.comm) << c.what;
    EXPECT_EQ(model, nullptr) << c.what;
    expect_clean_layer();
    command(R"({"cmd":"clear_plans"})");
    // The next call is served.
    const auto [next_status, next_comm] = current_model(&model);
    EXPECT_EQ(next_status, 0) << c.what;
    EXPECT_EQ(next_comm, 0) << c.what;
  }

  // A host whose module is not alive: 2, and nothing reaches the host.
  drain_events();
  const size_t packets = count_events("packet");
  command(R"({"cmd":"mm","switch":"alive=0"})");
  model_handle model = nullptr;
  auto [status, comm] = current_model(&model);
  EXPECT_EQ(comm, 2);
  command(R"({"cmd":"mm","switch":"alive=1"})");
  ASSERT_EQ(add_host_peer("Host", &host_mm_, &host_peer_), 1);  // the dead peer was dropped
  set_default_peer_handle(host_peer_, 0);

  // This process's module not marked alive: 8 at once, no call.
  set_msg_module_alive(0);
  std::tie(status, comm) = current_model(&model);
  EXPECT_EQ(comm, 8);
  drain_events();
  EXPECT_EQ(count_events("packet"), packets);
}

TEST_F(SimHostEngineTest, AQuestionOnAnInterfaceWithoutServiceIsAbortedWithReasonThree) {
  command(R"({"cmd":"answer","during_interface":0,"during_function":598,"during_mrc":1})");
  model_handle model = nullptr;
  const auto [status, comm] = current_model(&model);
  EXPECT_EQ(comm, 4);
  EXPECT_NE(status, 0);
  const json abort = host_->wait_for("session_message", kWait, [](const json& e) {
    return e["msg_type"] == "ABORT" && e["reason"] == 3;
  });
  EXPECT_FALSE(abort.is_null());
  expect_clean_layer();
  EXPECT_EQ(current_model(&model).second, 0);
}

TEST_F(SimHostEngineTest, ADeadlineInsideTheSessionEndsTheCallWithFourAndAnAbort) {
  command(R"({"cmd":"answer","reply_delay_ms":20000})");
  model_handle model = nullptr;
  const auto [status, comm] = current_model(&model);
  EXPECT_EQ(comm, 4);
  const json abort = host_->wait_for("session_message", kWait, [](const json& e) { return e["msg_type"] == "ABORT"; });
  EXPECT_FALSE(abort.is_null());
  expect_clean_layer();
}

TEST_F(SimHostEngineTest, ASilentPartnerIsCheckedOnTheHundredthCycleAndGivenUp) {
  command(R"({"cmd":"answer","reply_delay_ms":20000})");
  // Once the host holds the call, its module stops being alive.
  std::thread watcher([&] {
    host_->wait_for("packet", kWait, [](const json& e) { return e.value("dir", "") == "in"; });
    host_->send(R"({"cmd":"mm","switch":"alive=0"})");
  });
  model_handle model = nullptr;
  const auto started = std::chrono::steady_clock::now();
  const auto [status, comm] = current_model(&model);
  const auto took = std::chrono::steady_clock::now() - started;
  watcher.join();
  EXPECT_EQ(comm, 2);
  // Given up on a liveness check (after 100 silent cycles of at least 20 ms), before the
  // call's own 10 s time-out.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(session_stack_depth(), 0);
}

TEST_F(SimHostEngineTest, AServeRunHandlesOneQueuedRequest) {
  // A first call makes this process known to the host.
  model_handle model = nullptr;
  ASSERT_EQ(current_model(&model).second, 0);
  // The host asks for a new session and calls the filter callback in it.
  command(R"({"cmd":"call","interface":10,"function":97,"mrc":1,"session":"new"})");
  json result;
  for (int i = 0; i < 40 && result.is_null(); ++i) {
    pump_service_requests(time_value{0, 500000}, time_value{5, 0});
    result = host_->next_event(10);
    if (!result.is_null() && result.value("event", "") != "host_call_result") result = json();
  }
  if (result.is_null()) result = host_->wait_for("host_call_result", 1000);
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result.value("outcome", ""), "ack_with_reply") << result.dump();
  expect_clean_layer();
}

TEST_F(SimHostEngineTest, HostileAnswersEndTheCallAndTheNextCallIsServed) {
  struct Case {
    const char* plan;
    int32_t comm;
  };
  const Case cases[] = {
      {R"({"cmd":"answer","mode":"system_error"})", 4},
      {R"({"cmd":"answer","mode":"garbage"})", 4},
      {R"({"cmd":"answer","mode":"garbage_reply"})", 4},
      {R"({"cmd":"answer","mode":"abort"})", 4},
      {R"({"cmd":"answer","wrong":"data_kind"})", 4},
      {R"({"cmd":"answer","wrong":"sid"})", 4},
      {R"({"cmd":"answer","wrong":"id"})", 4},
      {R"({"cmd":"answer","wrong":"function"})", 4},
      {R"({"cmd":"answer","wrong":"interface"})", 4},
      {R"({"cmd":"answer","mode":"no_answer"})", 4},
  };
  const auto aborts = [this] {
    drain_events();
    return count_events("session_message", [](const json& e) { return e["msg_type"] == "ABORT" && e["reason"] == 2; });
  };
  for (const Case& c : cases) {
    command(c.plan);
    const size_t aborts_before = aborts();
    model_handle model = nullptr;
    const auto [status, comm] = current_model(&model);
    EXPECT_NE(status, 0) << c.plan;
    EXPECT_EQ(comm, c.comm) << c.plan;
    EXPECT_EQ(model, nullptr) << c.plan;
    expect_clean_layer();
    // The worker gave the session up towards the host's module.
    EXPECT_EQ(aborts(), aborts_before + 1) << c.plan;
    const auto [next_status, next_comm] = current_model(&model);
    EXPECT_EQ(next_status, 0) << c.plan;
    EXPECT_EQ(next_comm, 0) << c.plan;
    EXPECT_EQ(model, kBracket) << c.plan;
  }
}


// Fails the test process when a call does not come back in time: a call that hangs
// would otherwise hold the whole suite.
class Watchdog {
 public:
  Watchdog(int seconds, const char* what) : thread_([this, seconds, what] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not come back within %d s\n", what, seconds);
        std::_Exit(1);
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The answer to the call names the host's own module, and that module says it is not
// alive by the time the answer is decoded: the decoding never asks it (asking would drop
// the very connection the answer is read from), the call ends and the next is served.
TEST_F(SimHostEngineTest, AnAnswerNamingTheHostsModuleIsDecodedWithoutAskingThatModule) {
  command(R"({"cmd":"answer","mode":"ack_with_reply","names":"host","ack_delay_ms":1500})");
  std::thread watcher([&] {
    host_->wait_for("packet", kWait, [](const json& e) { return e.value("dir", "") == "in"; });
    command(R"({"cmd":"mm","switch":"alive=0"})");
  });
  model_handle model = nullptr;
  std::pair<TkError, int32_t> result;
  {
    Watchdog watchdog(60, "a call answered in its acknowledgement");
    result = current_model(&model);
  }
  watcher.join();
  EXPECT_EQ(result.second, 0);
  EXPECT_EQ(model, kBracket);
  EXPECT_EQ(session_stack_depth(), 0);
  command(R"({"cmd":"mm","switch":"alive=1"})");
  EXPECT_EQ(current_model(&model).second, 0);
}

// A session request for our session whose ACCEPT cannot reach the requester's module ends
// the call it met (4), but our own module stays usable: the next call is served.
TEST_F(SimHostEngineTest, ARequesterWhoseModuleIsGoneLeavesOurModuleUsable) {
  command(R"({"cmd":"answer","reply_delay_ms":3000})");
  std::thread watcher([&] {
    host_->wait_for("packet", kWait, [](const json& e) { return e.value("dir", "") == "in"; });
    command(R"({"cmd":"send_message","type":"request","sid":"last","request_id":5,"mm":"gone"})");
  });
  model_handle model = nullptr;
  const auto [status, comm] = current_model(&model);
  watcher.join();
  EXPECT_EQ(comm, 4);
  EXPECT_EQ(msg_module_alive(), 1);
  drain_events(1000);
  model = nullptr;
  EXPECT_EQ(current_model(&model).second, 0);
  EXPECT_EQ(model, kBracket);
}

// An ACCEPT naming a session id that is none (all zero) or no id of ours (serial <= 0,
// not the COMPAT -1) is ignored; the proper ACCEPT that follows it is taken.
TEST_F(SimHostEngineTest, AnAcceptNamingNoUsableSessionIdIsIgnored) {
  for (const char* bogus : {"-4.1.1.1", "0.0.0.0"}) {
    SCOPED_TRACE(bogus);
    command(R"({"cmd":"on_request","action":"ignore","count":1})");
    std::thread watcher([&] {
      const json request = host_->wait_for("session_message", kWait, [](const json& e) {
        return e.value("msg_type", "") == "REQUEST";
      });
      const int id = request.is_null() ? 0 : request.value("request_id", 0);
      command(std::string(R"({"cmd":"send_message","type":"accept","sid":")") + bogus + R"(","request_id":)" +
              std::to_string(id < 0 ? -id : id) + "}");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      command(R"({"cmd":"send_message","type":"accept","sid":"request"})");
    });
    model_handle model = nullptr;
    const auto [status, comm] = current_model(&model);
    watcher.join();
    EXPECT_EQ(comm, 0);
    EXPECT_EQ(model, kBracket);
    expect_clean_layer();
    command(R"({"cmd":"clear_plans"})");
    drain_events();
  }
}

// The reply transfer names the host's module by another address of the same machine: it
// is taken on its session, request id, interface and function.
TEST_F(SimHostEngineTest, AReplyFromAnotherAddressOfTheHostsMachineIsTaken) {
  command(R"({"cmd":"answer","names":"alias"})");
  model_handle model = nullptr;
  const auto started = std::chrono::steady_clock::now();
  const auto [status, comm] = current_model(&model);
  EXPECT_EQ(comm, 0);
  EXPECT_EQ(model, kBracket);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  expect_clean_layer();
}

// A serve run whose requester never calls ends when its budget is spent and tells the
// requester nothing: no ABORT, and the session is not remembered as aborted.
TEST_F(SimHostEngineTest, AServeRunWhoseRequesterNeverCallsSendsNothing) {
  model_handle model = nullptr;
  ASSERT_EQ(current_model(&model).second, 0);  // the host learns this process's module
  drain_events();
  command(R"({"cmd":"request_session","timeout_s":10})");
  json accepted;
  for (int i = 0; i < 40 && accepted.is_null(); ++i) {
    pump_service_requests(time_value{0, 500000}, time_value{1, 0});
    accepted = host_->wait_for("host_request_result", 10);
  }
  ASSERT_FALSE(accepted.is_null());
  ASSERT_EQ(accepted.value("outcome", ""), "ACCEPT") << accepted.dump();
  // The serve run that accepted waits out its budget before the pump returns.
  drain_events(1500);
  EXPECT_EQ(count_events("session_message", [](const json& e) { return e.value("msg_type", "") == "ABORT"; }), 0u);
  Session_Id sid{};
  ASSERT_EQ(std::sscanf(accepted.value("sid", "").c_str(), "%d.%d.%d.%u", &sid.serial, &sid.process_id,
                        &sid.host_number, &sid.microseconds),
            4);
  int32_t reason = 0;
  EXPECT_FALSE(find_in_abort_cache(&sid, &reason));
  expect_clean_layer();
}

// A host frozen (SIGSTOP, its module with it) before or after it acknowledges the call:
// the call is answered within its time-out (10 s) and a few seconds, and once the host
// goes on the next call is served.
TEST_F(SimHostEngineTest, AFrozenHostIsAnsweredWithinTheTimeOut) {
  struct Case {
    const char* what;
    const char* plan;
    int data_kind;  // the packet after which the host freezes
    const char* dir;
  };
  const Case cases[] = {
      {"before the ACK", R"({"cmd":"answer","ack_delay_ms":3000})", 0, "in"},
      {"after the ACK", R"({"cmd":"answer","reply_delay_ms":30000})", 2, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    command(c.plan);
    drain_events();
    std::thread freezer([&] {
      host_->wait_for("packet", kWait, [&](const json& e) {
        return e.value("dir", "") == c.dir && e.value("data_kind", -1) == c.data_kind;
      });
      kill(host_->pid(), SIGSTOP);
    });
    model_handle model = nullptr;
    const auto started = std::chrono::steady_clock::now();
    const auto [status, comm] = current_model(&model);
    const auto took = std::chrono::steady_clock::now() - started;
    freezer.join();
    kill(host_->pid(), SIGCONT);
    EXPECT_NE(comm, 0);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(session_stack_depth(), 0);
    EXPECT_EQ(msg_module_alive(), 1);
    command(R"({"cmd":"clear_plans"})");
    drain_events();
    if (!peer_handle_matches(host_peer_)) {
      ASSERT_EQ(add_host_peer("Host", &host_mm_, &host_peer_), 1);
      set_default_peer_handle(host_peer_, 0);
    }
    model = nullptr;
    EXPECT_EQ(current_model(&model).second, 0);
    EXPECT_EQ(model, kBracket);
  }
}

}  // namespace
