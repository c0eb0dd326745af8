/*
 * Registers how calls are coded and dispatched between client and host, and serves that data by
 * type index. setup_serverside_rpc starts the communication layer, reads the process's own
 * address, fills two rows of the shared client record and then registers two comm app interfaces.
 * The lookups hand out pointers into that record, so a change such as the prod-client flag is seen
 * by later readers. The reverse-call table lives outside the record: two application handlers are
 * built in, and the system handlers are swapped through set_system_revcall_handlers.
 */
#include "toolkit/client/rpc_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>

#include "platform/kit_diag.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/session/comm_layer.h"
#include "toolkit/session/comm_layer_start.h"
#include "toolkit/transport/channel_state.h"
#include "toolkit/xdr/call_xdr.h"

namespace {

// The client layer's record.
client_state& st() { return client_globals(); }

// Host-to-application procedures 0, 1 and 88 are never called: nothing to code.
bool_t xdr_revcall_nothing(XDR*, void*, int32_t) { return 1; }

// The coders are real functions that succeed without touching the stream, so code that runs them
// needs no null check.
constexpr reverse_call_entry kNoCall{nullptr, xdr_revcall_nothing, 0, xdr_revcall_nothing, 0};

constexpr reverse_call_entry handled_by(revcall_handler handler) {
  return reverse_call_entry{handler, xdr_revcall_args, static_cast<int32_t>(kRevcallArgsRecordSize),
                            xdr_revcall_result, static_cast<int32_t>(kRevcallResultRecordSize)};
}

// The application's handlers of the calls the host makes back, by procedure number.
// Entries without a handler refuse the call (the service generator yields none). The
// host's system calls get their handlers from the connection layer through
// set_system_revcall_handlers.
constexpr std::array<reverse_call_entry, kReverseCallCount> make_reverse_call_table() {
  std::array<reverse_call_entry, kReverseCallCount> table{};
  // Entries without a handler still get coders and record sizes, because
  // set_system_revcall_handlers later writes the handler alone.
  for (auto& e : table) e = handled_by(nullptr);
  table[0] = kNoCall;
  table[1] = kNoCall;
  table[88] = kNoCall;
  table[97] = handled_by(call_TkParameterFilter_func);
  table[98] = handled_by(call_TkParameterAction_func);
  return table;
}
std::array<reverse_call_entry, kReverseCallCount> g_reverse_call_table = make_reverse_call_table();
// The procedures whose handlers the installed system-call list entered.
std::array<bool, kReverseCallCount> g_system_procedures{};

// The index is not checked here, so the caller must pass one inside the table. rpc_number and
// prod_client_flag are not written: a repeated setup keeps the prod-client mode already chosen.
void fill_entry(int32_t index, const rpc_table_entry& values) {
  rpc_table_entry& e = st().rpc_table[index];
  e.reverse_calls = values.reverse_calls;
  e.reverse_call_count = values.reverse_call_count;
  e.comm_type = values.comm_type;
  e.request_xdr = values.request_xdr;
  e.reply_xdr = values.reply_xdr;
  e.revcall_request_xdr = values.revcall_request_xdr;
  e.revcall_reply_xdr = values.revcall_reply_xdr;
  e.request_size = values.request_size;
  e.reply_size = values.reply_size;
  e.revcall_request_size = values.revcall_request_size;
  e.revcall_reply_size = values.revcall_reply_size;
  // The binding row repeats the coders and sizes of the table row; both are written here so that
  // they agree.
  st().bindings.entries[index] =
      xdr_type_binding{values.request_xdr,       values.reply_xdr,    values.revcall_request_xdr,
                       values.revcall_reply_xdr, values.request_size, values.reply_size,
                       values.revcall_request_size, values.revcall_reply_size};
  st().bindings.set_up[index] = true;
  // Marks the row as set up for rpc_table_entry_ready, after the coders and sizes are in place.
  // The caller still adds rpc_number.
  e.magic = kRpcTableMagic;
}

}  // namespace

