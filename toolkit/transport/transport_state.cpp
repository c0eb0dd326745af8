/*
 * Defines the process-wide transport record and returns its per-connection part to the start
 * values, destroying the owned client before its pointer is dropped.
 */
#include "toolkit/transport/transport_state.h"

#include "toolkit/transport/rpc_client.h"

constinit transport_layer_state g_transport{};

int reset_transport_state() {
  channel_addresses_state& channels = g_transport.channels;
  channels.msg_module_address = {};
  channels.cback_service_address = {};
  channels.host_address = {};
  destroy_rpc_client(channels.msg_module_client);
  channels.msg_module_client = nullptr;
  channels.comm_mode = 1;
  channels.host_address_stored = false;
  return 1;
}
