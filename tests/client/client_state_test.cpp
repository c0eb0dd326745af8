// The client layer's one reset: every piece of its process state goes back to its start
// value and what it owned is released (the sanitizer build sees a leak), while the
// installed edges of the session layer and the tables handed to the lower layers stay
// installed (now empty).
#include <gtest/gtest.h>

#include "tests/support/fake_network.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/client_state.h"
#include "toolkit/client/comm_app_interface.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/host_version.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/client/session_wiring.h"
#include "toolkit/session/payload_coders.h"
#include "toolkit/session/session_ops.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/word_size.h"
#include "toolkit/xdr/xdr_binding.h"

namespace {

void some_function() {}
int32_t bound_version(XDR*, void*) { return 302009451; }
int32_t bound_transcode() { return 1; }

TEST(ClientState, OneResetPutsEveryPartBackAndKeepsTheInstalledOperations) {
  install_lower_layer_tables();
  FakeNetwork net;
  ASSERT_EQ(setup_serverside_rpc(0, get_reverse_call_table(), get_reverse_call_count(), xdr_call_args,
                                 xdr_call_result, xdr_revcall_args, xdr_revcall_result, max_args_record_size(),
                                 max_result_record_size(), kRevcallArgsRecordSize, kRevcallResultRecordSize,
                                 kRpcNumberUnassigned, 0),
            kSetupOk);
  set_prod_client_mode(0, 1);
  set_last_comm_status(kCommStatusRetry);
  set_default_peer_handle(peer_handle{3, 77}, 0);
  set_default_peer_enabled(1);
  set_long_call_state(1, 1);
  set_user_initialize_done(1);
  set_program_path(u"/opt/app");
  host_version_text_set("12.4");
  callback_record record{};
  record.function = some_function;
  ASSERT_EQ(add_callback_slot(&record), 0);
  ASSERT_EQ(intern_callback_record(&record), 0);
  ASSERT_EQ(rpc_table_entry_ready(10), 1);
  ASSERT_GE(find_comm_app_interface(10, 0), 0);
  const session_layer_ops edges = get_session_layer_ops();
  ASSERT_NE(find_payload_coders(10, 0), nullptr);
  ASSERT_NE(xdr_binding_for_type(10), nullptr);

  reset_client_state();

  int32_t status = -1;
  get_last_comm_status(&status);
  EXPECT_EQ(status, kCommStatusOk);
  for (int32_t t = 0; t < kDefaultPeerSlots; ++t) {
    peer_handle peer{};
    get_default_peer_handle(&peer, t);
    EXPECT_EQ(peer.array_index, -1) << t;
    EXPECT_EQ(peer.auth_key, -1) << t;
  }
  EXPECT_EQ(default_peer_enabled(), 0);
  EXPECT_EQ(prod_client_nesting_depth(), 0);
  EXPECT_EQ(get_long_call_state(), 0);
  EXPECT_EQ(get_busy_hook_state(), 1);
  EXPECT_EQ(user_initialize_done(), 0);
  EXPECT_EQ(get_program_path(), nullptr);
  EXPECT_EQ(host_version_text_get(), nullptr);
  EXPECT_EQ(rpc_table_entry_ready(0), 0);
  EXPECT_EQ(rpc_table_entry_ready(10), 0);
  EXPECT_EQ(get_prod_client_mode(0), 0);
  EXPECT_EQ(find_comm_app_interface(10, 0), -1);
  EXPECT_EQ(callback_slot_count(), 0);
  EXPECT_EQ(handler_record_count(), 0);
  EXPECT_EQ(make_reversed_call(), 0) << "no stored call survives";
  EXPECT_EQ(get_session_layer_ops().open_in_channel, edges.open_in_channel);
  EXPECT_EQ(get_session_layer_ops().client_create, edges.client_create);
  EXPECT_EQ(get_payload_coders(), &client_globals().coders);
  EXPECT_EQ(find_payload_coders(10, 0), nullptr) << "the session layer reads the emptied table";
  EXPECT_EQ(xdr_binding_for_type(10), nullptr) << "the XDR layer reads the emptied table";

  // The registries work again from the start.
  EXPECT_EQ(add_callback_slot(&record), 0);
  reset_client_state();
}

// The connection reset takes the XDR layer back to before the hand-shake too: a later
// initialise call, which binds without force, binds the frnpgm functions again.
TEST(ClientState, ConnectionResetLeavesTheXdrLayerAsBeforeTheHandshake) {
  set_wordsize_mode(kWordsizeMode32);
  bind_get_cur_frnpgm_version(bound_version, 0);
  bind_get_cur_frnpgm_transcode(bound_transcode, 0);
  ASSERT_EQ(get_cur_frnpgm_version(nullptr, nullptr), 302009451);

  reset_connection_state();

  EXPECT_EQ(get_wordsize_mode(), 0);
  EXPECT_EQ(get_cur_frnpgm_version(nullptr, nullptr), 0);
  EXPECT_EQ(get_cur_frnpgm_transcode(), 0);
}

}  // namespace
