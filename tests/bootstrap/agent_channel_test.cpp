#include "connect/bootstrap/agent_channel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "agent_wire_fixtures.h"
#include "bootstrap_temp_dir.h"
#include "connect/bootstrap/name_service_request.h"

namespace {

// A connected socket pair: the channel's end and the test's "agent" end.
struct socket_pair {
  int ours = -1;
  int agent = -1;
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      agent = fds[1];
    }
  }
  ~socket_pair() {
    if (ours >= 0) close(ours);
    if (agent >= 0) close(agent);
  }
  // Hands our end to a channel.
  int release() {
    int fd = ours;
    ours = -1;
    return fd;
  }
  void agent_writes(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(write(agent, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads exactly n bytes from the agent's end (generous deadline).
  std::vector<uint8_t> agent_reads(size_t n) const {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{agent, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t r = read(agent, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
};

constexpr int kLong = 10000;  // a deadline that only a hang reaches

// Sets (or removes) an environment variable for the scope.
struct scoped_env {
  std::string name;
  std::optional<std::string> old;
  scoped_env(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    if (value != nullptr) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~scoped_env() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

}  // namespace

TEST(AgentChannel, SendWritesTheWholeEnvelopeAndReceiveReadsFrames) {
  socket_pair pair;
  agent_channel channel(pair.release());
  agent_envelope request;
  request.session_value = 7;
  request.envelope_id = 0x0000000100000002ull;
  request.header_data = make_session_header(kMsgKindRequest, kMsgGetNMSPortRequest);
  ASSERT_EQ(channel.send(request, kLong), E_OK);
  EXPECT_EQ(pair.agent_reads(158), nms_request_fixture());

  // Two envelopes in one write, then one written in two parts.
  std::vector<uint8_t> two = nms_port_reply_fixture();
  const std::vector<uint8_t> control = control_fixture("01", "01");
  two.insert(two.end(), control.begin(), control.end());
  pair.agent_writes(two);
  agent_envelope in;
  ASSERT_EQ(channel.receive(in, kLong), E_OK);
  EXPECT_EQ(in.body, hex_bytes("000004D7"));
  ASSERT_EQ(channel.receive(in, kLong), E_OK);
  EXPECT_EQ(in.msg_class, kEnvelopeClassControl);

  const std::vector<uint8_t> reply = nms_port_reply_fixture();
  std::thread late([&] {
    pair.agent_writes(std::vector<uint8_t>(reply.begin(), reply.begin() + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.agent_writes(std::vector<uint8_t>(reply.begin() + 3, reply.end()));
  });
  EXPECT_EQ(channel.receive(in, kLong), E_OK);
  late.join();
  EXPECT_EQ(in.reply_to_id, 0x0000000100000002ull);
  EXPECT_TRUE(channel.is_open());
}

TEST(AgentChannel, FrameLengthsOutsideTheCapAreRefusedBeforeReading) {
  const char* heads[] = {"FFFFFFFF", "80000000", "00100001", "7FFFFFFF"};
  for (const char* head : heads) {
    socket_pair pair;
    agent_channel channel(pair.release());
    pair.agent_writes(hex_bytes(head));
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, kLong), E_IO_FAILURE) << head;
    EXPECT_FALSE(channel.is_open()) << head;
    EXPECT_EQ(channel.receive(in, kLong), E_STREAM_CLOSED);
  }
}

TEST(AgentChannel, EndsOfTheStreamAreToldApart) {
  // Nothing in time.
  {
    socket_pair pair;
    agent_channel channel(pair.release());
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, 30), E_TRY_AGAIN);
    EXPECT_TRUE(channel.is_open());
  }
  // Closed between envelopes.
  {
    socket_pair pair;
    agent_channel channel(pair.release());
    close(pair.agent);
    pair.agent = -1;
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, kLong), E_STREAM_CLOSED);
  }
  // Closed inside an envelope (short body), and a frame left unfinished past the deadline.
  for (bool closes : {true, false}) {
    socket_pair pair;
    agent_channel channel(pair.release());
    const std::vector<uint8_t> reply = nms_port_reply_fixture();
    pair.agent_writes(std::vector<uint8_t>(reply.begin(), reply.begin() + 100));
    if (closes) {
      close(pair.agent);
      pair.agent = -1;
    }
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, closes ? kLong : 50), E_IO_FAILURE);
    EXPECT_FALSE(channel.is_open());
  }
  // A whole frame with a bad envelope inside (a peer string beyond the peer) keeps the
  // stream in step: the next envelope is read.
  {
    socket_pair pair;
    agent_channel channel(pair.release());
    std::vector<uint8_t> bad = nms_request_fixture();
    bad[130] = 0x00;
    bad[133] = 0x08;  // source peer: 8 bytes, too few for a peer
    std::vector<uint8_t> both = bad;
    const std::vector<uint8_t> good = nms_port_reply_fixture();
    both.insert(both.end(), good.begin(), good.end());
    pair.agent_writes(both);
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, kLong), E_IO_FAILURE);
    EXPECT_TRUE(channel.is_open());
    EXPECT_EQ(channel.receive(in, kLong), E_OK);
    EXPECT_EQ(in.body, hex_bytes("000004D7"));
  }
}

