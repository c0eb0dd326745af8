// Transport state shared by several layers: this process's callback service address,
// the local message module's address and client, the host session's address, the comm
// mode word (members of the layer's record, transport_state.h, whose reset clears them);
// the parser of a host session's address from a name-server record; and the texts the
// comm debug log uses.
#pragma once

#include "toolkit/vocabulary/session_texts.h"

#include <cstdint>
#include <rpc/rpc.h>

#include "toolkit/vocabulary/peer_types.h"

int set_msg_module_address(const char* label, const PeerChannelAddress* address);
void get_msg_module_address(PeerChannelAddress* out);
int register_cback_service_address(const char* label, const PeerChannelAddress* address);
void get_cback_service_address(PeerChannelAddress* out);
void set_host_address(const PeerChannelAddress* address);
void clear_host_address();
bool host_address_stored();

// The one client to the local message module, made on first use: 0 and the client, or
// -1 (client nullptr) when it cannot be made.
int get_msg_module_channel(CLIENT** client);
// Destroys that client; the next get_msg_module_channel connects anew. For a call that got
// no reply: the client's record stream is then behind the module's replies.
void drop_msg_module_channel();
// The host the message-module client connects to, from the local host name: its part
// before the first '.', or the loopback address when that part has 32 characters or more.
void msg_module_host_name(const char* local_host_name, char* out, size_t size);

// The comm mode word: 1 (the start value) and 2 send sessions through the message module.
int32_t get_comm_mode();
void set_comm_mode(int32_t mode);
bool msg_module_mode_on();
int32_t reset_comm_mode();
void set_check_msg_module_alive(int32_t value);
int32_t get_check_msg_module_alive();

// Name-server record access for the parser: the value text of a key, or nullptr; and a
// decoder of 2n hexadecimal characters into n bytes (false on a bad character).
using peer_record_lookup_fn = const char* (*)(const void* record, const char* key);
using peer_hex_decode_fn = bool (*)(const char* text, int count, uint8_t* out);
// Builds a new address (getmem; the caller frees it with getmem_free) from the record.
// Its netaddr_length is the address mode's (4 in IPv4 mode, 16 in IPv6 mode), as in every
// address decoded from the wire: "_RPC_inetaddrlen" may be absent, and when present must
// be that length. The bytes read are 8 in IPv4 mode, else the length.
bool parse_rpc_peer_address(PeerChannelAddress** out, const void* record, peer_record_lookup_fn lookup,
                            peer_hex_decode_fn decode);

// Texts valid until the next call of the same routine.
