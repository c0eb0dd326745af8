// How the simulated message module serves its calls: one call record decoded, the request
// answered by its type (or by the reply switch), and the connections read record by record.
#include "sim/msg_module/mm_state.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/net_mode.h"
#include "sim/common/mm_client.h"
#include "toolkit/transport/loopback.h"
#include "toolkit/transport/socket_layer.h"

namespace simmm {

// Formats into a fixed 512-byte buffer; snprintf cuts a longer text at 511 characters, so an
// oversized message shortens its log line and cannot overrun the buffer.
std::string message_fields(const SessionMessage& m) {
  char text[512];
  std::snprintf(text, sizeof text, "msg=%s sid=%s rid=%d reason=%d inc=%d req_addr=%s mm_addr=%s",
                simwire::msg_type_name(m.msg_type), simwire::session_id_text(m.session).c_str(), m.request_id,
                m.reason, m.incarnation, simwire::address_text(m.request_address).c_str(),
                simwire::address_text(m.mm_address).c_str());
  return text;
}

namespace {

// An XDR filter that writes no bytes and succeeds. The reply encoder calls whatever filter the
// reply holds, so a void answer needs a real function here.
bool_t encode_nothing(XDR*, void*) { return TRUE; }

// The reply of the next request type (skipping the error type), with a body of its kind.
int32_t wrong_type_for(int32_t expected) {
  // Wraps from 12 back to 1. For example 3 gives 4 and 12 gives 1, while 7 gives 8, the error
  // type, and is moved on to 9.
  int32_t type = expected % 12 + 1;
  if (type == simwire::kTypeError) type += 1;
  return type;
}

// Request types that have no case here give an empty text, and handle_record then leaves out the
// blank that would follow it in the log line.
std::string request_fields(const MmRequest& request) {
  std::string fields;
  switch (request.type) {
    case simwire::kTypeMessage: fields = message_fields(request.message); break;
    case simwire::kTypeGetNextSession: fields = "sid=" + simwire::session_id_text(request.session); break;
    case simwire::kTypeDelete: fields = "qid=" + std::to_string(request.queue_id); break;
    case simwire::kTypeInitialize:
      fields = "flag=" + std::to_string(request.init_flag) + " inc=" + std::to_string(request.init_incarnation) +
               " comm=" + std::to_string(request.init_comm_version);
      break;
    case simwire::kTypeVersion: fields = "comm=" + std::to_string(request.comm_version); break;
    case simwire::kTypeGetNextRequestId: fields = "rid=" + std::to_string(request.request_id); break;
    default: break;
  }
  return fields;
}

std::string reply_fields_of(const MmReply& answer) {
  std::string text = std::string("reply=") + simwire::request_type_name(answer.type);
  switch (answer.type) {
    case simwire::kTypeGetNext:
    case simwire::kTypeGetNextSession:
    case simwire::kTypeGetNextRequestId:
      text += " qid=" + std::to_string(answer.queued.queue_id);
      // Queue id 0 means nothing was taken, and the message part was never filled in, so it is
      // logged only for a real id.
      if (answer.queued.queue_id != 0) text += " " + message_fields(answer.queued.message);
      break;
    case simwire::kTypePeekRequests:
      text += " count=" + std::to_string(answer.list.size());
      // The log shows the true list length and, when the peek_count switch is on, the count sent
      // in its place. The value -2 stands for the switch being off.
      if (answer.wire_count != -2) text += " wire_count=" + std::to_string(answer.wire_count);
      for (const QueuedMessage& entry : answer.list) text += " qid=" + std::to_string(entry.queue_id);
      break;
    case simwire::kTypeDelete:
    case simwire::kTypeShutdown:
      break;
    default:
      text += " value=" + std::to_string(answer.value);
      break;
  }
  return text;
}

}  // namespace

// The normal answer to a request of the procedure's own type; what it queued is noted
// in the log fields.
void Module::State::serve_request(const MmRequest& request, MmReply& answer, std::string& fields) {
  // Takes out the oldest entry that passes the test.
  auto take_first = [&](auto&& test) {
    // New messages go in at the back, so walking from the front finds the oldest match first.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (test(it->message)) {
        answer.queued.queue_id = it->queue_id;
        answer.queued.message = it->message;
        // Erasing invalidates the iterator, so the entry is copied into the answer beforehand and
        // the function returns at once.
        queue.erase(it);
        return;
      }
    }
    answer.queued.queue_id = 0;
  };
  switch (request.type) {
    case simwire::kTypeMessage: {
      const int32_t kind = request.message.msg_type;
      // A module that plays dead, or whose parent is gone, answers 0 and queues nothing. This
      // comes before the other checks, so even a malformed message gets 0 here and no error reply.
      if (!switches.alive || parent_gone) {
        answer.value = 0;
      } else if (kind < simwire::kMsgRequest || kind > simwire::kMsgAbort) {
        // The caller has already set the answer to the procedure's own type; a refusal overwrites
        // it, and the value then carries an error code.
        answer.type = simwire::kTypeError;
        answer.value = kErrBadMessage;
      } else if (queue.size() >= kMaxQueued) {
        answer.type = simwire::kTypeError;
        answer.value = kErrQueueFull;
      } else {
        const int32_t id = next_queue_id;
        // Ids run from 1 to INT32_MAX and then start at 1 again: after 2147483647 comes 1. They
        // skip 0, which tells a reader that nothing was queued, and the test avoids signed
        // overflow.
        next_queue_id = next_queue_id == INT32_MAX ? 1 : next_queue_id + 1;
        queue.push_back(Entry{id, request.message});
        queue_length.store(queue.size());
        fields += " qid=" + std::to_string(id);
        // The sender gets the module's incarnation as its receipt: the switch's value, or the
        // start time when that is 0.
        answer.value = incarnation();
        // Only noted here, because the shared mutex is still held. handle_record runs the
        // on_queued callback once it has released it.
        queued_now = true;
      }
      break;
    }
    case simwire::kTypeAreYouAlive:
      answer.value = switches.alive ? incarnation() : 0;
      break;
    case simwire::kTypeGetNext:
      take_first([](const SessionMessage&) { return true; });
      break;
    case simwire::kTypeGetNextSession: {
      const simwire::SessionId wanted = request.session;
      // Requests are passed over even when their session id matches; they leave the queue through
      // GET_NEXT or a delete.
      take_first([&](const SessionMessage& m) {
        return m.msg_type != simwire::kMsgRequest && simwire::session_id_equal(m.session, wanted);
      });
      break;
    }
    case simwire::kTypeGetNextRequestId: {
      // The sign of a request id is ignored, so 7 and -7 find each other. Widening to 64 bits
      // first matters for INT32_MIN, whose absolute value, 2147483648, does not fit in 32 bits.
      const int64_t wanted = std::llabs(static_cast<int64_t>(request.request_id));
      take_first([&](const SessionMessage& m) {
        return m.msg_type != simwire::kMsgRequest && std::llabs(static_cast<int64_t>(m.request_id)) == wanted;
      });
      break;
    }
    case simwire::kTypePeekRequests:
      for (const Entry& entry : queue) {
        const int32_t kind = entry.message.msg_type;
        // Peeking copies entries and removes none. Messages of the other kinds are left out of the
        // list but stay queued.
        if (kind == simwire::kMsgRequest || kind == simwire::kMsgCancel || kind == simwire::kMsgAbort) {
          // Leaves the loop over the queue, so a long queue is reported by its oldest listable
          // entries up to the list limit.
          if (answer.list.size() >= static_cast<size_t>(simwire::kMaxListEntries)) break;
          answer.list.push_back(QueuedMessage{entry.queue_id, entry.message});
        }
      }
      answer.wire_count = switches.peek_count;
      break;
    case simwire::kTypeDelete: {
      bool found = false;
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        // The loop ends right after the erase, since the iterator is no longer valid.
        if (it->queue_id == request.queue_id) {
          queue.erase(it);
          found = true;
          break;
        }
      }
      if (!found) {
        answer.type = simwire::kTypeError;
        answer.value = kErrNoSuchEntry;
      }
      break;
    }
    case simwire::kTypeInitialize:
      app_incarnation = request.init_incarnation;
      app_comm_version = request.init_comm_version;
      // Each initialize call gets the next session number, starting at 1 for a new module.
      answer.value = next_session_number++;
      break;
    case simwire::kTypeShutdown:
      // Only a flag, so that the reply still goes out; serve_connection looks at it after the
      // record has been answered.
      shutdown_after_reply = true;
      break;
    case simwire::kTypeVersionFirst:
    case simwire::kTypeVersion:
      answer.value = kModuleCommVersion;
      break;
    default:
      break;
  }
  // All request types pass through here, so the atomic length matches the queue again after a take
  // or a delete, and other threads can read it without the mutex.
  queue_length.store(queue.size());
}