// The whole name-service exchange over a socket: the agent end checks the request bytes
// and answers with the hand-written reply for the request's envelope id.
TEST(AgentChannel, NameServiceExchangeOverTheSocket) {
  socket_pair pair;
  agent_channel channel(pair.release());
  agent_msg_session session(
      7, [&](const agent_envelope& e) { return channel.send(e, kLong); }, 0x0000000100000002ull);
  std::vector<uint8_t> request_seen;
  std::thread agent([&] {
    request_seen = pair.agent_reads(158);
    // An unrelated notification first, then the answer.
    pair.agent_writes(nms_port_reply_fixture("00000004", "00000063"));
    pair.agent_writes(nms_port_reply_fixture());
  });
  int32_t port = 0;
  EXPECT_EQ(request_nms_port(session, [&](int ms) { return channel.pump(session, ms); }, kLong, port), E_OK);
  agent.join();
  EXPECT_EQ(request_seen, nms_request_fixture());
  EXPECT_EQ(port, 1239);
  EXPECT_EQ(session.pending_count(), 0u);
}

TEST(AgentChannel, AnAnswerOfAnotherMessageGivesMinusOne) {
  socket_pair pair;
  agent_channel channel(pair.release());
  agent_msg_session session(
      7, [&](const agent_envelope& e) { return channel.send(e, kLong); }, 0x0000000100000002ull);
  pair.agent_writes(nms_port_reply_fixture("00000003", "00001289"));
  int32_t port = 0;
  EXPECT_EQ(request_nms_port(session, [&](int ms) { return channel.pump(session, ms); }, kLong, port), E_OK);
  EXPECT_EQ(port, -1);
}

TEST(AgentChannel, ConnectExchange) {
  agent_peer self{1, 2, "brantel", "bootstrap/brantel", "", {}, {}};
  agent_peer agent{3, 4, "OstraneAgent_Service", "agent/OstraneAgent_Service", "", {}, {}};
  struct row {
    const char* type;
    const char* flag;
    platform_status status;
    bool open;
  };
  const row rows[] = {{"01", "01", E_OK, true}, {"02", "00", E_ERROR, false}, {"0B", "01", E_IO_FAILURE, true}};
  for (const row& r : rows) {
    socket_pair pair;
    agent_channel channel(pair.release());
    pair.agent_writes(control_fixture(r.type, r.flag));
    EXPECT_EQ(channel.handshake(self, agent, kLong), r.status) << r.type;
    EXPECT_EQ(channel.is_open(), r.open) << r.type;
    // The request: class 1, type 10, flag 1, both peers present.
    std::vector<uint8_t> head = pair.agent_reads(4);
    ASSERT_EQ(head.size(), 4u);
    const size_t total = static_cast<size_t>(head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3]);
    std::vector<uint8_t> rest = pair.agent_reads(total);
    head.insert(head.end(), rest.begin(), rest.end());
    agent_envelope sent;
    ASSERT_EQ(decode_envelope(head.data(), head.size(), sent), E_OK);
    EXPECT_EQ(sent.msg_class, 1);
    EXPECT_EQ(sent.type, 10);
    EXPECT_EQ(sent.flag, 1);
    ASSERT_TRUE(sent.source && sent.destination);
    EXPECT_EQ(sent.source->short_name, "brantel");
    EXPECT_EQ(sent.destination->short_name, "OstraneAgent_Service");
  }
}

