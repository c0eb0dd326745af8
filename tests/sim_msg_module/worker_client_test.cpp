// The worker's message-module client against the simulated message module: two readings
// of the protocol written apart, meeting over real ONC RPC on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "module_process.h"
#include "tests/support/loopback_address.h"
#include "tests/support/transport_test_support.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/transport/reg_portmap.h"

namespace {

constexpr int32_t kVersion = 2;


// Builds a message whose fields follow from the three arguments alone, the rest being fixed, so a
// test can keep the sent copy and compare it with what comes back. Only type 4 carries a reason,
// 6; the other types carry 0.
mm_session_message session_message(int32_t type, int32_t serial, int32_t request_id) {
  mm_session_message m{};
  m.msg_type = type;
  m.session_id = Session_Id{serial, 4242, 7, 123456};
  m.request_id = request_id;
  m.request_address = loopback_channel_address(0x40000200, 2);
  m.msg_module_address = loopback_channel_address(0x40000201, 2);
  m.msg_module_address.netaddr[3] = 200;  // a byte above 0x7F travels as a negative XDR char
  m.reason = type == 4 ? 6 : 0;
  m.incarnation = 1700000000;
  return m;
}

// The session id and both addresses are compared byte by byte, so the 200 in the module address
// must come back as the same byte after its trip as -56.
void expect_same(const mm_session_message& got, const mm_session_message& sent) {
  EXPECT_EQ(got.msg_type, sent.msg_type);
  EXPECT_EQ(std::memcmp(&got.session_id, &sent.session_id, sizeof got.session_id), 0);
  EXPECT_EQ(got.request_id, sent.request_id);
  EXPECT_EQ(std::memcmp(&got.request_address, &sent.request_address, sizeof got.request_address), 0);
  EXPECT_EQ(std::memcmp(&got.msg_module_address, &sent.msg_module_address, sizeof got.msg_module_address), 0);
  EXPECT_EQ(got.reason, sent.reason);
  EXPECT_EQ(got.incarnation, sent.incarnation);
}

// Each test gets its own directory, log and program number in SetUp, but launches the module
// itself through start(), because the switches differ from test to test. The client exists only
// once start() has seen the module ready.
class WorkerClientAndModule : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_temp_dir();
    ASSERT_FALSE(work_.empty());
    log_ = work_ + "/mm.log";
    program_ = fresh_program();
  }
  // Runs after failed assertions too, so the client may still be null. The module is ended before
  // the directory holding its log is removed.
  void TearDown() override {
    if (client_ != nullptr) clnt_destroy(client_);
    module_.kill_and_reap();
    remove_tree(work_);
  }
  void start(const std::vector<std::string>& switches) {
    // Numbers travel as decimal text: 0x40000100 reaches the module as "1073742080". The switches
    // must follow these fixed arguments.
    std::vector<std::string> argv{SIM_MSG_MODULE_PATH, std::to_string(program_), std::to_string(kVersion),
                                  std::to_string(getpid()), std::to_string(0x40000100), "1"};
    argv.insert(argv.end(), switches.begin(), switches.end());
    module_ = spawn(argv, {"BRANTEL_SIM_MM_LOG=" + log_});
    ASSERT_TRUE(module_.started());
    // The client is created only after the module has logged that it is ready, as a connection
    // tried before that could find nobody serving.
    ASSERT_TRUE(wait_until([&] { return read_file(log_).find("event=ready") != std::string::npos; },
                           std::chrono::seconds(20)));
    const PeerChannelAddress address = loopback_channel_address(program_, kVersion);
    client_ = peer_channel_client_create(&address);
    ASSERT_NE(client_, nullptr);
  }

  TempRegistryDir registry_;
  std::string work_;
  std::string log_;
  int32_t program_ = 0;
  sim_spawn::Child module_;
  CLIENT* client_ = nullptr;
};

