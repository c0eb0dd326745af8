// The host's record at the name server: built from its module's address and the session
// keys the worker's search looks for, and sent with the simulated name server's publish
// and withdraw requests (a head like a query's, then the record as a map).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/common/mm_wire.h"

namespace simhost {

using NameRecord = std::map<std::string, std::string>;

// The record of a host whose message module is at `mm`: "_RPC_..." address keys,
// "_Version", "_Datecode", "_Adr1", "_ProcessName", "_PeerType", and "_Display" and
// "_UserID" (upper-cased) when a display or a user is given.
NameRecord host_name_record(const simwire::ChannelAddress& mm, const std::string& connection_id,
                            const std::string& version, const std::string& datecode, const std::string& display,
                            const std::string& user);

// Sends the record to the name server on the loopback address at the port: publish adds
// (or replaces) it, withdraw removes it. Answers the name server's status byte, or -1
// when the exchange failed.
int name_server_request(uint16_t port, bool publish, int32_t process_id, const NameRecord& record);

}  // namespace simhost
