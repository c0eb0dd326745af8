#include "toolkit/client/session_wiring.h"

#include <cstring>

#include "platform/clock.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_seam.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/mm_client.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_ids.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_stack.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"

namespace {

int32_t set_compat_info(peer_handle peer, int32_t flag, int32_t prod_port) {
  const peer_compat_info info{flag, prod_port};
  return set_peer_compat_info(peer, &info);
}

int32_t mm_mode_on() { return msg_module_mode_on() ? 1 : 0; }

int32_t mm_channel(void** client) {
  CLIENT* c = nullptr;
  const int rc = get_msg_module_channel(&c);
  if (client != nullptr) *client = c;
  return rc;
}

int32_t mm_send_session_message(void* client, const Session_Id* id, int32_t msg_type, int32_t request_id,
                                int32_t* reply_type) {
  mm_request request{};
  request.type = SM_TYPE_MESSAGE;
  if (create_session_message(id, msg_type, &request.u.message) != 0) return kMmMessageNotBuilt;
  request.u.message.request_id = request_id;
  const mm_reply* reply = mm_message_1(&request, static_cast<CLIENT*>(client));
  if (reply == nullptr) return kMmNoReply;
  if (reply_type != nullptr) *reply_type = reply->type;
  return kMmReplied;
}

bool load_own_addresses(PeerChannelAddress* callback_service, PeerChannelAddress* msg_module) {
  get_cback_service_address(callback_service);
  get_msg_module_address(msg_module);
  return callback_service->address_type != 0 && msg_module->address_type != 0;
}

}  // namespace

void fill_session_client_ops(client_session_ops* ops) {
  if (ops == nullptr) return;
  ops->get_handle_to_last_caller = get_handle_to_last_caller;
  ops->get_peer_comm_version = get_peer_comm_version;
  ops->get_peer_comm_type = get_peer_comm_type;
  ops->set_peer_type = set_peer_type;
  ops->set_peer_compat_info = set_compat_info;
  ops->prod_peer = prod_peer;
  ops->peer_calls_served = peer_calls_served;
}

void install_session_layer() {
  set_session_upcalls(session_upcalls{
      .request_xdr_getter = get_xdr_gen_fcn_req,
      .reply_xdr_getter = get_xdr_gen_fcn_reply,
      .service_generator = service_fcn_generator,
      .procedure_may_call_back = procedure_may_call_back,
      .rpc_client_timeout = get_rpc_client_timeout,
      .wait_hook = nullptr,  // nothing runs while the pump waits
  });

  session_layer_ops session = get_session_layer_ops();
  session.client_create = client_create;
  session.load_own_addresses = load_own_addresses;
  set_session_layer_ops(session);

  client_session_ops ops{};
  fill_session_client_ops(&ops);
  ops.call_peer = call_peer;
  ops.call_peer_with_timeout_callback = call_peer_with_timeout_callback;
  ops.pump_service_requests = pump_service_requests;
  ops.msg_module_mode_on = mm_mode_on;
  ops.get_msg_module_channel = mm_channel;
  ops.next_request_id = next_request_id;
  ops.mm_send_session_message = mm_send_session_message;
  ops.comm_layer_initialize = nullptr;  // the communication-layer start installs its own
  ops.get_msg_module_address = get_msg_module_address;
  ops.get_cback_service_address = get_cback_service_address;
  set_client_session_ops(ops);
}

void reset_connection_state() {
  // One reset per layer, top down.
  reset_client_state();
  reset_session_state();
  reset_transport_state();
}
