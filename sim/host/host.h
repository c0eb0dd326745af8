// The simulated host: its callback service (packets of interfaces 0, 4 and 10), its
// in-process message module and session manager, the toolkit model set, the answer
// scripts, and the calls it makes to the worker. Driven by control commands (main.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/mm_client.h"
#include "sim/common/mm_wire.h"
#include "toolkit/api/rpc_records.h"
#include "sim/host/host_control.h"
#include "sim/host/host_model.h"
#include "sim/host/host_packet.h"
#include "sim/host/host_publish.h"
#include "sim/host/host_rpc_server.h"
#include "sim/msg_module/mm_core.h"

namespace simhost {

// A program number no module is registered under (send_message "mm":"gone").
constexpr int32_t kGoneModuleProgram = 0x5FFFFFF1;

struct Settings {
  int reply_transfer_timeout_s = 30;  // the host's REPLY_TRANSFER calls
  int mm_call_timeout_s = 300;        // calls to message modules
  int callback_wait_s = 300;          // how long the host waits for the worker's answer to its own call
  int call_timeout_s = 300;           // RPC time-out of the host's own calls (QUESTION)
  int session_poll_ms = 10;           // how often the session manager reads again a message it could not read
  bool user_initialize = true;        // the connect call makes the host call user_initialize back
  std::string version_text = "44.0";  // what user_initialize tells of the host
  std::string build_text = "2025102";
  int32_t initialize_mrc = 0;
};

// How the host answers one worker call.
struct AnswerPlan {
  int32_t function = -1;  // -1: any function
  std::string mode = "ack_then_reply";  // ack_with_reply, system_error, garbage, garbage_reply, no_answer, abort
  int ack_delay_ms = 0;
  int reply_delay_ms = 0;
  std::string wrong;     // on the reply packet: sid, id, function, data_kind, comm_version, interface
  std::string wrong_ack;  // the same on the ACK of mode ack_then_reply
  // Whose addresses the ACK, ACK_WITH_REPLY and REPLY_TRANSFER name: "" (the ACK copies
  // the worker's header, the reply names the host), "host" (all name the host's callback
  // service and module), "alias" (as "host", with the host part of both addresses
  // 127.0.1.1: another address of the same machine).
  std::string names;
  std::optional<int32_t> status;  // forced toolkit status
  int32_t abort_reason = 2;        // mode abort: ABORT to the worker's module after the ACK
  int32_t callback_mrc = 0;        // may_return_callback of the visit's callbacks
  int32_t callback_abort = -1;     // >= 0: ABORT (this reason) after the first callback's ACK
  // A host call made while this call is served (after the ACK, before the reply).
  int32_t during_function = -1;
  int32_t during_interface = 10;
  int32_t during_mrc = 0;
  int count = 1;  // plans are used this many times (0: for ever)
};

// What the session manager does with the worker's next session request.
struct RequestPlan {
  std::string action = "accept";  // accept_new_id, reject, ignore, abort, auto (see host.cpp)
  int32_t reason = -1;            // -1: 1 for reject, 2 for abort
  int count = 1;
};

// A call the host makes to the worker.
struct HostCall {
  int32_t interface_number = 10;
  int32_t function = 97;
  int32_t mrc = 0;
  uint32_t slot = 0;
  int32_t status_arg = 0;    // 98: the status handed to the action; 75/107/127: the int argument
  bool null_param = false;
  std::optional<parameter_ref> param;
  simwire::SessionId session;
  simwire::ChannelAddress target;  // the worker's callback service
  int32_t abort_after_ack = -1;
  std::string wrong;  // on the QUESTION: sid, comm_version, interface, garbage
  std::string tag;    // echoed in the result event
  std::string version_text;  // 2 (user_initialize): the host's version and build texts
  std::string build_text;
};

struct HostCallResult {
  bool answered = false;     // a reply (in the ACK or as a transfer) arrived
  int32_t status = 0;        // the first int32 of the reply's result
  std::string outcome;       // "reply", "ack_with_reply", "ack", "timeout", "rpc_error", ...
};

class Host {
 public:
  Host();
  ~Host();
  bool start(std::string* error);
  void stop();
  // One control command; writes its ok/error event. Returns false for quit.
  bool command(const Command& c);
  // False while calls of the host still run (stop() gives them a few seconds).
  bool all_jobs_ended() const;

