// The simulated Ostrane Agent. It listens on a Unix stream socket, accepts (or refuses)
// the channel's connect request, records every envelope it receives in an event log, and
// answers the name-service request (message 4736) in one of several modes:
//   port          final reply 4744 with the port (any int32, so out-of-range ports too)
//   intermediate  intermediate reply 4744 with the port
//   slow          the port answer after --delay-ms
//   refuse        refuses the connect request
//   mute          takes the connect request and never answers it
//   other-kind    the port as a notification (kind 4) instead of a reply
//   wrong-id      a final reply with message id 4745
//   short-body    reply 4744 whose body holds 2 bytes
//   bad-header    reply whose header data holds 6 bytes
//   unmatched     reply 4744 whose reply-to id names no request
//   silent        no answer
//   disconnect    closes the connection on the request
// Options (each also read from the environment, for an agent that the bootstrap starts):
//   --socket P        BRANTEL_SIM_AGENT_SOCKET   default <private runtime folder>/ostrane-agent.sock
//   --mode M          BRANTEL_SIM_AGENT_MODE     default port
//   --port N          BRANTEL_SIM_AGENT_PORT     default 1239
//   --log F           BRANTEL_SIM_AGENT_LOG      event log (appended), none by default
//   --delay-ms D      BRANTEL_SIM_AGENT_DELAY_MS delay of the slow mode, default 1000
//   --idle-exit-ms I  BRANTEL_SIM_AGENT_IDLE_MS  ends after I ms without a client, default 20000
//   --watch-stdin     ends when standard input closes
// Once it listens it prints "ready <socket path>" on standard output. It removes its
// socket when it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connect/bootstrap/envelope.h"
#include "platform/runtime_dir.h"

namespace {

volatile sig_atomic_t g_stop = 0;

struct options {
  std::string socket_path;
  std::string mode = "port";
  long port = 1239;
  std::string log_path;
  long delay_ms = 1000;
  long idle_exit_ms = 20000;
  bool watch_stdin = false;
};

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

long number_or(const std::string& text, long fallback) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return (end == text.c_str() || *end != '\0') ? fallback : value;
}

