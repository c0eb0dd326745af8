/*
 * Plays the other end of session messaging for the tests, over real RPC. SimModuleProcess runs a
 * module as a child process and takes its port map entry as the sign that it serves; HostPlayer's
 * thread then polls that module's queue, records each message and sends its answers to the
 * requester's module. The mutex guards the recorded messages and the chosen session id, while the
 * answer mode and stop flag are atomic, so a test may change them while the thread runs.
 */
#include "tests/support/sim_peers.h"

#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "toolkit/transport/reg_portmap.h"

namespace {

using Clock = std::chrono::steady_clock;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

simwire::ChannelAddress to_sim(const PeerChannelAddress& a) {
  simwire::ChannelAddress out;
  out.address_version = a.address_version;
  out.address_type = a.address_type;
  out.rpcnum = a.rpcnum;
  out.rpcversion = a.rpcversion;
  // Copies the whole array whatever netaddr_length says, so the source array must be at least as
  // large as the simulated one.
  std::memcpy(out.netaddr, a.netaddr, sizeof out.netaddr);
  out.netaddr_length = a.netaddr_length;
  return out;
}

simwire::SessionId to_sim(const Session_Id& id) {
  simwire::SessionId out;
  out.serial = id.serial;
  out.process_id = id.process_id;
  out.host_number = id.host_number;
  out.microseconds = id.microseconds;
  return out;
}

Session_Id from_sim(const simwire::SessionId& id) {
  // Filled by position, so this order must match the field order of Session_Id.
  return Session_Id{id.serial, id.process_id, id.host_number, id.microseconds};
}

// ---- module process ------------------------------------------------------------------------

SimModuleProcess::SimModuleProcess(int32_t program, const std::vector<std::string>& switches) : program_(program) {
  sim_spawn::Options options;
  // The module reads its arguments as decimal text, so 0x40000001 is passed as "1073741825".
  options.argv = {SIM_MSG_MODULE_PATH, std::to_string(program), "2", std::to_string(getpid()),
                  std::to_string(0x40000001), "1"};
  options.argv.insert(options.argv.end(), switches.begin(), switches.end());
  child_ = sim_spawn::start(options);
}

SimModuleProcess::~SimModuleProcess() {
  if (!child_.started() || child_.reaped()) return;
  child_.end(SIGTERM, 10000);
}

bool SimModuleProcess::wait_ready(int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    // Checked on each pass so that a module that ends during startup fails the wait at once
    // instead of using up the timeout.
    if (!running()) return false;
    if (nt_reg_pmap_get(program_, 2, IPPROTO_TCP) != 0) return true;
    pause_ms(10);
  }
  return false;
}

bool SimModuleProcess::wait_exit(int timeout_ms, int* code) {
  // With no child left to wait for, this succeeds and leaves *code as it was.
  if (!child_.started() || child_.reaped()) return true;
  if (!child_.wait(timeout_ms)) return false;
  if (code != nullptr) *code = sim_spawn::exit_code(child_.status());
  return true;
}

bool SimModuleProcess::running() { return child_.running(); }

PeerChannelAddress SimModuleProcess::address() const { return loopback_channel_address(program_); }

// ---- host application ------------------------------------------------------------------------

HostPlayer::HostPlayer(const PeerChannelAddress& module, const PeerChannelAddress& callback)
    : module_(module), callback_(callback) {}

HostPlayer::~HostPlayer() { stop(); }

void HostPlayer::set_new_session(const Session_Id& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  new_session_ = id;
}

void HostPlayer::start() {
  if (thread_.joinable()) return;
  // Reset so that a stopped player can start again; messages seen earlier are kept.
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void HostPlayer::stop() {
  stop_ = true;
  // The thread sees the flag only between passes, so this can block while a module call runs into
  // its five-second timeout.
  if (thread_.joinable()) thread_.join();
}

std::vector<simwire::SessionMessage> HostPlayer::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

size_t HostPlayer::count(int32_t msg_type) {
  size_t n = 0;
  for (const auto& m : seen()) n += m.msg_type == msg_type ? 1 : 0;
  return n;
}

bool HostPlayer::wait_for(int32_t msg_type, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (count(msg_type) > 0) return true;
    pause_ms(10);
  }
  // A last look catches a message that arrived during the final pause, and gives a zero timeout
  // one check.
  return count(msg_type) > 0;
}

