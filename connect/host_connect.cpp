/*
 * Attaches this process to a running host session: it finds the session's address, prepares the
 * local side of the toolkit communication and makes the connect call. TkHostConnectWS drives this;
 * the address comes from the connection id or, failing that, from a name-server search that is
 * repeated after the bootstrap has run. The steps share g_road, which holds the text path, the
 * display buffer and the deadline of the running connect. set_text_path has to run before
 * setup_toolkit_comm, which reads the stored path. The end signal is checked between steps, so
 * that an ending process starts no further one.
 */
#include "connect/host_connect.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/bootstrap/fallback_bootstrap.h"
#include "connect/nms_client.h"
#include "connect/nms_search.h"
#include "connect/system_calls.h"
#include "connect/text_dirs.h"
#include "connect/user_initialize.h"
#include "connect/versions.h"
#include "platform/end_signals.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "platform/user_info.h"
#include "platform/wide_text.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/session/engine.h"
#include "toolkit/session/peer_address.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/session/session_messages.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/transport/socket_layer.h"
#include "toolkit/xdr/trace.h"

namespace {

// The trace values are separate bits tested with &, so a setting of 3 gives both the running lines
// and the dumps.
constexpr int32_t kTraceRunning = 1;
constexpr int32_t kTraceDump = 2;
// Longest environment value a search or the display setting takes in.
constexpr size_t kSettingMaxBytes = 4096;

// The road's process state.
struct road_state {
  // An empty text until set_text_path fills it; get_text_path hands out this buffer itself, so a
  // later set changes what an earlier caller sees.
  char text_path[kTextPathBytes] = {};
  char display[256] = {};
  bool layers_installed = false;
  // The caller's connect budget: set while TkHostConnectWS runs with a positive time-out.
  bool has_deadline = false;
  // Taken from the steady clock, so a change of the system time neither shortens nor lengthens the
  // budget. It means something only while has_deadline is true.
  std::chrono::steady_clock::time_point deadline{};
};
road_state g_road;

// Holds the caller's budget for the length of one TkHostConnectWS.
class connect_budget {
 public:
  // A time-out of zero or less means no budget at all, not a spent one. The destructor clears the
  // flag instead of restoring an earlier one, so two of these objects must not be nested.
  explicit connect_budget(int32_t timeout_sec) {
    g_road.has_deadline = timeout_sec > 0;
    g_road.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec > 0 ? timeout_sec : 0);
  }
  ~connect_budget() { g_road.has_deadline = false; }
  connect_budget(const connect_budget&) = delete;
  connect_budget& operator=(const connect_budget&) = delete;
};

