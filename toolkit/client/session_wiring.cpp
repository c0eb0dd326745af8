#include "toolkit/client/session_wiring.h"

#include "toolkit/client/client_state.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/session/session_state.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/transport_state.h"

namespace {

bool load_own_addresses(PeerChannelAddress* callback_service, PeerChannelAddress* msg_module) {
  get_cback_service_address(callback_service);
  get_msg_module_address(msg_module);
  return callback_service->address_type != 0 && msg_module->address_type != 0;
}

}  // namespace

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
}

void reset_connection_state() {
  // One reset per layer, top down.
  reset_client_state();
  reset_session_state();
  reset_transport_state();
}