// Decodes one call record and answers it. False when the connection must be closed.
bool Module::State::handle_record(Connection& connection, const std::vector<uint8_t>& record) {
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(record.data())), static_cast<u_int>(record.size()),
                XDR_DECODE);
  // One half holds the credentials, the other the verifier. With these pointers set, xdr_callmsg
  // decodes into this array and does not allocate, so there is nothing to free later.
  char cred_area[2 * MAX_AUTH_BYTES];
  rpc_msg call{};
  call.rm_call.cb_cred.oa_base = cred_area;
  call.rm_call.cb_verf.oa_base = cred_area + MAX_AUTH_BYTES;
  // Bytes that are no RPC call cannot be answered in a meaningful way, so the connection is given
  // up. This happens before the mutex is taken.
  if (!xdr_callmsg(&in, &call) || call.rm_direction != CALL) {
    xdr_destroy(&in);
    log_line("event=garbage bytes=%zu", record.size());
    return false;
  }
  // Held from here until the reply is decided and the lock updated, so another thread sees the
  // queue and the switches either before or after this call.
  std::unique_lock<std::mutex> guard(shared);
  queued_now = false;

  // The reply starts as an accepted, successful one with a void body; the branches below change
  // only what differs.
  rpc_msg reply{};
  reply.rm_xid = call.rm_xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = SUCCESS;
  reply.acpted_rply.ar_results.where = nullptr;
  reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(encode_nothing);

  const uint32_t procedure = static_cast<uint32_t>(call.rm_call.cb_proc);
  MmRequest request;
  MmReply answer;
  int32_t plain_in = 0;
  int32_t plain_out = 0;
  // The extra byte is for the terminator that xdr_string writes after a text of full length. Since
  // control_ptr is not null, it decodes into this array.
  char control_text[kMaxControlBytes + 1] = {};
  char* control_ptr = control_text;
  bool silent = false;
  bool decoded_union = false;
  std::string fields;
  std::string reply_fields;

  auto set_union_reply = [&]() {
    reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&answer);
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(simwire::xdr_mm_reply);
  };

  // The checks go from the outside in: RPC version, program, program version, then procedure.
  // rp_stat decides which half of the reply union is encoded, so a denial fills the rejected half
  // and leaves the accepted one unused.
  if (call.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
    reply_fields = "denied=rpc_mismatch";
  } else if (call.rm_call.cb_prog != static_cast<uint32_t>(config.program)) {
    reply.acpted_rply.ar_stat = PROG_UNAVAIL;
    reply_fields = "status=prog_unavail";
  } else if (call.rm_call.cb_vers != static_cast<uint32_t>(config.version)) {
    // The caller is told the range of versions served, which is a single one, so low and high are
    // equal.
    reply.acpted_rply.ar_stat = PROG_MISMATCH;
    reply.acpted_rply.ar_vers.low = static_cast<uint32_t>(config.version);
    reply.acpted_rply.ar_vers.high = static_cast<uint32_t>(config.version);
    reply_fields = "status=prog_mismatch";
  } else if (procedure == simwire::kProcNull) {
    reply_fields = "reply=void";
  } else if (procedure == simwire::kProcControl) {
    if (!xdr_string(&in, &control_ptr, kMaxControlBytes)) {
      reply.acpted_rply.ar_stat = GARBAGE_ARGS;
      reply_fields = "status=garbage_args";
    } else {
      fields = std::string("setting=") + control_text;
      // The answer is 1 when the setting was taken and 0 when it was not. This branch does not
      // look at the reply switch, so a module set to silent can still be set back by this call.
      plain_out = apply_setting(control_text, "procedure") ? 1 : 0;
      reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&plain_out);
      reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
      reply_fields = "reply=int value=" + std::to_string(plain_out);
    }
  } else if (procedure == simwire::kProcModuleVersion) {
    if (!xdr_int(&in, &plain_in)) {
      reply.acpted_rply.ar_stat = GARBAGE_ARGS;
      reply_fields = "status=garbage_args";
    } else {
      fields = "version=" + std::to_string(plain_in);
      // Bit n of reply_on stands for procedure n: procedure 10 tests 0x400, which the default mask
      // 0x1FFE contains.
      const bool switched = (switches.reply_on & (1u << procedure)) != 0;
      if (switched && switches.reply == ReplyMode::silent) {
        silent = true;
      } else if (switched && switches.reply != ReplyMode::normal) {
        // This reply is a bare integer with no type field to falsify, so both "error" and
        // "wrong_type" become an RPC-level system error.
        reply.acpted_rply.ar_stat = SYSTEM_ERR;
        reply_fields = "status=system_err";
      } else {
        plain_out = switches.version;
        reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&plain_out);
        reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_int);
        reply_fields = "reply=int value=" + std::to_string(plain_out);
      }
    }
  } else if (simwire::request_type_for_procedure(procedure) < 0) {
    reply.acpted_rply.ar_stat = PROC_UNAVAIL;
    reply_fields = "status=proc_unavail";
  } else if (!simwire::xdr_mm_request(&in, &request)) {
    reply.acpted_rply.ar_stat = GARBAGE_ARGS;
    reply_fields = "status=garbage_args";
  } else {
    decoded_union = true;
    const int32_t expected = simwire::request_type_for_procedure(procedure);
    // Only the address of the answer is stored, so the branches below can still fill it in; it is
    // encoded near the end of this function.
    set_union_reply();
    fields = request_fields(request);
    const bool switched = (switches.reply_on & (1u << procedure)) != 0 && switches.reply != ReplyMode::normal;
    // The switched replies bypass serve_request: such a call queues, takes and deletes nothing,
    // whatever its answer says.
    if (switched && switches.reply == ReplyMode::silent) {
      silent = true;
    } else if (switched && switches.reply == ReplyMode::error) {
      answer.type = simwire::kTypeError;
      answer.value = kErrSwitched;
    } else if (switched && switches.reply == ReplyMode::wrong_type) {
      answer.type = wrong_type_for(expected);
    } else if (request.type != expected) {
      // The type inside the body must agree with the procedure called. A mismatch gets an error
      // reply and leaves the queue untouched.
      answer.type = simwire::kTypeError;
      answer.value = kErrWrongRequestType;
    } else {
      answer.type = expected;
      serve_request(request, answer, fields);
    }
    if (!silent) reply_fields = reply_fields_of(answer);
  }
  xdr_destroy(&in);

  const char* type_name = decoded_union ? simwire::request_type_name(request.type) : "-";
  if (silent) reply_fields = "reply=none";
  log_line("proc=%u type=%s %s%s%s", procedure, type_name, fields.c_str(), fields.empty() ? "" : " ",
           reply_fields.c_str());

  // The lock follows the queue before anyone hears of the change.
  update_lock();
  // Released before the callback, which may want to read the queue through take_next. std::mutex
  // is not recursive, so doing that on this thread with the mutex held would hang.
  guard.unlock();
  if (queued_now && on_queued) on_queued();
  // True keeps the connection open, so the caller waits for an answer that does not come instead
  // of seeing a close.
  if (silent) return true;

  // Room for the largest entry (IPv6 addresses) of every listed message.
  std::vector<uint8_t> out(8192 + answer.list.size() * 256);
  XDR encoder;
  xdrmem_create(&encoder, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  bool encoded = xdr_replymsg(&encoder, &reply);
  // The position has to be read before the encoder is destroyed; it is the number of bytes written
  // and trims the oversized buffer below.
  const u_int length = xdr_getpos(&encoder);
  xdr_destroy(&encoder);
  if (!encoded) {
    log_line("event=reply_encode_failed proc=%u", procedure);
    return false;
  }
  out.resize(length);
  return send_record(connection.fd, out);
}