// Milliseconds left of the caller's budget (0 once it is spent), or -1 without one.
int remaining_budget_ms() {
  // The two special answers must stay apart: -1 says that no limit applies, 0 that the limit has
  // been reached. The cast drops fractions, so 0.4 ms left already counts as 0.
  if (!g_road.has_deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_road.deadline -
                                                                          std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Copies text into out (size bytes) cut between UTF-8 sequences.
void copy_bounded(char* out, size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  // One byte is kept for the terminator: a 256-byte buffer takes at most 255 bytes of text, fewer
  // if the cut would split a UTF-8 sequence.
  const size_t n = utf8_cut_length(text, size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

const char* or_null(const char* text) { return text != nullptr ? text : "NULL"; }

std::string hex_text(const uint8_t* bytes, int32_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The length comes from an address record, so it is held between 0 and the size of the address
  // field before it is used as a loop bound.
  if (length < 0) length = 0;
  if (length > kNetAddrBytes) length = kNetAddrBytes;
  for (int32_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

int32_t connect_timeout_callback() {
  stderr_printf("TIMEOUT occurred!! \n");
  return 1;
}

// Fits the typed coder to the generic routine signature. The record is a pointer to a pointer,
// which is why connect_to_session passes &request and not request.
bool_t code_connect_request(XDR* xdrs, void* record) {
  return xdr_connect_request(xdrs, static_cast<connect_request**>(record));
}

// The generator of communication application 14: nothing is advertised there.
service_function svctkdev_not_advertised(int32_t) {
  stderr_printf("svctkdev- function not advertised \n");
  return nullptr;
}

// The search's text of a display: the caller's, else the default display, upper-cased.
std::string search_display(const char* display, const char* local_host) {
  // An empty display counts as not given. After that comes the default display, and last the local
  // host name, which the caller passes as an empty text if it could not be read.
  if (display != nullptr && display[0] != '\0') return to_upper_case(display, kSearchDisplayBytes);
  const char* fallback = default_session_display();
  return to_upper_case(fallback != nullptr ? fallback : local_host, kSearchDisplayBytes);
}

std::string search_user(const char* user) {
  if (user != nullptr && user[0] != '\0') return to_upper_case(user, kSearchUserBytes);
  return get_user_name_upper(kSearchUserBytes);
}

}  // namespace

// ---- the session search ------------------------------------------------------------------

const char* default_session_display() {
  std::string value;
  if (bounded_getenv(kDefaultDisplaySetting, kSettingMaxBytes, &value)) {
    // Without a colon, find gives npos and substr keeps the whole value. "hosta:0.0" becomes
    // "hosta", while ":0.0" becomes empty and so falls through to the local host name.
    value = value.substr(0, value.find(':'));
    copy_bounded(g_road.display, sizeof g_road.display, value);
    if (g_road.display[0] != '\0' && std::strcmp(g_road.display, "unix") != 0) return g_road.display;
  }
  // Reuses the same buffer, overwriting a setting that was turned down. The pointer returned stays
  // valid, but its text changes with the next call.
  if (!get_local_host_name(g_road.display, sizeof g_road.display)) return nullptr;
  return g_road.display;
}

// Hands out a client only after a ping has succeeded, so the caller need not deal with a half-open
// one. On success the caller owns it and must free it with nms_client_free; a failed ping's error
// text is freed here unprinted.
int32_t nms_connect_local(const char* host, nms_client** client) {
  if (client == nullptr) return 0;
  *client = nms_client_new(host);
  if (*client == nullptr) return 0;
  // The ping, and the query on the same client, take what is left of the caller's budget.
  nms_client_set_budget(*client, remaining_budget_ms());
  nms_error* error = nms_client_ping(*client);
  if (error == nullptr) return 1;
  nms_free_string(&error);
  nms_client_free(client);
  return 0;
}

// Runs one search: connect, build the query map, choose a record, check the host's version, read
// the address. From the query on, result and st carry the outcome and each later step runs only
// while result is 1, so that all these paths reach the shared clean-up at the end. Returns before
// the query must free what they hold themselves.
int32_t search_name_server(const char* display, const char* user, const char16_t* workspace, const char* domain_id,
                           const char* ldb_path, const char* process_id, tk_boolean allow_random,
                           tk_boolean* random_choice, PeerChannelAddress** address, TkError* status, int32_t start) {
  TkError local_status = TK_NO_ERROR;
  // Binds to the caller's status or to a local one, so that the code below can set it without
  // testing for null.
  TkError& st = status != nullptr ? *status : local_status;
  st = TK_NO_ERROR;
  // A process that is ending starts no search.
  if (end_signal_received() != 0) {
    st = TK_E_NOT_FOUND;
    return 0;
  }
  char host[kLocalHostNameBytes + 1] = {};
  const bool have_host = get_local_host_name(host, sizeof host);
  if (start == 1) {
    // Pooled streams lead to the name server on the old port; the agent may name another.
    // What the bootstrap answers is not used: the search below tells.
    nms_drop_pooled_connections();
    start_name_service(remaining_budget_ms());
  }

  nms_client* client = nullptr;
  if (!nms_connect_local(have_host ? host : nullptr, &client)) {
    st = TK_E_NOT_FOUND;
    return 0;
  }
  nms_map* map = nms_map_new(0);
  if (map == nullptr) {
    nms_client_free(&client);
    st = TK_OUT_OF_MEMORY;
    return 0;
  }

  // The keys in table order; each insert only while all before it succeeded.
  bool stored = nms_map_set(map, "_Display", search_display(display, host).c_str());
  if (stored) stored = nms_map_set(map, "_UserID", search_user(user).c_str());
  if (stored && workspace != nullptr) {
    // The resize sets the final bound: at most 94 bytes, ending between two UTF-8 sequences.
    std::string text = wide_to_utf8(workspace, kSearchWorkspaceBytes + 1);
    text.resize(utf8_cut_length(text, kSearchWorkspaceBytes));
    stored = nms_map_set(map, "_Workspace", text.c_str());
  }
  if (stored && domain_id != nullptr) stored = nms_map_set(map, "_DomainID", domain_id);
  if (stored && ldb_path != nullptr) stored = nms_map_set(map, "_LDBPath", ldb_path);
  if (stored && process_id != nullptr) stored = nms_map_set(map, "_ProcessID", process_id);
  if (stored) stored = nms_map_set(map, "_ProcessName", kSessionProcessName);
  char one[16];
  // The map takes its values as text, so the number 1 goes in as "1" for both keys that follow.
  std::snprintf(one, sizeof one, "%d", 1);
  if (stored) stored = nms_map_set(map, "_PeerType", one);
  if (stored) stored = nms_map_set(map, "_ContactFlag", one);
  if (!stored) {
    nms_print_map(map);
    nms_map_free(&map);
    nms_client_free(&client);
    st = TK_OUT_OF_MEMORY;
    return 0;
  }

  nms_record_array* records = nullptr;
  int32_t count = 0;
  // The error does not end the function at once. count starts at 0, so a query that fails without
  // setting it is treated below as one that found nothing, and the error is printed and freed near
  // the end.
  nms_error* error = nms_client_query(client, map, &records, &count);
  nms_map_free(&map);

  int32_t result = 1;
  // With three matching sessions, allow_random set gives random_choice 1 and goes on with the
  // first record; otherwise the status is TK_E_AMBIGUOUS and the result 0. A single match is no
  // random choice.
  if (count == 1) {
    if (random_choice != nullptr) *random_choice = 0;
  } else if (count <= 0) {
    st = TK_E_NOT_FOUND;
    result = 0;
  } else if (allow_random) {
    if (random_choice != nullptr) *random_choice = 1;
  } else {
    st = TK_E_AMBIGUOUS;
    result = 0;
  }
  // The session taken is always the first record; an answer cut before it names none.
  nms_record* record = nms_record_at(records, 0);
  if (result == 1 && record == nullptr) {
    st = TK_E_NOT_FOUND;
    result = 0;
  }
  if (result == 1) {
    const char* version = nms_map_get(record, "_Version");
    const char* datecode = nms_map_get(record, "_Datecode");
    if (version == nullptr || datecode == nullptr) {
      st = TK_E_NOT_FOUND;
      result = 0;
    } else {
      // The host's version has to be stored before the skew check, which is passed no version
      // here. Only the check's status is used: a non-zero one ends the search with that status,
      // and the message text is dropped.
      host_version_number_from_strings(version, datecode);
      char16_t message[kTkSkewMessageUnits] = {};
      st = tk_uinit_VersionSkewCheck(nullptr, nullptr, message);
      if (st != TK_NO_ERROR) result = 0;
    }
  }
  if (result == 1) {
    // Tested before parsing so that a record without an address is reported as not found; a
    // failure in the parsing itself is reported as out of memory.
    if (!nms_map_has(record, "_Adr1")) {
      st = TK_E_NOT_FOUND;
      result = 0;
    } else if (address == nullptr ||
               !parse_rpc_peer_address(address, record, nms_record_lookup, hex_pair_decode_cb)) {
      st = TK_OUT_OF_MEMORY;
      result = 0;
    }
  }
  if (error != nullptr) {
    // A query that the end of the process cut short carries no word of the name server.
    if (end_signal_received() == 0) nms_print_error(error);
    nms_free_string(&error);
  }
  // The record was taken from records, so the array is kept until the version and the address have
  // been read from it.
  nms_client_free(&client);
  nms_free_records(&records);
  return result;
}

int32_t find_session_by_name_server(const char* display, const char* user, const char16_t* workspace,
                                    const char* domain_id, const char* ldb_path, const char* process_id,
                                    tk_boolean allow_random, tk_boolean* random_choice, PeerChannelAddress** address,
                                    TkError* status) {
  // The first try reports into a local variable, so the caller's status receives only the outcome
  // that counts: this one on success or at the end signal, otherwise that of the second try.
  TkError first = TK_NO_ERROR;
  if (search_name_server(display, user, workspace, domain_id, ldb_path, process_id, allow_random, random_choice,
                         address, &first, 0) == 1 &&
      first == TK_NO_ERROR) {
    if (status != nullptr) *status = first;
    return 1;
  }
  // A search that the end of the process cut short is not tried again.
  if (end_signal_received() != 0) {
    if (status != nullptr) *status = first;
    return 0;
  }
  // Any failure of the first search: the agent is asked for the port, and the second
  // search's status stands.
  return search_name_server(display, user, workspace, domain_id, ldb_path, process_id, allow_random, random_choice,
                            address, status, 1);
}

int32_t find_session_address(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                             tk_boolean allow_random, tk_boolean* random_choice, PeerChannelAddress** address,
                             TkError* status) {
  // A connection id that cannot be turned into an address is not an error; the search through the
  // name server follows. The address test keeps a null output pointer away from
  // GetHostAddressByID.
  if (host_id != nullptr && host_id[0] != '\0' && address != nullptr) {
    char* host = nullptr;
    if (GetHostAddressByID(host_id, address, &host) == 1) {
      // Only the address is needed here, so the host text that came with it is released at once.
      // An explicit id leaves nothing to choose, hence random_choice 0.
      getmem_free(host);
      if (random_choice != nullptr) *random_choice = 0;
      if (status != nullptr) *status = TK_NO_ERROR;
      return 1;
    }
  }
  // The three nulls leave _DomainID, _LDBPath and _ProcessID out of the query, so it does not
  // narrow the search by them.
  return find_session_by_name_server(display, user, workspace, nullptr, nullptr, nullptr, allow_random,
                                     random_choice, address, status);
}

// ---- communication set-up -------------------------------------------------------------------

int32_t set_text_path(const char* text) {
  copy_bounded(g_road.text_path, sizeof g_road.text_path, text != nullptr ? text : "");
  return 1;
}

const char* get_text_path() { return g_road.text_path; }

// Chooses the request coder by function number: function 3 carries a connect_request, function 4
// carries nothing and gets the empty coder. Null marks a number that this interface does not have.
xdr_record_routine connect_req_xdr_getter(int32_t function_number) {
  if (function_number == kConnectFunction) return code_connect_request;
  if (function_number == kConnectNothingFunction) return xdr_noop;
  return nullptr;
}

xdr_record_routine connect_reply_xdr_getter(int32_t function_number) {
  if (function_number == kConnectFunction || function_number == kConnectNothingFunction) return xdr_noop;
  return nullptr;
}

// Meant for failures only. The success answer has no case here and would come out as
// TK_COMM_ERROR, so setup_toolkit_comm tests for kSetupOk first.
TkError setup_status_of_result(int32_t result) {
  switch (result) {
    case 101: return TK_CANT_ACCESS;
    case 102: return TK_NOT_EXIST;
    case 103: return TK_E_IN_USE;
    case 104:
    case 107: return TK_ABORT;
    case 105: return TK_CANT_MODIFY;
    case 106: return TK_CANT_OPEN;
    default: return TK_COMM_ERROR;
  }
}

TkError connect_status_of_comm_status(int32_t comm_status) {
  switch (comm_status) {
    case 0: return TK_NO_ERROR;
    case 1: return TK_E_DEADLOCK;
    case 2: return TK_E_NOT_FOUND;
    case 7: return TK_E_BUSY;
    default: return TK_COMM_ERROR;
  }
}

TkError setup_toolkit_comm(int32_t index) {
  // Reads the path stored by set_text_path; if that has not run, the program path is set from an
  // empty text.
  set_program_path(utf8_to_wide(g_road.text_path).c_str());
  register_xdr_gen_fcn_req(kConnectInterface, 0, connect_req_xdr_getter);
  register_xdr_gen_fcn_reply(kConnectInterface, 0, connect_reply_xdr_getter);
  register_svc_gen_fcn(kNotAdvertisedInterface, 0, svctkdev_not_advertised);
  // A negative index skips the test for a running instance. connect_to_session passes -1, so it
  // never gets kAnotherInstanceRunning from here.
  if (index >= 0 && async_server_index_in_use(index)) {
    stderr_printf("Another tkdevelop with index %d is already running.\n", index);
    return kAnotherInstanceRunning;
  }
  const int32_t result =
      setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args, xdr_call_result,
                           xdr_revcall_args, xdr_revcall_result, max_args_record_size(), max_result_record_size(),
                           kRevcallArgsRecordSize, kRevcallResultRecordSize, kRpcNumberUnassigned, 0);
  if (result == kSetupOk) {
    // Done only once the set-up has succeeded; a failed one leaves the client mode untouched.
    set_prod_client_mode(0, 1);
    return TK_NO_ERROR;
  }
  return setup_status_of_result(result);
}

// Works in a fixed order: store the address, resolve and store the text path, set up
// communication, register the peer, send the request. A failure before registration returns with
// the handle still at -1, -1.
TkError connect_to_session(const PeerChannelAddress* address, int32_t flag, const char* textpath,
                           int32_t timeout_sec, peer_handle* p_handle) {
  if (p_handle != nullptr) *p_handle = peer_handle{-1, -1};
  if (address == nullptr) return TK_BAD_INPUTS;
  set_host_address(address);
  char resolved[kTextDirMaxBytes + 1] = {};
  TkError status = text_dir_root_from_path(textpath, resolved, sizeof resolved);
  if (status != TK_NO_ERROR) return status;
  // The connect request carries at most this much of it.
  if (std::strlen(resolved) > kConnectTextPathMax) return TK_INVALID_DIR;
  set_text_path(resolved);
  // Once the process is ending nothing more is started.
  if (end_signal_received() != 0) return kEndedStatus;
  status = setup_toolkit_comm(-1);
  if (status != TK_NO_ERROR) return status;
  // A communication layer that came up while the end signal came is not used.
  if (end_signal_received() != 0) return kEndedStatus;

  // add_host_peer works on a copy, so the caller's const address cannot be changed through the
  // pointer.
  PeerChannelAddress host = *address;
  peer_handle handle{-1, -1};
  add_host_peer("Host", &host, &handle);
  // Given out before the call is made, so the caller holds the peer's handle even if the connect
  // then fails.
  if (p_handle != nullptr) *p_handle = handle;

  // Zeroed memory leaves text_path null in the mode without a text path, so the coder and the
  // later xdr_free find no stray pointer.
  auto* request = static_cast<connect_request*>(std::calloc(1, sizeof(connect_request)));
  if (request == nullptr) return TK_OUT_OF_MEMORY;
  if (flag != 0 || textpath != nullptr) {
    // A non-zero flag wins over the text path: it gives mode -3 even with textpath null, and the
    // resolved directory is sent. With flag 0 the mode is -2 with a textpath and -1 without.
    request->mode = flag != 0 ? kConnectTextPathByFlag : kConnectTextPath;
    request->text_path = strdup(resolved);
    if (request->text_path == nullptr) {
      std::free(request);
      return TK_OUT_OF_MEMORY;
    }
  } else {
    request->mode = kConnectNoTextPath;
  }
  // The reply carries nothing; its coder still gets a record to code into.
  void* reply_record = nullptr;
  int32_t comm_status = 0;
  // A connect call under way when the end signal comes ends with the engine's wait.
  call_peer_with_timeout_callback(handle, kConnectInterface, kConnectFunction, 0, &request, &reply_record,
                                  time_value{timeout_sec, 0}, connect_timeout_callback, &comm_status);
  // xdr_free runs the same coder in its freeing mode, which releases the text path together with
  // the record. The call received the address of request, hence the null test.
  if (request != nullptr) xdr_free(reinterpret_cast<xdrproc_t>(xdr_connect_request), reinterpret_cast<char*>(&request));
  status = connect_status_of_comm_status(comm_status);
  // A peer whose connect call failed is invalidated after the status has been worked out; the
  // handle already given out keeps its numbers.
  if (comm_status != 0) invalidate_peer(handle);
  return status;
}

// ---- the entry points ----------------------------------------------------------------------------

void install_layers() {
  if (g_road.layers_installed) return;
  // Set before the installing calls, so a second call returns at once instead of adding the reaper
  // again.
  g_road.layers_installed = true;
  install_lower_layer_tables();
  // A message module that ends before the worker does is reaped as soon as that is noticed.
  add_child_reaper(reap_msg_module);
  // The initialise handler's record and the host's system calls.
  connect_install_system_calls();
}

void print_connect_arguments(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                             const char* textpath, tk_boolean allow_random, int32_t timeout_sec) {
  const std::string ws = workspace != nullptr ? wide_to_utf8(workspace, kSettingMaxBytes) : "NULL";
  std::string block = "Data...\n";
  char line[8192];
  std::snprintf(line, sizeof line, "\thost_id: '%s'\n\tdisplay: '%s'\n\t%suser: '%s'\n\tworkspace: '%s'\n",
                or_null(host_id), or_null(display), "", or_null(user), ws.c_str());
  block += line;
  std::snprintf(line, sizeof line, "\ttextpath: '%s'\n\tallow_random: %s\n\ttimeout_sec: %d\n", or_null(textpath),
                allow_random ? "TRUE" : "FALSE", timeout_sec);
  block += line;
  block += "Done displaying data\n";
  // The block goes through "%s" because it holds the caller's texts: a percent sign in a user name
  // or path must not be read as a format.
  stdout_printf("%s", block.c_str());
}

void print_connect_result(TkError status, tk_boolean random_choice, const PeerChannelAddress* address,
                          const peer_handle* handle) {
  // A null address is shown as zeros and a null handle as -1, -1, so the dump also works for a
  // connect that got neither.
  const PeerChannelAddress a = address != nullptr ? *address : PeerChannelAddress{};
  const peer_handle h = handle != nullptr ? *handle : peer_handle{-1, -1};
  char text[2048];
  // address_type fills two places, the type and the line that heads the address details. The
  // temporary string from hex_text lives until this whole statement ends, so its c_str() stays
  // valid for the call.
  std::snprintf(text, sizeof text,
                "Data...\n\tstatus: %d\n\trandom_choice: %s\n\taddress (derived):\n\t\taddress_version: %d\n"
                "\t\taddress:\n\t\t\ttype: %d\n\t\t\taddress: %d\n\t\t\t\trpcnum: %d\n\t\t\t\tversion: %d\n"
                "\t\t\t\tinetaddr: '%s'\n\t\t\t\tnetaddr_length: %d\n\tp_handle\n\t\tarray_index: %d\n"
                "\t\tauth_key: %d\nDone displaying data\n",
                status, random_choice ? "TRUE" : "FALSE", a.address_version, a.address_type, a.address_type,
                a.rpcnum, a.rpcversion, hex_text(a.netaddr, a.netaddr_length).c_str(), a.netaddr_length,
                h.array_index, h.auth_key);
  stdout_printf("%s", text);
}

TkError TkHostConnectWS(const char* host_id, const char* display, const char* user, const char16_t* workspace,
                        const char* textpath, tk_boolean allow_random, int32_t timeout_sec, tk_boolean* random_choice,
                        peer_handle* p_handle) {
  // Declared first and so destroyed last: the budget covers the whole call, including the ending
  // of agents by the guard below.
  const connect_budget budget(timeout_sec);
  // A start-up that the end cuts short, wherever it stands, leaves no agent that the
  // fallback bootstrap started for it.
  struct end_agents_at_the_end {
    // A destructor does this so that each return below is covered, early ones included.
    ~end_agents_at_the_end() {
      if (end_signal_received() != 0) end_bootstrap_agents();
    }
  } const agents_guard;
  const int32_t trace = read_ost_debug_env();
  // This system's socket start: a peer closing a connection must not end the process.
  ignore_broken_pipe_signal();
  if (random_choice != nullptr) *random_choice = 0;
  if (p_handle != nullptr) *p_handle = peer_handle{-1, -1};

  tk_boolean random = 0;
  PeerChannelAddress* address = nullptr;
  TkError status = TK_NO_ERROR;
  if (!find_session_address(host_id, display, user, workspace, allow_random, &random, &address, &status)) {
    // Only an ambiguous answer is worth another round. Each round makes up to two name-server
    // searches, so one call can make four, all drawing on the same budget.
    if (status != TK_E_AMBIGUOUS || end_signal_received() != 0) return status;
    if (!find_session_address(host_id, display, user, workspace, allow_random, &random, &address, &status)) {
      return status;
    }
  }

  if (trace & kTraceRunning) stdout_printf("Foreign program : [TkHostConnectWS] (Running)\n");
  if (trace & kTraceDump) print_connect_arguments(host_id, display, user, workspace, textpath, allow_random, timeout_sec);
  peer_handle handle{-1, -1};
  status = connect_to_session(address, 0, textpath, timeout_sec, &handle);
  // Printed before the initialisation status is looked at, so the dump shows the status of the
  // connect itself, which can differ from the one returned.
  if (trace & kTraceDump) print_connect_result(status, random, address, &handle);
  int32_t init_status = 0;
  get_init_status(&init_status);
  // A non-zero initialisation status replaces the connect status, even a successful one, so a
  // connect whose initialisation failed is not reported as 0.
  if (init_status != 0) status = init_status;
  // The search allocated the address for this function; it is freed only here because the result
  // dump still reads it.
  getmem_free(address);
  if (trace & kTraceRunning) {
    stdout_printf("Foreign program : [TkHostConnectWS] (Done)\n----------------------------------------------\n");
  }
  if (random_choice != nullptr) *random_choice = random;
  // The handle is passed on whatever the status is, so callers must judge success by the status
  // and not by the handle.
  if (p_handle != nullptr) *p_handle = handle;
  return status;
}

TkError TkHostConnect(const char* host_id, const char* display, const char* user, const char* textpath,
                      tk_boolean allow_random, int32_t timeout_sec, tk_boolean* random_choice, peer_handle* p_handle) {
  // The null workspace leaves _Workspace out of the query, so sessions are not narrowed by
  // workspace.
  return TkHostConnectWS(host_id, display, user, nullptr, textpath, allow_random, timeout_sec, random_choice,
                         p_handle);
}

// Also clears the display buffer and any running deadline, so it must not be called during a
// connect. What install_layers installed is not taken out; the next install_layers call installs
// it again.
void reset_host_connect_state() { g_road = road_state{}; }
