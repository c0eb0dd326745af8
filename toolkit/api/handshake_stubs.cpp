// Request stubs of the initialise hand-shake.
#include <cstring>

#include "platform/kit.h"
#include "platform/string_mode.h"
#include "platform/wide_text.h"
#include "toolkit/api/handshake.h"
#include "toolkit/api/request_stub.h"
#include "toolkit/client/core.h"
#include "toolkit/client/rpc_table.h"
#include "toolkit/xdr/call_xdr.h"
#include "toolkit/xdr/handshake_records.h"

namespace {

// An older procedure without arguments still hands the core an (empty) argument area.
struct empty_args_area {
  int64_t unused;
};

// Releases what decoding put into a result record (allocated texts and arrays).
void release_result(int32_t procedure, void* record) {
  // Freeing uses no stream, so x_op alone is set; the procedure number selects the result routine
  // that knows the record's layout.
  XDR x{};
  x.x_op = XDR_FREE;
  xdr_call_result(&x, record, procedure);
}

// One exchange of Procedure into a fresh zero-filled result buffer; copy_out sees the
// decoded record, whose allocations are released afterwards. Returns whether the
// exchange succeeded.
template <class Result, int32_t Procedure, class CopyOut>
bool exchange(void* args, bool always_call_client, CopyOut copy_out) {
  stub_result_buffer<Result, Procedure> result;
  // Nothing is released here on failure: stub_exchange has already freed whatever a partly
  // finished exchange left in the buffer.
  if (!stub_exchange(Procedure, args, result.data(), always_call_client)) return false;
  copy_out(*result.record());
  // This runs after copy_out and frees every allocation the record still points at. A copy_out
  // that keeps a pointer must therefore clear it in the record, while one that copies values needs
  // to do nothing.
  release_result(Procedure, result.data());
  return true;
}

// The host's status, or failure_status when the exchange failed.
template <class Result, int32_t Procedure, class CopyOut>
TkError call_with_status(void* args, bool always_call_client, TkError failure_status, CopyOut copy_out) {
  TkError status = failure_status;
  // The outputs are copied whatever status the host reports, so a caller can receive both an error
  // status and filled outputs. When the exchange itself fails, copy_out does not run and the
  // outputs keep their old values.
  if (!exchange<Result, Procedure>(args, always_call_client, [&](Result& r) {
        copy_out(r);
        status = r.status;
      })) {
    return failure_status;
  }
  return status;
}

TkError display_text(char** text, bool datecode) {
  if (text == nullptr) return TK_BAD_INPUTS;
  auto take = [text](TkHostDisplaytext_result& r) {
    // The text moves to the caller; the record no longer owns it.
    *text = r.text;
    // exchange releases this record next; with the pointer left in, the caller would receive a
    // freed text.
    r.text = nullptr;
  };
  empty_args_area args{};
  // The procedure number is a template argument that also sizes the result buffer, so a runtime
  // flag has to choose between two instantiations.
  if (datecode) {
    return call_with_status<TkHostDisplaytext_result, TKPROC_TkHostDisplaydatecodeGet>(&args, false, TK_COMM_ERROR,
                                                                                        take);
  }
  return call_with_status<TkHostDisplaytext_result, TKPROC_TkHostDisplayversionGet>(&args, false, TK_COMM_ERROR,
                                                                                     take);
}

}  // namespace

TkError send_version_info(int32_t version) {
  tkdev_pass_version_info_args args{version};
  return call_with_status<tkdev_pass_version_info_result, TKPROC_tkdev_pass_version_info>(
      &args, true, TK_GENERAL_ERROR, [](const tkdev_pass_version_info_result&) {});
}

TkError TkAppUnicodeencoding_Set(int32_t encoding, int32_t* host_encoding, int32_t* argc, char*** argv) {
  if (host_encoding == nullptr || argc == nullptr || argv == nullptr) return TK_BAD_INPUTS;
  TkAppUnicodeencoding_Set_args args{encoding};
  // A count that arrives without an array is reported as 0, so a caller looping up to argc never
  // reads through a null argv.
  return call_with_status<TkAppUnicodeencoding_Set_result, TKPROC_TkAppUnicodeencoding_Set>(
      &args, false, TK_COMM_ERROR, [&](TkAppUnicodeencoding_Set_result& r) {
        *host_encoding = r.host_encoding;
        *argc = r.argv != nullptr ? r.argc : 0;
        *argv = r.argv;
        // The array moves to the caller.
        r.argv = nullptr;
        // The count is cleared with the pointer, so the release that follows sees a consistent
        // empty array.
        r.argc = 0;
      });
}

void free_text_array(int32_t argc, char*** argv) {
  if (argv == nullptr || *argv == nullptr) return;
  // The array is put back into a result record so that the routine which frees decoded replies
  // also frees this one. argc must be the count handed out with the array. Clearing *argv
  // afterwards makes a second call harmless.
  TkAppUnicodeencoding_Set_result r{};
  r.argc = argc;
  r.argv = *argv;
  release_result(TKPROC_TkAppUnicodeencoding_Set, &r);
  *argv = nullptr;
}

TkError TkUnicodeencodingIsEnabled(int32_t* enabled) {
  if (enabled == nullptr) return TK_BAD_INPUTS;
  // Both local cases answer TK_NO_ERROR, so the caller cannot tell this answer from one the host
  // gave.
  if (rpc_table_entry_ready(0) == 0 || get_prod_client_mode(0) != 0) {
    *enabled = unicode_mode_enabled() ? 1 : 0;
    return TK_NO_ERROR;
  }
  // This call has no argument record at all and passes null, unlike the older procedures, which
  // hand over an empty area.
  return call_with_status<TkUnicodeencodingIsEnabled_result, TKPROC_TkUnicodeencodingIsEnabled>(
      nullptr, false, TK_COMM_ERROR, [enabled](const TkUnicodeencodingIsEnabled_result& r) { *enabled = r.enabled; });
}