void HostPlayer::run() {
  CLIENT* client = nullptr;
  while (!stop_) {
    if (client == nullptr) client = simwire::client_for_address(to_sim(module_));
    if (client == nullptr) {
      pause_ms(20);
      continue;
    }
    simwire::MmRequest request;
    request.type = simwire::kTypeGetNext;
    simwire::MmReply reply;
    if (simwire::call_module(client, simwire::kProcGetNext, &request, &reply, 5) != RPC_SUCCESS) {
      // After a failed call the client is dropped and a new one is made on a later pass, so the
      // player survives a module that is not up yet.
      clnt_destroy(client);
      client = nullptr;
      pause_ms(20);
      continue;
    }
    // A queue_id of 0 means that nothing was queued.
    if (reply.type != simwire::kTypeGetNext || reply.queued.queue_id == 0) {
      pause_ms(10);
      continue;
    }
    const simwire::SessionMessage m = reply.queued.message;
    Session_Id chosen{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before any answer goes out, so wait_for can return true while the answer is still
      // unsent. The id is copied under the same lock, which keeps the mutex free during the
      // network call.
      seen_.push_back(m);
      chosen = new_session_;
    }
    // Read once, so the message type and reason below agree even if set_answer runs in between.
    const Answer answer = answer_;
    if (m.msg_type != simwire::kMsgRequest || answer == Answer::ignore) continue;
    simwire::SessionMessage out;
    out.msg_type = answer == Answer::accept ? simwire::kMsgAccept : simwire::kMsgReject;
    // A request for an existing session keeps its id; a new one gets the host's choice.
    out.session = m.request_id > 0 ? m.session : to_sim(chosen);
    // A request_id of -7 asks for a new session and is answered with 7 and the chosen id; 7 keeps
    // both its number and its session.
    out.request_id = m.request_id < 0 ? -m.request_id : m.request_id;
    out.request_address = to_sim(callback_);
    out.mm_address = to_sim(module_);
    out.reason = answer == Answer::accept ? 0 : 1;
    out.incarnation = 99;
    simwire::MmReply sent;
    simwire::send_message_to(m.mm_address, out, &sent, 5);
  }
  if (client != nullptr) clnt_destroy(client);
}

bool send_to_module(const PeerChannelAddress& module, const simwire::SessionMessage& message) {
  simwire::MmReply reply;
  // Delivery alone is not enough: the module must also reply with the message type.
  return simwire::send_message_to(to_sim(module), message, &reply, 5) == RPC_SUCCESS &&
         reply.type == simwire::kTypeMessage;
}

int peek_count(const PeerChannelAddress& module) {
  CLIENT* client = simwire::client_for_address(to_sim(module));
  if (client == nullptr) return -1;
  simwire::MmRequest request;
  request.type = simwire::kTypePeekRequests;
  simwire::MmReply reply;
  const clnt_stat status = simwire::call_module(client, simwire::kProcPeekRequests, &request, &reply, 5);
  // Released before the result is judged, so the failure path below does not leak it.
  clnt_destroy(client);
  if (status != RPC_SUCCESS || reply.type != simwire::kTypePeekRequests) return -1;
  return static_cast<int>(reply.list.size());
}

bool module_switch(const PeerChannelAddress& module, const std::string& setting) {
  CLIENT* client = simwire::client_for_address(to_sim(module));
  if (client == nullptr) return false;
  // xdr_wrapstring takes the address of a char pointer, hence &text; encoding only reads the
  // string.
  char* text = const_cast<char*>(setting.c_str());
  int answer = 0;
  timeval timeout{5, 0};
  const clnt_stat status =
      clnt_call(client, simwire::kProcControl, reinterpret_cast<xdrproc_t>(xdr_wrapstring),
                reinterpret_cast<caddr_t>(&text), reinterpret_cast<xdrproc_t>(xdr_int),
                reinterpret_cast<caddr_t>(&answer), timeout);
  clnt_destroy(client);
  return status == RPC_SUCCESS && answer == 1;
}