// Reads once, then handles all the complete records that have arrived. It sets *keep only to
// false, so the caller must set it to true beforehand.
void Module::State::serve_connection(Connection& connection, bool* keep) {
  uint8_t buffer[8192];
  // Does not block, so one quiet client cannot hold up the thread that serves the others.
  ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // Zero bytes means the peer closed. The excepted errors only mean there is nothing to read now,
  // and the connection stays.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    *keep = false;
    return;
  }
  if (n < 0) return;
  connection.pending.insert(connection.pending.end(), buffer, buffer + n);
  // Take every whole fragment; a record ends with its last fragment.
  size_t offset = 0;
  while (connection.pending.size() - offset >= 4) {
    uint32_t mark;
    // The mark may lie at any offset, so it is copied out rather than read through a possibly
    // misaligned pointer.
    std::memcpy(&mark, connection.pending.data() + offset, 4);
    mark = ntohl(mark);
    // RPC record marking: the top bit says last fragment, the other 31 bits give its length.
    // 0x80000028 is a final fragment of 40 bytes.
    const bool last = (mark & 0x80000000u) != 0;
    const size_t length = mark & 0x7FFFFFFFu;
    // Tested on the announced length, before the data has arrived, and on the sum of all fragments
    // so far. A huge claim therefore ends the connection without being buffered.
    if (connection.record.size() + length > kMaxRecordBytes) {
      log_line("event=record_too_long bytes=%zu", connection.record.size() + length);
      *keep = false;
      return;
    }
    // An incomplete fragment stays in pending with its mark and is looked at again after the next
    // read. With 60 bytes pending and a 40-byte fragment first, 44 are used and 16 wait.
    if (connection.pending.size() - offset - 4 < length) break;
    connection.record.insert(connection.record.end(), connection.pending.begin() + static_cast<long>(offset + 4),
                             connection.pending.begin() + static_cast<long>(offset + 4 + length));
    offset += 4 + length;
    if (last) {
      std::vector<uint8_t> record;
      // The swap leaves the connection's record empty, so the next record starts afresh.
      record.swap(connection.record);
      if (!handle_record(connection, record)) {
        *keep = false;
        return;
      }
      // Records that follow a shutdown in the same read are not served.
      if (shutdown_after_reply) break;
    }
  }
  // Used bytes are removed once, after the loop, instead of shifting the buffer for each fragment.
  connection.pending.erase(connection.pending.begin(), connection.pending.begin() + static_cast<long>(offset));
}

}  // namespace simmm
