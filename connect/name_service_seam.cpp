// Stand-in for the fallback bootstrap until connect/bootstrap provides it: no agent is
// asked, nothing is published, the caller searches again with the port it had.
#include "connect/name_service.h"

#include "connect/nms_client.h"

bool discover_name_server_port(const char16_t*) {
  // Like the bootstrap, start the second search on fresh connections.
  nms_drop_pooled_connections();
  return false;
}
