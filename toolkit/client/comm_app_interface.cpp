#include "toolkit/client/comm_app_interface.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/xdr/string_xdr.h"

namespace {

// The client layer's record.
client_state& st() { return client_globals(); }

// Finds the entry of the ids, or takes a free one for them; null when the table is full.
comm_app_interface_entry* entry_for_registration(int32_t app_id, int32_t sub_id) {
  int32_t i = find_comm_app_interface(app_id, sub_id);
  if (i < 0) i = add_comm_app_interface(app_id, sub_id);
  return i < 0 ? nullptr : &st().coders.interfaces[i];
}

template <typename R>
int32_t store_once(R& slot, R routine) {
  if (slot != nullptr) return 0;
  slot = routine;
  return 1;
}

// The record of what a reverse-call service function decoded: the request record and the
// routine that releases it.
struct decoded_request_node {
  bool_t (*routine)(XDR*, rpc_call_record**);
  rpc_call_record* record;
};

// Releases a decoded request record the way it was decoded: its XDR in free mode.
void free_decoded_request(bool_t (*routine)(XDR*, rpc_call_record**), rpc_call_record** record) {
  if (routine == nullptr || record == nullptr || *record == nullptr) return;
  XDR x{};
  x.x_op = XDR_FREE;
  routine(&x, record);
}

// The procedure number of a procedure word: the word without the type index of bits 16-23.
int32_t bare_procedure(uint32_t word) {
  return static_cast<int32_t>(word - (((word >> kTypeIndexShift) & 0xFFu) << kTypeIndexShift));
}

// One reverse-call service per RPC table entry 10, 11 and 12. Each remembers the function
// number its generator was last asked for; the engine calls the service right after.
template <int32_t Entry>
struct reverse_call_service {
  static int32_t& remembered() { return st().served_function[Entry - 10]; }

  static const reverse_call_entry* handler_entry(int32_t i) {
    const rpc_table_entry* e = get_rpc_table_entry16(Entry);
    if (e == nullptr || e->reverse_calls == nullptr) return nullptr;
    if (i < 0 || i >= e->reverse_call_count) return nullptr;
    const reverse_call_entry* r = &e->reverse_calls[i];
    return r->handler != nullptr ? r : nullptr;
  }

  static service_function generate(int32_t i) {
    if (handler_entry(i) == nullptr) return nullptr;
    remembered() = i;
    return serve;
  }

  static int32_t serve(void** request_slot, service_release* arg_release, void** out_data,
                       service_release** out_release) {
    const int32_t i = remembered();
    // The engine's bookkeeping only; the decoded request is released with the reply.
    if (arg_release != nullptr && arg_release->release != nullptr) arg_release->release(arg_release, nullptr);
    rpc_call_record* request = request_slot != nullptr ? static_cast<rpc_call_record*>(*request_slot) : nullptr;
    const reverse_call_entry* r = handler_entry(i);
    if (request == nullptr || r == nullptr || out_data == nullptr || out_release == nullptr) {
      free_decoded_request(xdr_client_to_server_in16, &request);
      if (request_slot != nullptr) *request_slot = nullptr;
      return 0;
    }
    // The handler reads the record as the arguments of procedure i; a payload that names
    // another procedure was decoded into another layout and is not served.
    if (bare_procedure(request->procedure) != i) {
      comm_log_error("reverse_call_service", "payload of procedure %d served as %d", bare_procedure(request->procedure),
                     i);
      free_decoded_request(xdr_client_to_server_in16, &request);
      *request_slot = nullptr;
      return 0;
    }
    rpc_reply_record* reply = r->handler(request);
    if (reply == nullptr) {
      free_decoded_request(xdr_client_to_server_in16, &request);
      *request_slot = nullptr;
      return 0;
    }
    *out_data = reply;
    reply->procedure = request->procedure;  // the answer's coder dispatches on it

    auto* node = static_cast<decoded_request_node*>(getmem(sizeof(decoded_request_node)));
    service_release* release = *out_release;
    if (release == nullptr) release = static_cast<service_release*>(getmem(sizeof(service_release)));
    if (node == nullptr || release == nullptr) {
      getmem_free(node);
      if (release != *out_release) getmem_free(release);
      free_decoded_request(xdr_client_to_server_in16, &request);
      *request_slot = nullptr;
      return 0;
    }
    node->routine = xdr_client_to_server_in16;
    node->record = request;
    release->release = free_callback_service_args;
    release->context = node;
    *out_release = release;
    return 1;
  }
};

}  // namespace