TEST(AgentChannel, ConnectsToTheAgentSocketInThePrivateFolder) {
  bootstrap_temp_dir dir;
  const std::string registry = dir.at("reg");
  ASSERT_EQ(mkdir(registry.c_str(), 0700), 0);
  scoped_env env("BRANTEL_REGISTRY_DIR", registry.c_str());
  const std::string path = agent_socket_path();
  ASSERT_EQ(path, registry + "/ostrane-agent.sock");

  agent_channel channel(-1);
  EXPECT_EQ(channel.connect(path), E_NOT_FOUND);
  EXPECT_FALSE(channel.is_open());

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  EXPECT_EQ(channel.connect(path), E_OK);
  EXPECT_TRUE(channel.is_open());
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const std::vector<uint8_t> reply = nms_port_reply_fixture();
  ASSERT_EQ(write(accepted, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  agent_envelope in;
  EXPECT_EQ(channel.receive(in, kLong), E_OK);
  close(accepted);
  close(listener);

  // A folder that others can reach is not used.
  ASSERT_EQ(chmod(registry.c_str(), 0755), 0);
  EXPECT_EQ(agent_socket_path(), "");
  EXPECT_EQ(channel.connect(std::string(200, 'x')), E_IO_FAILURE);
}

namespace {

// A listening socket at path, opened after a delay on its own thread.
struct late_listener {
  std::string path;
  int fd = -1;
  std::thread opener;
  late_listener(std::string p, int delay_ms) : path(std::move(p)) {
    opener = std::thread([this, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(s, 4) == 0) fd = s;
      else close(s);
    });
  }
  ~late_listener() {
    if (opener.joinable()) opener.join();
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST(AgentChannel, ConnectWaitsForTheStartedAgentUntilTheDeadline) {
  bootstrap_temp_dir dir;
  const std::string path = dir.at("agent.sock");
  agent_channel channel(-1);

  // The agent starts listening a little after it was started.
  {
    int starts = 0;
    std::unique_ptr<late_listener> listener;
    EXPECT_EQ(connect_agent(channel, path, kLong,
                            [&] {
                              ++starts;
                              listener = std::make_unique<late_listener>(path, 100);
                              return E_OK;
                            }),
              E_OK);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(channel.is_open());
    channel.close();
    unlink(path.c_str());
  }
  // Nothing ever listens: E_NOT_FOUND at the deadline, the agent started once.
  {
    int starts = 0;
    EXPECT_EQ(connect_agent(channel, path, 200,
                            [&] {
                              ++starts;
                              return E_OK;
                            }),
              E_NOT_FOUND);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(channel.is_open());
  }
  // The start fails: its status, no waiting.
  EXPECT_EQ(connect_agent(channel, path, kLong, [] { return E_MODULE_NOT_FOUND; }), E_MODULE_NOT_FOUND);
}

TEST(AgentChannel, AgentProcessGetsTheSocketOnItsCommandLine) {
  bootstrap_temp_dir dir;
  pid_t pid = -1;
  EXPECT_EQ(start_agent_process(dir.at("missing"), "s", pid), E_MODULE_NOT_FOUND);
  EXPECT_EQ(start_agent_process(dir.path(), "s", pid), E_MODULE_NOT_FOUND);

  dir.write("agent", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
  ASSERT_EQ(chmod(dir.at("agent").c_str(), 0700), 0);
  ASSERT_EQ(start_agent_process(dir.at("agent"), "/run/x y.sock", pid), E_OK);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(done, pid);
  std::ifstream args(dir.at("args"));
  std::string text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "--socket|/run/x y.sock|");
}

// A receive that waits on one thread while the channel is closed on another, directly or
// by a send that fails part-way: the wait ends at once as a closed stream (never at its
// deadline), and the descriptor is given back only after the receive has let go of it.
TEST(AgentChannel, ClosingOnAnotherThreadEndsAWaitingReceive) {
  constexpr int kReceiveWait = 20000;
  for (bool by_failed_send : {false, true}) {
    SCOPED_TRACE(by_failed_send ? "send fails" : "close");
    socket_pair pair;
    agent_channel channel(pair.release());
    platform_status received = E_OK;
    std::thread reader([&] {
      agent_envelope in;
      received = channel.receive(in, kReceiveWait);
    });
    // Gives the reader time to start waiting (the outcome is the same if it has not).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (by_failed_send) {
      // The agent reads nothing: a large envelope fills the socket and the send gives up.
      agent_envelope big;
      big.header_data = make_session_header(kMsgKindNotification, 1);
      big.body.assign(900000, 0x5A);
      EXPECT_EQ(channel.send(big, 50), E_IO_FAILURE);
    } else {
      channel.close();
    }
    reader.join();
    EXPECT_EQ(received, E_STREAM_CLOSED);
    EXPECT_FALSE(channel.is_open());
    agent_envelope in;
    EXPECT_EQ(channel.receive(in, 10), E_STREAM_CLOSED);
  }
}