TEST_F(WorkerClientAndModule, StartCallsQueueRoundTripAndShutdown) {
  start({"incarnation=808"});

  int32_t module_version = 0;
  ASSERT_EQ(mm_version_check(client_, 3, &module_version), 1);
  EXPECT_EQ(module_version, 3);

  mm_request init{};
  init.type = SM_TYPE_INITIALIZE;
  init.u.init = mm_initialize_args{0, 1700000001, 2};
  mm_reply* reply = mm_initialize_1(&init, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, SM_TYPE_INITIALIZE);
  // The module is new for this test, so the first session number it hands out is 1.
  EXPECT_EQ(reply->u.session_number, 1);

  mm_request alive{};
  alive.type = SM_TYPE_ARE_YOU_ALIVE;
  reply = mm_are_you_alive_1(&alive, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, SM_TYPE_ARE_YOU_ALIVE);
  // The value is the one from the incarnation=808 switch; the replies to the messages below must
  // carry it too.
  EXPECT_EQ(reply->u.incarnation, 808);

  // The two messages differ in type, serial and request id so that each lookup below can match
  // just one of them. They are sent in this order and get queue ids 1 and 2.
  const mm_session_message request = session_message(1, 2, -3);
  const mm_session_message accept = session_message(2, 8, 5);
  for (const mm_session_message* m : {&request, &accept}) {
    mm_request send{};
    send.type = SM_TYPE_MESSAGE;
    send.u.message = *m;
    reply = mm_message_1(&send, client_);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, SM_TYPE_MESSAGE);
    EXPECT_EQ(reply->u.incarnation, 808);
  }

  mm_request peek{};
  peek.type = SM_TYPE_PEEK_REQUESTS;
  reply = mm_peek_requests_1(&peek, client_);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->type, SM_TYPE_PEEK_REQUESTS);
  // Two messages were sent but only the type 1 message is listed. The count and the pointer are
  // asserted before entries[0] is read.
  ASSERT_EQ(reply->u.requests.count, 1);
  ASSERT_NE(reply->u.requests.entries, nullptr);
  EXPECT_EQ(reply->u.requests.entries[0].queue_id, 1);
  expect_same(reply->u.requests.entries[0].message, request);
  // Frees what the decoding allocated inside the reply, here the entries array, and not the reply
  // structure itself. The entries must not be read after this.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_mm_reply), reinterpret_cast<char*>(reply));

  mm_request by_id{};
  by_id.type = kSmTypeGetNextForRequest;
  // 5 is the request id of the accept message, so the answer must be queue id 2 with that message
  // unchanged.
  by_id.u.request_id = 5;
  reply = mm_get_next_request_id_1(&by_id, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, kSmTypeGetNextForRequest);
  EXPECT_EQ(reply->u.queued.queue_id, 2);
  expect_same(reply->u.queued.message, accept);

  mm_request by_session{};
  by_session.type = SM_TYPE_GET_NEXT_SESSION;
  // The lookup comes before the delete of queue id 1 below; after it, an empty answer would say
  // nothing about how requests are treated.
  by_session.u.session_id = request.session_id;
  reply = mm_get_next_session_1(&by_session, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, SM_TYPE_GET_NEXT_SESSION);
  EXPECT_EQ(reply->u.queued.queue_id, 0);  // a request is not handed out by session

  mm_request del{};
  del.type = SM_TYPE_DELETE;
  // Names the request by the queue id that the peek reported.
  del.u.queue_id = 1;
  reply = mm_delete_1(&del, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, SM_TYPE_DELETE);

  mm_request version{};
  version.type = kSmTypeGetVersion;
  version.u.comm_version = 2;
  reply = mm_get_version_2(&version, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, kSmTypeGetVersion);
  EXPECT_EQ(reply->u.comm_version, 2);

  mm_request shutdown{};
  shutdown.type = kSmTypeShutdown;
  shutdown.u.shutdown_flag = FALSE;
  reply = mm_shutdown_1(&shutdown, client_);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, kSmTypeShutdown);
  // The module has to end by itself after the call: no signal is sent, and wait_exit would give -1
  // if it had to kill it. The registration is looked up only after that exit.
  EXPECT_EQ(wait_exit(module_, std::chrono::seconds(20)), 0);
  EXPECT_EQ(nt_reg_pmap_get(program_, kVersion, IPPROTO_TCP), 0);
}

TEST_F(WorkerClientAndModule, APeekCountThatLiesFailsTheCallWithoutHarm) {
  start({});
  // One queued message gives the peek a true count of 1, so peek_count=5 announces four entries
  // that are not in the reply.
  mm_request send{};
  send.type = SM_TYPE_MESSAGE;
  send.u.message = session_message(1, 2, -3);
  ASSERT_NE(mm_message_1(&send, client_), nullptr);

  // More entries announced than sent, and a count far above any bound.
  for (const char* count : {"peek_count=5", "peek_count=2147483647"}) {
    SCOPED_TRACE(count);
    // A fresh client per case: the stream of a failed decode is not reused.
    clnt_destroy(client_);
    const PeerChannelAddress address = loopback_channel_address(program_, kVersion);
    client_ = peer_channel_client_create(&address);
    ASSERT_NE(client_, nullptr);
    // The module's control procedure: an XDR string in, an int out.
    char* text = const_cast<char*>(count);
    int applied = 0;
    timeval timeout{30, 0};
    // xdr_wrapstring codes through a pointer to the string pointer, hence &text and not text.
    ASSERT_EQ(clnt_call(client_, 99, reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&text),
                        reinterpret_cast<xdrproc_t>(xdr_int), reinterpret_cast<char*>(&applied), timeout),
              RPC_SUCCESS);
    // Makes sure the switch took effect; otherwise the null below could not be put down to the
    // false count.
    ASSERT_EQ(applied, 1);
    mm_request peek{};
    peek.type = SM_TYPE_PEEK_REQUESTS;
    // A null reply is how the client reports the failed decode. The second round also shows that
    // the module still answers and that this process survived the first.
    EXPECT_EQ(mm_peek_requests_1(&peek, client_), nullptr);
  }
}

}  // namespace