void log_event(const options& opt, const std::string& line) {
  if (opt.log_path.empty()) return;
  const int fd = ::open(opt.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false on close, error or stop.
bool read_exact(int fd, uint8_t* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (g_stop) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// One frame: the total-length field and what it counts. False on close or a bad length.
bool read_frame(int fd, std::vector<uint8_t>& frame) {
  uint8_t head[4];
  if (!read_exact(fd, head, 4)) return false;
  const uint32_t total = static_cast<uint32_t>(head[0]) << 24 | static_cast<uint32_t>(head[1]) << 16 |
                         static_cast<uint32_t>(head[2]) << 8 | head[3];
  if (total > static_cast<uint32_t>(kAgentEnvelopeMaxBytes)) return false;
  frame.assign(head, head + 4);
  frame.resize(4 + total);
  return read_exact(fd, frame.data() + 4, total);
}

bool send_envelope(int fd, const agent_envelope& envelope) {
  std::vector<uint8_t> bytes;
  return encode_envelope(envelope, bytes) == E_OK && write_all(fd, bytes);
}

std::vector<uint8_t> be32(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

agent_envelope answer_to(const agent_envelope& request, uint64_t envelope_id, int32_t kind, int32_t message_id,
                         std::vector<uint8_t> body) {
  agent_envelope answer;
  answer.session_value = request.session_value;
  answer.envelope_id = envelope_id;
  answer.reply_to_id = request.envelope_id;
  answer.header_data = make_session_header(kind, message_id);
  answer.body = std::move(body);
  return answer;
}

// Answers one name-service request; false when the connection is to end.
bool answer_request(int fd, const options& opt, const agent_envelope& request, uint64_t& next_id) {
  const std::vector<uint8_t> port = be32(static_cast<int32_t>(opt.port));
  const std::string& mode = opt.mode;
  agent_envelope answer;
  if (mode == "port" || mode == "slow") {
    if (mode == "slow") ::usleep(static_cast<useconds_t>(opt.delay_ms) * 1000u);
    answer = answer_to(request, next_id++, kMsgKindFinalReply, kMsgNMSPort, port);
  } else if (mode == "intermediate") {
    answer = answer_to(request, next_id++, kMsgKindIntermediateReply, kMsgNMSPort, port);
  } else if (mode == "other-kind") {
    answer = answer_to(request, next_id++, kMsgKindNotification, kMsgNMSPort, port);
  } else if (mode == "wrong-id") {
    answer = answer_to(request, next_id++, kMsgKindFinalReply, kMsgNMSPort + 1, port);
  } else if (mode == "short-body") {
    answer = answer_to(request, next_id++, kMsgKindFinalReply, kMsgNMSPort, {0x04, 0xD7});
  } else if (mode == "bad-header") {
    answer = answer_to(request, next_id++, kMsgKindFinalReply, kMsgNMSPort, port);
    answer.header_data = std::vector<uint8_t>{0, 0, 0, 3, 0, 0};
  } else if (mode == "unmatched") {
    answer = answer_to(request, next_id++, kMsgKindFinalReply, kMsgNMSPort, port);
    answer.reply_to_id = request.envelope_id + 1000;
  } else if (mode == "disconnect") {
    log_event(opt, "answer disconnect");
    return false;
  } else {
    log_event(opt, "answer none");
    return true;
  }
  log_event(opt, "answer mode=" + mode + " port=" + std::to_string(opt.port));
  return send_envelope(fd, answer);
}

void serve(int fd, const options& opt) {
  uint64_t next_id = 1;
  std::vector<uint8_t> frame;
  while (!g_stop && read_frame(fd, frame)) {
    agent_envelope envelope;
    if (decode_envelope(frame.data(), frame.size(), envelope) != E_OK) {
      log_event(opt, "bad envelope bytes=" + std::to_string(frame.size()));
      continue;
    }
    if (envelope.msg_class == kEnvelopeClassControl && envelope.type == kControlConnectRequest) {
      log_event(opt, "connect source=" + (envelope.source ? envelope.source->name : std::string("-")) +
                         " destination=" + (envelope.destination ? envelope.destination->name : std::string("-")));
      if (opt.mode == "mute") {
        log_event(opt, "connect unanswered");
        continue;
      }
      agent_envelope reply;
      reply.msg_class = kEnvelopeClassControl;
      const bool refuse = opt.mode == "refuse";
      reply.type = refuse ? kControlConnectRefused : kControlConnectAccepted;
      reply.flag = refuse ? 0 : 1;
      send_envelope(fd, reply);
      if (refuse) {
        log_event(opt, "refused");
        return;
      }
      continue;
    }
    session_msg_header header;
    if (read_session_header(envelope, header) != E_OK) {
      log_event(opt, "envelope class=" + std::to_string(envelope.msg_class) + " type=" + std::to_string(envelope.type));
      continue;
    }
    log_event(opt, "request kind=" + std::to_string(header.kind) + " id=" + std::to_string(header.message_id) +
                       " envelope=" + std::to_string(envelope.envelope_id) +
                       " session=" + std::to_string(envelope.session_value) +
                       " body=" + std::to_string(envelope.body.size()));
    if (header.kind == kMsgKindRequest && header.message_id == kMsgGetNMSPortRequest) {
      if (!answer_request(fd, opt, envelope, next_id)) return;
    }
  }
}

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  options opt;
  opt.socket_path = env_or("BRANTEL_SIM_AGENT_SOCKET", "");
  opt.mode = env_or("BRANTEL_SIM_AGENT_MODE", opt.mode);
  opt.port = number_or(env_or("BRANTEL_SIM_AGENT_PORT", ""), opt.port);
  opt.log_path = env_or("BRANTEL_SIM_AGENT_LOG", "");
  opt.delay_ms = number_or(env_or("BRANTEL_SIM_AGENT_DELAY_MS", ""), opt.delay_ms);
  opt.idle_exit_ms = number_or(env_or("BRANTEL_SIM_AGENT_IDLE_MS", ""), opt.idle_exit_ms);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--watch-stdin") {
      opt.watch_stdin = true;
    } else if (arg == "--socket" && has_value) {
      opt.socket_path = argv[++i];
    } else if (arg == "--mode" && has_value) {
      opt.mode = argv[++i];
    } else if (arg == "--port" && has_value) {
      opt.port = number_or(argv[++i], opt.port);
    } else if (arg == "--log" && has_value) {
      opt.log_path = argv[++i];
    } else if (arg == "--delay-ms" && has_value) {
      opt.delay_ms = number_or(argv[++i], opt.delay_ms);
    } else if (arg == "--idle-exit-ms" && has_value) {
      opt.idle_exit_ms = number_or(argv[++i], opt.idle_exit_ms);
    } else {
      std::fprintf(stderr, "sim_agent: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (opt.socket_path.empty()) {
    const std::string folder = private_runtime_dir();
    if (folder.empty()) {
      std::fprintf(stderr, "sim_agent: no runtime folder\n");
      return 2;
    }
    opt.socket_path = folder + "/ostrane-agent.sock";
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (opt.socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "sim_agent: socket path too long\n");
    return 2;
  }
  std::memcpy(address.sun_path, opt.socket_path.data(), opt.socket_path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(opt.socket_path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(opt.socket_path.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
    std::perror("sim_agent: listen");
    return 2;
  }
  log_event(opt, "listening mode=" + opt.mode);
  std::printf("ready %s\n", opt.socket_path.c_str());
  std::fflush(stdout);

  auto last_client = std::chrono::steady_clock::now();
  while (!g_stop) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, opt.watch_stdin ? 2 : 1, 100);
    if (ready > 0 && opt.watch_stdin && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        serve(client, opt);
        ::close(client);
        log_event(opt, "closed");
        last_client = std::chrono::steady_clock::now();
      }
      continue;
    }
    const auto idle = std::chrono::steady_clock::now() - last_client;
    if (opt.idle_exit_ms > 0 && idle > std::chrono::milliseconds(opt.idle_exit_ms)) break;
  }
  ::close(listener);
  ::unlink(opt.socket_path.c_str());
  log_event(opt, "stopped");
  return 0;
}
