// The RPC table (what calls of each type index need: dispatchers, decode sizes, the
// reverse-call table, the RPC number, the prod-client flag) and the reverse-call table
// with the application's handlers of the calls the host makes back.
#pragma once

#include <cstdint>

#include "toolkit/client/revcall_handlers.h"
#include "toolkit/vocabulary/peer_types.h"
#include "toolkit/xdr/xdr_binding.h"

constexpr int32_t kRpcTableSize = 21;        // type indexes 0..20
static_assert(kRpcTableSize == kXdrTypeIndexCount, "one binding row per RPC table entry");
constexpr int32_t kRpcTableMagic = 321;      // magic of a set-up entry
constexpr int32_t kReverseCallCount = 325;   // host-to-application procedures 0..324
constexpr uint32_t kMaxArgsRecordSize = 2392;     // largest argument record
constexpr uint32_t kMaxResultRecordSize = 2264;   // largest result record
constexpr uint32_t kRevcallArgsRecordSize = 1832;
constexpr uint32_t kRevcallResultRecordSize = 1096;

// setup_serverside_rpc answers.
enum : int32_t {
  kSetupOk = 1,
  kSetupUnknownProduct = 102,  // type index other than 0, 1 or 2
  kSetupCommLayerFailed = 105,
};

struct reverse_call_entry {
  revcall_handler handler;         // null: the host may not call this procedure
  xdr_proc_dispatcher args_xdr;
  int32_t args_size;
  xdr_proc_dispatcher result_xdr;
  int32_t result_size;
};

struct rpc_table_entry {
  int32_t magic;
  const reverse_call_entry* reverse_calls;
  int32_t reverse_call_count;
  xdr_proc_dispatcher request_xdr;
  xdr_proc_dispatcher reply_xdr;
  xdr_proc_dispatcher revcall_request_xdr;
  xdr_proc_dispatcher revcall_reply_xdr;
  uint32_t request_size;
  uint32_t reply_size;
  uint32_t revcall_request_size;
  uint32_t revcall_reply_size;
  int32_t rpc_number;
  int32_t comm_type;                // 1 ONC RPC over TCP, 2, 0
  int32_t prod_client_flag;
};

// Fills entries a and a+10 and registers the comm app interfaces of a (0, 1 or 2) after
// starting the communication layer (comm_layer_initialize(0) of the session layer). See
// the kSetup* answers.
int32_t setup_serverside_rpc(int32_t type_index, const reverse_call_entry* reverse_calls, int32_t reverse_call_count,
                             xdr_proc_dispatcher request_xdr, xdr_proc_dispatcher reply_xdr,
                             xdr_proc_dispatcher revcall_request_xdr, xdr_proc_dispatcher revcall_reply_xdr,
                             uint32_t request_size, uint32_t reply_size, uint32_t revcall_request_size,
                             uint32_t revcall_reply_size, int32_t rpc_program, int32_t mode);

// The entry of a type index, or null outside 0..20.
rpc_table_entry* get_rpc_table_entry16(int32_t type_index);
rpc_table_entry* rpc_table_entry_by_type(int32_t type_index);
int32_t rpc_table_entry_ready(int32_t type_index);
// Previous value; type indexes outside the table change nothing and answer 0.
int32_t set_prod_client_mode(int32_t type_index, int32_t value);
int32_t comm_type_for_mode(int32_t mode);
int32_t async_server_index_in_use(int32_t index);

const reverse_call_entry* get_reverse_call_table();
int32_t get_reverse_call_count();
uint32_t max_args_record_size();
uint32_t max_result_record_size();

// Zeroes the RPC table and the comm app interface table (start state; used by tests).
void reset_rpc_tables();
