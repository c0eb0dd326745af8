#include "toolkit/session/client_ops.h"

#include "platform/clock.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/peer_db.h"

namespace {

int32_t set_compat_info(peer_handle peer, int32_t flag, int32_t prod_port) {
  const peer_compat_info info{flag, prod_port};
  return set_peer_compat_info(peer, &info);
}

// Calls from a peer of comm version 0 arrive in the old framing, for which no receiver is
// registered: they are never served. Calls from a peer of any other version (or one not
// learnt yet) come as packets the callback service takes.
int32_t peer_calls_served(peer_handle peer) {
  int32_t version = -1;
  if (get_peer_comm_version(peer, &version) == 0) return 0;
  return version != 0 ? 1 : 0;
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