int32_t setup_serverside_rpc(int32_t a, const reverse_call_entry* reverse_calls, int32_t reverse_call_count,
                             xdr_proc_dispatcher request_xdr, xdr_proc_dispatcher reply_xdr,
                             xdr_proc_dispatcher revcall_request_xdr, xdr_proc_dispatcher revcall_reply_xdr,
                             uint32_t request_size, uint32_t reply_size, uint32_t revcall_request_size,
                             uint32_t revcall_reply_size, int32_t rpc_program, int32_t mode) {
  // Only products 0, 1 and 2 have entries a and a+10 and interface ids; any other number
  // is refused before anything is started or written.
  if (a < 0 || a > 2) {
    comm_log_error("setup_serverside_rpc", "unknown product number %d\n", a);
    return kSetupUnknownProduct;
  }
  // A failure here returns before either row or interface is touched, so an earlier setup stays as
  // it was.
  if (comm_layer_initialize(0) == 0) return kSetupCommLayerFailed;

  // Only rpcnum of this address is used below; the message module mode decides which of the two
  // services supplies it.
  PeerChannelAddress own{};
  if (msg_module_mode_on()) {
    get_msg_module_address(&own);
  } else {
    get_cback_service_address(&own);
  }

  rpc_table_entry values{};
  values.reverse_calls = reverse_calls;
  values.reverse_call_count = reverse_call_count;
  values.comm_type = comm_type_for_mode(mode);
  values.request_xdr = request_xdr;
  values.reply_xdr = reply_xdr;
  values.revcall_request_xdr = revcall_request_xdr;
  values.revcall_reply_xdr = revcall_reply_xdr;
  values.request_size = request_size;
  values.reply_size = reply_size;
  values.revcall_request_size = revcall_request_size;
  values.revcall_reply_size = revcall_reply_size;
  // Both rows get identical values: product 2 fills rows 2 and 12.
  fill_entry(a, values);
  fill_entry(a + 10, values);
  st().rpc_table[a].rpc_number = own.rpcnum;
  st().rpc_table[a + 10].rpc_number = own.rpcnum;
  (void)rpc_program;  // the number comes from the stored own address

  // Indexed by product, which the range check at the top keeps within 0..2.
  static constexpr service_fcn_gen kGenerators[3] = {reverse_call_service_gen_10, reverse_call_service_gen_11,
                                                     reverse_call_service_gen_12};
  // The two interfaces code opposite directions, and only the a + 10 one gets a service generator.
  initialize_comm_app_interface(a + 10, xdr_client_to_server_in16top, xdr_client_to_server_out16top,
                                kGenerators[a]);
  initialize_comm_app_interface(a, xdr_server_to_client_in16top, xdr_server_to_client_out16top, nullptr);
  return kSetupOk;
}

rpc_table_entry* get_rpc_table_entry16(int32_t type_index) {
  if (type_index < 0 || type_index >= kRpcTableSize) {
    comm_log_printf("get_rpc_table_entry16", "type index too large %d\n", type_index);
    return nullptr;
  }
  return &st().rpc_table[type_index];
}

rpc_table_entry* rpc_table_entry_by_type(int32_t type_index) { return get_rpc_table_entry16(type_index); }

// An index outside the table is logged by the lookup and answers 0, like a row not yet set up.
int32_t rpc_table_entry_ready(int32_t type_index) {
  const rpc_table_entry* e = get_rpc_table_entry16(type_index);
  return (e != nullptr && e->magic == kRpcTableMagic) ? 1 : 0;
}

// An answer of 0 can mean either that the flag was 0 or that the index was refused.
int32_t set_prod_client_mode(int32_t type_index, int32_t value) {
  rpc_table_entry* e = get_rpc_table_entry16(type_index);
  if (e == nullptr) return 0;
  const int32_t previous = e->prod_client_flag;
  e->prod_client_flag = value;
  return previous;
}

int32_t get_prod_client_mode(int32_t type_index) {
  const rpc_table_entry* e = get_rpc_table_entry16(type_index);
  return e != nullptr ? e->prod_client_flag : 0;
}

// Mode 0 gives 1 and mode 1 gives 2; any other mode, negative ones included, gives 0.
int32_t comm_type_for_mode(int32_t mode) {
  switch (mode) {
    case 0:
      return 1;
    case 1:
      return 2;
    default:
      return 0;
  }
}

int32_t async_server_index_in_use(int32_t) { return 0; }

// The table is changed in place, so a pointer taken before the system handlers are installed sees
// them afterwards.
const reverse_call_entry* get_reverse_call_table() { return g_reverse_call_table.data(); }

void set_system_revcall_handlers(const system_revcall* calls, int32_t count) {
  // Old handlers are cleared before new ones are entered, so a procedure present in both lists
  // ends up with its new handler. Coders and sizes stay.
  for (int32_t i = 0; i < kReverseCallCount; ++i) {
    if (g_system_procedures[i]) g_reverse_call_table[i].handler = nullptr;
    g_system_procedures[i] = false;
  }
  // A null list or a count of zero or less enters nothing. If a procedure appears twice, the later
  // entry wins.
  for (int32_t i = 0; calls != nullptr && i < count; ++i) {
    const int32_t procedure = calls[i].procedure;
    // 324 is the last procedure accepted; the check keeps both arrays from being written out of
    // bounds.
    if (procedure < 0 || procedure >= kReverseCallCount) continue;
    g_reverse_call_table[procedure].handler = calls[i].handler;
    g_system_procedures[procedure] = true;
  }
}
int32_t get_reverse_call_count() { return kReverseCallCount; }
uint32_t max_args_record_size() { return kMaxArgsRecordSize; }
uint32_t max_result_record_size() { return kMaxResultRecordSize; }

// Afterwards rpc_table_entry_ready answers 0 for each row until setup runs again. The callback
// marks are emptied too, but the reverse-call table keeps its installed system handlers.
void reset_rpc_tables() {
  client_state& s = st();
  std::fill(std::begin(s.rpc_table), std::end(s.rpc_table), rpc_table_entry{});
  s.bindings = xdr_binding_table{};
  reset_comm_app_interfaces();
  std::fill(std::begin(s.coders.callback_marks), std::end(s.coders.callback_marks), nullptr);
  std::fill(std::begin(s.coders.callback_mark_count), std::end(s.coders.callback_mark_count), 0);
}