int32_t find_comm_app_interface(int32_t app_id, int32_t sub_id) {
  for (int32_t i = 0; i < kCommAppInterfaceCount; ++i) {
    const comm_app_interface_entry& e = st().coders.interfaces[i];
    if (e.in_use != 0 && e.interface_number == app_id && e.interface_version == sub_id) return i;
  }
  return -1;
}

int32_t add_comm_app_interface(int32_t app_id, int32_t sub_id) {
  for (int32_t i = 0; i < kCommAppInterfaceCount; ++i) {
    comm_app_interface_entry& e = st().coders.interfaces[i];
    if (e.in_use == 0) {
      e = comm_app_interface_entry{1, app_id, sub_id, nullptr, nullptr, nullptr};
      return i;
    }
  }
  return -1;
}

int32_t register_xdr_gen_fcn_req(int32_t app_id, int32_t sub_id, xdr_routine_getter getter) {
  comm_app_interface_entry* e = entry_for_registration(app_id, sub_id);
  return e == nullptr ? 0 : store_once(e->request_getter, getter);
}

int32_t register_xdr_gen_fcn_reply(int32_t app_id, int32_t sub_id, xdr_routine_getter getter) {
  comm_app_interface_entry* e = entry_for_registration(app_id, sub_id);
  return e == nullptr ? 0 : store_once(e->reply_getter, getter);
}

int32_t register_svc_gen_fcn(int32_t app_id, int32_t sub_id, service_fcn_gen generator) {
  comm_app_interface_entry* e = entry_for_registration(app_id, sub_id);
  return e == nullptr ? 0 : store_once(e->service_generator, generator);
}

void initialize_comm_app_interface(int32_t app_id, xdr_routine_getter request_getter, xdr_routine_getter reply_getter,
                                   service_fcn_gen generator) {
  if (register_xdr_gen_fcn_req(app_id, 0, request_getter) == 0) {
    comm_log_error("initialize_comm_app_interface", "register_xdr_gen_fcn_req failed");
  }
  if (register_xdr_gen_fcn_reply(app_id, 0, reply_getter) == 0) {
    comm_log_error("initialize_comm_app_interface", "register_xdr_gen_fcn_reply failed");
  }
  if (register_svc_gen_fcn(app_id, 0, generator) == 0) {
    comm_log_error("initialize_comm_app_interface", "register_svc_gen_fcn failed");
  }
}

void reset_comm_app_interfaces() {
  std::fill(std::begin(st().coders.interfaces), std::end(st().coders.interfaces), comm_app_interface_entry{});
}

service_function reverse_call_service_gen_10(int32_t i) { return reverse_call_service<10>::generate(i); }
service_function reverse_call_service_gen_11(int32_t i) { return reverse_call_service<11>::generate(i); }
service_function reverse_call_service_gen_12(int32_t i) { return reverse_call_service<12>::generate(i); }

void free_callback_service_args(service_release* release, void* /*data*/) {
  if (release == nullptr) return;
  auto* node = static_cast<decoded_request_node*>(release->context);
  if (node != nullptr) {
    free_decoded_request(node->routine, &node->record);
    getmem_free(node);
  }
  getmem_free(release);
}

bool_t xdr_connect_request(XDR* xdrs, connect_request** slot) {
  if (xdrs == nullptr || slot == nullptr) return 0;
  if (*slot == nullptr) {
    if (xdrs->x_op != XDR_DECODE) return 0;
    *slot = static_cast<connect_request*>(std::calloc(1, sizeof(connect_request)));
    if (*slot == nullptr) return 0;
  }
  connect_request* r = *slot;
  if (xdrs->x_op == XDR_FREE) {
    if (r->text_path != nullptr && !xdr_bounded_string(xdrs, &r->text_path, kConnectTextPathMax)) return 0;
    std::free(r);
    *slot = nullptr;
    return 1;
  }
  if (!xdr_int(xdrs, &r->mode)) return 0;
  if (r->mode == -2 || r->mode == -3) return xdr_bounded_string(xdrs, &r->text_path, kConnectTextPathMax);
  // No text travels for the other modes; a decoded record carries none. An encoded
  // record keeps its caller's text pointer.
  if (xdrs->x_op == XDR_DECODE) r->text_path = nullptr;
  return 1;
}
