#include "connect/user_initialize.h"

#include <cstring>
#include <string>

#include "connect/text_dirs.h"
#include "connect/versions.h"
#include "platform/run_mode.h"
#include "platform/string_mode.h"
#include "platform/wide_text.h"
#include "toolkit/api/handshake.h"
#include "toolkit/client/core.h"
#include "toolkit/client/core_state.h"
#include "toolkit/client/host_version.h"
#include "toolkit/session/peer_db.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/string_xdr.h"
#include "toolkit/xdr/word_size.h"

namespace {

// The hand-shake's process state.
struct handshake_state {
  int32_t init_status = 0;
  bool run_mode_nonzero = false;
  char prod_port_text[kProdPortTextBytes] = {};
  user_initialize_result result{};
  rpc_reply_record reply{};
};
handshake_state g_handshake;

int32_t no_transcode() { return 0; }
int32_t bound_toolkit_version(XDR* xdrs, void* object) { return toolkit_version_number_entry(xdrs, object); }

}  // namespace

int32_t get_init_status(int32_t* status) {
  if (status != nullptr) *status = g_handshake.init_status;
  return 0;
}
void set_init_status(int32_t status) { g_handshake.init_status = status; }

bool allow_obsoleted_tk_api_enabled() {
  wide_path value{};
  if (TkConfigoptionGet(u"allow_obsoleted_tk_api", value) != TK_NO_ERROR) return false;
  int32_t order = 0;
  return wide_string_compare(value, u"NO", -1, &order) == TK_NO_ERROR && order != 0;
}

TkError query_unicode_encoding() {
  int32_t enabled = 1;
  const TkError status = TkUnicodeencodingIsEnabled(&enabled);
  if (status == TK_NO_ERROR && enabled == 0) disable_unicode_mode();
  return status;
}

TkError query_run_mode() {
  int32_t mode = 0;
  if (TkRunmodeGet(&mode) != TK_NO_ERROR) return TK_GENERAL_ERROR;
  set_run_mode(mode);
  g_handshake.run_mode_nonzero = mode != 0;
  return TK_NO_ERROR;
}

bool run_mode_set() { return g_handshake.run_mode_nonzero; }

TkError user_initialize_hook(int32_t, char**, const char*, const char*, char16_t*) { return TK_NO_ERROR; }

rpc_reply_record* user_initialize(rpc_call_record* call) {
  handshake_state& handshake = g_handshake;
  // 1. Bindings of the XDR layer, the caller as default peer, an empty result.
  bind_get_cur_frnpgm_transcode(no_transcode, 0);
  bind_get_cur_frnpgm_version(bound_toolkit_version, 0);
  handshake.init_status = 0;
  peer_handle caller{-1, -1};
  if (get_handle_to_last_caller(&caller)) set_default_peer_handle(caller, 0);
  handshake.result = user_initialize_result{};
  handshake.reply = rpc_reply_record{0, 0, &handshake.result};

  const auto* args = call != nullptr ? static_cast<const user_initialize_args*>(call->args) : nullptr;
  const char* version = args != nullptr && args->version_text != nullptr ? args->version_text : "";
  const char* build = args != nullptr && args->build_text != nullptr ? args->build_text : "";
  int32_t argc = args != nullptr && args->argv != nullptr ? args->argc : 0;
  char** argv = args != nullptr ? args->argv : nullptr;
  // An argument list the host sent in the encoding answer, owned here.
  int32_t host_argc = 0;
  char** host_argv = nullptr;

  // 2. The host's version; the toolkit's version to the host (its answer is not used).
  host_version_text_set(version);
  store_host_version(version, build);
  send_version_info(toolkit_version_number());

  // 3. String encoding.
  TkError status = TK_NO_ERROR;
  if (get_prod_client_mode(0) != 0) {
    const int32_t mine = unicode_mode_enabled() ? 1 : 0;
    int32_t host_encoding = mine;
    status = TkAppUnicodeencoding_Set(mine, &host_encoding, &host_argc, &host_argv);
    if (status == TK_NO_ERROR && host_encoding != mine) {
      argc = host_argc;
      argv = host_argv;
    }
  } else if (allow_obsoleted_tk_api_enabled()) {
    status = query_unicode_encoding();
  }

  // 4. The host's paths (empty when the call fails) and the version skew.
  tkdevdat_paths paths{};
  if (status == TK_NO_ERROR) {
    fetch_tkdevdat_info(&paths);
    status = tk_uinit_VersionSkewCheck(nullptr, paths.module_path, handshake.result.message);
  }

  // 5. Word size and, in prod mode, the host's prod port.
  if (status == TK_NO_ERROR) {
    int32_t host_bits = 0;
    // Without an answer the mode stays what it was: a guess could change how every
    // handle travels.
    if (TkWordsizeSwap(64, &host_bits) == TK_NO_ERROR) set_wordsize_mode(wordsize_mode_for_bits(host_bits));
    if (get_prod_client_mode(0) != 0) {
      int32_t port = 0;
      if (fetch_prod_port_info(handshake.prod_port_text, &port) != TK_NO_ERROR) port = 0;
      if (app_set_compat_info(port) == 0) status = TK_GENERAL_ERROR;
    }
  }

  // 6. Text directories; the program's own file name when the host named no text path.
  std::u16string text_path;
  if (status == TK_NO_ERROR) {
    const int32_t language = get_host_version_number() > kLanguageQueryVersion ? tk_get_language() : -2;
    setup_text_directories(paths.text_path, paths.load_point_path, language);
    set_user_initialize_done(1);
    text_path = paths.text_path;
    if (text_path.empty() && !caller_module_file_name(&text_path)) status = TK_CANT_OPEN;
  }

  // 7. The text path to the host.
  if (status == TK_NO_ERROR) {
    int32_t flag = 0;
    status = TkAccuracyStore(text_path.c_str(), &flag);
    if (status == TK_NO_ERROR && flag == 0) status = kAccuracyStoreRefused;
  }

  // 8. Run mode.
  if (status == TK_NO_ERROR) status = query_run_mode();

  // 9. The application's hook, with the host's display version (or its version text).
  if (status == TK_NO_ERROR) {
    char* display = nullptr;
    const bool have_display = TkHostDisplayversionGet(&display) == TK_NO_ERROR && display != nullptr;
    status = user_initialize_hook(argc, argv, have_display ? display : version, build, handshake.result.message);
    free_toolkit_string(display);
  }

  free_text_array(host_argc, &host_argv);
  // 10. The answer and the init status.
  handshake.result.status = status;
  handshake.init_status = status;
  return &handshake.reply;
}

void reset_user_initialize_state() { g_handshake = handshake_state{}; }