TkError TkConfigoptionGet(const char16_t* option, char16_t* value) {
  // Only the output is checked; a null option goes into the argument record as it is.
  if (value == nullptr) return TK_BAD_INPUTS;
  TkConfigoptionGet_args args{const_cast<char16_t*>(option)};  // only read
  // value must have room for kWidePathUnits units, since the copy is bounded by that size and not
  // by the caller's buffer.
  return call_with_status<TkConfigoptionGet_result, TKPROC_TkConfigoptionGet>(
      &args, false, TK_COMM_ERROR,
      [value](const TkConfigoptionGet_result& r) { wide_copy_bounded(value, r.value, kWidePathUnits); });
}

TkError fetch_tkdevdat_info(tkdevdat_paths* out) {
  if (out == nullptr) return TK_BAD_INPUTS;
  empty_args_area args{};
  return call_with_status<tkdev_pass_tkdevdat_info_result, TKPROC_tkdev_pass_tkdevdat_info>(
      &args, true, TK_GENERAL_ERROR, [out](const tkdev_pass_tkdevdat_info_result& r) {
        // The record lives in a buffer local to the exchange, so the paths are copied out and no
        // pointer into it is kept.
        wide_copy_bounded(out->module_path, r.module_path, kTkdevdatPathUnits);
        wide_copy_bounded(out->second_path, r.second_path, kTkdevdatPathUnits);
        wide_copy_bounded(out->text_path, r.text_path, kTkdevdatPathUnits);
        wide_copy_bounded(out->load_point_path, r.load_point_path, kTkdevdatPathUnits);
        out->values[0] = r.values[0];
        out->values[1] = r.values[1];
      });
}

TkError TkWordsizeSwap(int32_t word_size, int32_t* host_word_size) {
  if (host_word_size == nullptr) return TK_BAD_INPUTS;
  TkWordsizeSwap_args args{word_size};
  return call_with_status<TkWordsizeSwap_result, TKPROC_TkWordsizeSwap>(
      &args, false, TK_COMM_ERROR, [host_word_size](const TkWordsizeSwap_result& r) { *host_word_size = r.word_size; });
}

TkError fetch_prod_port_info(char* text, int32_t* port) {
  if (text == nullptr || port == nullptr) return TK_BAD_INPUTS;
  // This stub uses exchange directly: its result tells only whether the exchange worked, and no
  // host status is passed on.
  get_prod_port_info_args args{1};
  const bool ok = exchange<get_prod_port_info_result, TKPROC_get_prod_port_info>(
      &args, true, [text, port](const get_prod_port_info_result& r) {
        // At most 31 bytes are taken, which leaves room for the terminator: a 40-byte text keeps
        // its first 31 and text[31] becomes zero. A missing text gives n = 0 and an empty string.
        size_t n = r.text != nullptr ? strnlen(r.text, kProdPortTextBytes - 1) : 0;
        // memcpy must not be given a null source even for zero bytes, hence the empty literal.
        std::memcpy(text, r.text != nullptr ? r.text : "", n);
        text[n] = '\0';
        *port = r.port;
      });
  return ok ? TK_NO_ERROR : TK_GENERAL_ERROR;
}

int32_t tk_get_language() {
  // The language number and the failure code share one return value, so callers must compare with
  // TK_COMM_ERROR before using it as a language.
  int32_t language = TK_COMM_ERROR;
  empty_args_area args{};
  if (!exchange<tk_get_language_result, TKPROC_tk_get_language>(
          &args, false, [&language](const tk_get_language_result& r) { language = r.language; })) {
    return TK_COMM_ERROR;
  }
  return language;
}

TkError TkUIResourcepathStore(const char16_t* path) {
  // There is no output to check, and the argument record borrows the caller's path, which has to
  // stay valid until the call returns.
  TkUIResourcepathStore_args args{const_cast<char16_t*>(path)};  // only read
  return call_with_status<TkUIResourcepathStore_result, TKPROC_TkUIResourcepathStore>(
      &args, false, TK_COMM_ERROR, [](const TkUIResourcepathStore_result&) {});
}

TkError TkAccuracyStore(const char16_t* path, int32_t* flag) {
  if (flag == nullptr) return TK_BAD_INPUTS;
  TkAccuracyStore_args args{};
  // Here the path is stored inside the argument record, so it is copied and bounded, where
  // TkUIResourcepathStore only passes a pointer.
  wide_copy_bounded(args.path, path, kWidePathUnits);
  return call_with_status<TkAccuracyStore_result, TKPROC_TkAccuracyStore>(
      &args, false, TK_COMM_ERROR, [flag](const TkAccuracyStore_result& r) { *flag = r.flag; });
}

TkError TkRunmodeGet(int32_t* run_mode) {
  if (run_mode == nullptr) return TK_BAD_INPUTS;
  return call_with_status<TkRunmodeGet_result, TKPROC_TkRunmodeGet>(
      nullptr, false, TK_COMM_ERROR, [run_mode](const TkRunmodeGet_result& r) { *run_mode = r.run_mode; });
}

TkError TkHostDisplayversionGet(char** text) { return display_text(text, false); }
TkError TkHostDisplaydatecodeGet(char** text) { return display_text(text, true); }

TkError free_toolkit_string(char* text) {
  // The text must be one the toolkit allocated, such as those from display_text; memory from the
  // caller's own allocator does not belong here.
  getmem_free(text);
  return TK_NO_ERROR;
}