 private:
  // One call of the host waiting for the worker's reply; the reply, once it arrived, is
  // released with the record.
  struct Pending {
    ~Pending();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    rpc_reply_record* reply = nullptr;
    int32_t function = 0;
    simwire::SessionId session;
    bool aborted = false;  // the worker aborted the session while the call waited
  };
  struct HostRequest {
    int32_t request_id = 0;
    simwire::SessionId session;
    bool done = false;
    simwire::SessionMessage answer;
  };

  enum class AckState { pending, sent, failed };
  void on_call(RpcCall& call);
  bool send_ack(RpcCall& call, const PacketHeader& header, const AnswerPlan& plan);
  void serve_worker_call(RpcCall& call, const PacketHeader& header, rpc_call_record* record,
                         int32_t connect_mode, AnswerPlan plan, AckState ack_state);
  rpc_reply_record* run_toolkit_call(const PacketHeader& header, rpc_call_record* record, const AnswerPlan& plan,
                                     int32_t* status_out, bool* aborted);
  TkError run_visit(const PacketHeader& header, const TkParameterVisit_args* args, const AnswerPlan& plan,
                    bool* aborted);
  HostCallResult call_worker(const HostCall& order);
  void apply_wrong(const std::string& wrong, PacketHeader* header);
  // The plan's "names": which addresses an answer packet names.
  void name_addresses(const std::string& names, PacketHeader* header);
  bool send_reply_transfer(const PacketHeader& question, rpc_reply_record* reply, const AnswerPlan& plan,
                           std::string* outcome);
  void session_loop();
  void handle_session_message(const simwire::SessionMessage& m);
  bool send_session_message(const simwire::ChannelAddress& to, const simwire::SessionMessage& m, const char* what);
  simwire::SessionMessage make_message(int32_t type, const simwire::SessionId& sid, int32_t request_id,
                                       int32_t reason);
  bool session_known(const simwire::SessionId& sid);
  void remember_session(const simwire::SessionId& sid);
  simwire::SessionId new_host_session_id(int32_t serial);
  AnswerPlan take_plan(int32_t function);
  Settings current_settings();
  RequestPlan take_request_plan();
  bool run_job(std::function<void()> job);
  bool reserve_job();                          // a place for one job (false: busy or stopping)
  void queue_job(std::function<void()> job);  // runs the job of a reservation
  void end_job();                              // a reservation served on the caller's thread
  void job_thread();
  void end_job_threads();
  bool host_request_session(const Command& c, simwire::SessionId* sid);
  void command_call(const Command& c);

  Settings settings_;
  std::mutex mutex_;
  std::unique_ptr<simmm::Module> module_;
  std::unique_ptr<RpcServer> server_;
  uint32_t program_ = 0;
  simwire::ChannelAddress callback_address_;
  simwire::ChannelAddress mm_address_;
  std::string connection_id_;
  ModelSet models_;
  std::deque<AnswerPlan> plans_;
  AnswerPlan default_plan_;
  std::deque<RequestPlan> request_plans_;
  RequestPlan default_request_;
  std::vector<simwire::SessionId> sessions_;  // sessions the host takes packets of (bounded)
  std::optional<simwire::SessionId> last_session_;
  simwire::SessionId last_request_session_;  // the worker's last session request
  int32_t last_request_id_ = 0;
  std::optional<simwire::ChannelAddress> worker_mm_;
  std::optional<simwire::ChannelAddress> worker_callback_;
  std::map<int32_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::shared_ptr<HostRequest>> host_requests_;
  std::condition_variable host_request_cv_;
  // Set by the module's serving thread when it queues a message: the session manager reads
  // the queue at once instead of waiting out its poll interval.
  std::mutex queued_mutex_;
  std::condition_variable queued_cv_;
  bool queued_ = false;
  int32_t incarnation_ = 0;
  // The record published at the name server (withdrawn when the host ends), and its port.
  std::optional<NameRecord> published_;
  uint16_t published_port_ = 0;
  int32_t next_call_id_ = 1000;
  int32_t next_request_id_ = 0;
  int32_t next_serial_ = 1;
  // Connections kept to the worker's message module and callback service.
  simwire::ClientPool peers_;
  // Jobs: the worker's calls (served on the thread that read them, see on_call) and the
  // host's own calls of the control commands (run on threads that are kept for the next
  // job once theirs ended). At most kMaxJobs at once.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> job_queue_;
  std::vector<std::thread> job_threads_;
  int jobs_waiting_ = 0;  // job threads waiting for a job
  bool jobs_closing_ = false;
  std::atomic<int> jobs_{0};  // jobs queued or running
  std::atomic<bool> stopping_{false};
  std::thread session_thread_;
};

}  // namespace simhost
