// The connection road: the one call through which the worker attaches itself to a running
// host session. It finds the session (from a connection id text, or through the name
// server of the local machine, asking the host's agent for the name server's port when the
// first search fails), prepares this process's side of the toolkit communication (the RPC
// table, the callback service and the message module), registers the host as the peer
// "Host" and sends the connect call, during which the host calls user_initialize back.
//
// Success and failure: TkHostConnect and the road's steps answer a TkError (0 connected);
// the search helpers answer 1 (found) or 0 and leave the TkError in their status output.
//
// Time: the name-server search takes what is left of the caller's timeout_sec, for all
// its connects, reads and its second try together (and the fallback bootstrap's wait for
// the agent); the connect call takes timeout_sec itself. An end signal (end_signals.h)
// ends every wait of the road; the road then starts nothing more (no second search, no
// communication set-up, no connect call) and answers a failure.
//
// Settings: BRANTEL_DEFAULT_DISPLAY (the display a search names when the caller names
// none: its text up to the first ":", unless empty or "unix"; else the local host name),
// OSTNMSPORT (the name server's port), BRANTEL_AGENT_TIMEOUT_MS (the fallback bootstrap's
// wait for the agent, further cut to what is left of the caller's timeout_sec),
// TKDEV_OST_DEBUG / HOSTTK_OST_DEBUG (bit 0: start and
// end lines of the connect on standard output; bit 1: the argument and result dumps).
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/xdr/call_xdr.h"

struct nms_client;

// What the road answers when the end of the process (an end signal) stops it between its
// steps; a step that the end cut short answers its own failure (the search -4, the
// connect call -11).
constexpr TkError kEndedStatus = TK_ABORT;
// setup_toolkit_comm for an index whose instance runs already (never on this road).
constexpr TkError kAnotherInstanceRunning = -5;

constexpr const char* kDefaultDisplaySetting = "BRANTEL_DEFAULT_DISPLAY";
constexpr const char* kSessionProcessName = "Ostrane/Designer";
// Working bounds of the search texts, in bytes (texts are cut between UTF-8 sequences).
constexpr size_t kSearchDisplayBytes = 270;
constexpr size_t kSearchUserBytes = 38;
constexpr size_t kSearchWorkspaceBytes = 94;
constexpr size_t kLocalHostNameBytes = 260;
constexpr size_t kTextPathBytes = 256;
// The connect call: communication application 4, function 3, interface version 0.
constexpr int32_t kConnectInterface = 4;
constexpr int32_t kConnectFunction = 3;
constexpr int32_t kConnectNothingFunction = 4;
constexpr int32_t kNotAdvertisedInterface = 14;
// Modes of the connect request.
constexpr int32_t kConnectNoTextPath = -1;
constexpr int32_t kConnectTextPath = -2;
constexpr int32_t kConnectTextPathByFlag = -3;

// Attaches this process to a host session: TkHostConnectWS without a workspace.
TkError TkHostConnect(const char* host_id, const char* display, const char* user, const char* textpath,
                      tk_boolean allow_random, int32_t timeout_sec, tk_boolean* random_choice,
                      peer_handle* p_handle);
TkError TkHostConnectWS(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                        const char* textpath, tk_boolean allow_random, int32_t timeout_sec, tk_boolean* random_choice,
                        peer_handle* p_handle);

// The session search. The address is new (getmem; free it with getmem_free).
int32_t find_session_address(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                             tk_boolean allow_random, tk_boolean* random_choice, PeerChannelAddress** address,
                             TkError* status);
int32_t find_session_by_name_server(const char* display, const char* user, const char16_t* workspace,
                                    const char* domain_id, const char* ldb_path, const char* process_id,
                                    tk_boolean allow_random, tk_boolean* random_choice, PeerChannelAddress** address,
                                    TkError* status);
// With start = 1 the fallback bootstrap (start_name_service) asks the agent first; while
// TkHostConnectWS runs, its wait is cut to what is left of the caller's timeout_sec.
int32_t search_name_server(const char* display, const char* user, const char16_t* workspace, const char* domain_id,
                           const char* ldb_path, const char* process_id, tk_boolean allow_random,
                           tk_boolean* random_choice, PeerChannelAddress** address, TkError* status, int32_t start);
// 1 with a client of the name server on host that answered a ping, else 0 (*client null).
int32_t nms_connect_local(const char* host, nms_client** client);
// The display of a search that names none (a static 256-byte buffer).
const char* default_session_display();

// The resolved text path (cut to 255 bytes between UTF-8 sequences); answers 1.
int32_t set_text_path(const char* text);
const char* get_text_path();

// Prepares the toolkit communication of RPC table index 0 (the road passes index -1).
TkError setup_toolkit_comm(int32_t index);
TkError connect_to_session(const PeerChannelAddress* address, int32_t flag, const char* textpath,
                           int32_t timeout_sec, peer_handle* p_handle);

// TkError of a connect call's comm status: 0 → 0, 1 → -37, 2 → -4, 7 → -38, other → -11.
TkError connect_status_of_comm_status(int32_t comm_status);
// TkError of a setup_serverside_rpc answer other than 1: 101 → -33, 102 → -23,
// 103 → -39, 104 and 107 → -25, 105 → -48, 106 → -24, other → -11.
TkError setup_status_of_result(int32_t result);

// The communication application interfaces registered by setup_toolkit_comm.
xdr_record_routine connect_req_xdr_getter(int32_t function_number);
xdr_record_routine connect_reply_xdr_getter(int32_t function_number);

// The one wiring point, run once from the worker's start before anything talks to a
// peer: hands the session layer its payload-coder table and the XDR layer its binding
// table, both filled by the client layer (install_lower_layer_tables), installs the child
// reaper of the launched message module (reap_msg_module) and the host's system calls in
// the reverse-call table. Calling it again changes nothing (until reset_host_connect_state).
void install_layers();

// The trace dumps (standard output).
void print_connect_arguments(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                             const char* textpath, tk_boolean allow_random, int32_t timeout_sec);
void print_connect_result(TkError status, tk_boolean random_choice, const PeerChannelAddress* address,
                          const peer_handle* handle);

// Forgets the road's own process state (text path, installed flag).
void reset_host_connect_state();
