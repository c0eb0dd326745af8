// Request stubs of the initialise hand-shake: the calls the handler of the host's
// initialise call makes back to the host (all on type index 0). Like every stub, a null
// output gives TK_BAD_INPUTS without a call; the stubs of the toolkit's own procedures
// (357, 358, 401) always go through call_client and give TK_GENERAL_ERROR when the
// exchange fails, the others take prod_client while the prod-client flag of type index 0
// is set and give TK_COMM_ERROR when the exchange fails.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"

enum : int32_t {
  TKPROC_tkdev_pass_tkdevdat_info = 357,
  TKPROC_tkdev_pass_version_info = 358,
  TKPROC_get_prod_port_info = 401,
  TKPROC_tk_get_language = 1287,
  TKPROC_TkWordsizeSwap = 2796,
  TKPROC_TkHostDisplaydatecodeGet = 3662,
  TKPROC_TkHostDisplayversionGet = 3664,
  TKPROC_TkAccuracyStore = 5359,
  TKPROC_TkRunmodeGet = 5621,
  TKPROC_TkUnicodeencodingIsEnabled = 5977,
  TKPROC_TkAppUnicodeencoding_Set = 5978,
  TKPROC_TkUIResourcepathStore = 7019,
  TKPROC_TkConfigoptionGet = 7574,
};

// Units of each path buffer of the toolkit data the host passes (terminator included).
constexpr int32_t kTkdevdatPathUnits = 264;
constexpr int32_t kProdPortTextBytes = 32;

// The host's toolkit data: four paths (the module path, a second path, the text path and
// the load-point directory), each cut to fit its buffer without splitting a surrogate
// pair, and two numbers.
struct tkdevdat_paths {
  char16_t module_path[kTkdevdatPathUnits];
  char16_t second_path[kTkdevdatPathUnits];
  char16_t text_path[kTkdevdatPathUnits];
  char16_t load_point_path[kTkdevdatPathUnits];
  int32_t values[2];
};

// 358: tells the host the toolkit's version number; the host's status.
TkError send_version_info(int32_t version);
// 5978: tells the host the application's string encoding (1 Unicode, 0 code page) and
// receives the host's encoding and an argument list; *argv is allocated and freed with
// free_text_array.
TkError TkAppUnicodeencoding_Set(int32_t encoding, int32_t* host_encoding, int32_t* argc, char*** argv);
void free_text_array(int32_t argc, char*** argv);
// 5977: whether the host uses Unicode strings. Answered locally with the runtime's own
// mode, without a call, while RPC table entry 0 is not set up or the prod-client flag is set.
TkError TkUnicodeencodingIsEnabled(int32_t* enabled);
// 7574: a configuration option's value (a wide_path buffer).
TkError TkConfigoptionGet(const char16_t* option, char16_t* value);
// 357: the host's toolkit data (the four paths start empty, so a failure leaves them so).
TkError fetch_tkdevdat_info(tkdevdat_paths* out);
// 2796: swaps word sizes: sends the application's, receives the host's.
TkError TkWordsizeSwap(int32_t word_size, int32_t* host_word_size);
// 401: the host's prod port and its text (cut to kProdPortTextBytes with terminator);
// 0 on success.
TkError fetch_prod_port_info(char* text, int32_t* port);
// 1287: the host's language number; TK_COMM_ERROR when the call fails.
int32_t tk_get_language();
// 7019: stores the resource directory on the host.
TkError TkUIResourcepathStore(const char16_t* path);
// 5359: hands the text path (cut to a wide_path) to the host; *flag 0 means refused.
TkError TkAccuracyStore(const char16_t* path, int32_t* flag);
// 5621: the host's run mode.
TkError TkRunmodeGet(int32_t* run_mode);
// 3664 and 3662: the host's display version and display datecode texts, allocated
// (nullptr when the host sent none); freed with free_toolkit_string.
TkError TkHostDisplayversionGet(char** text);
TkError TkHostDisplaydatecodeGet(char** text);
// Frees a text the toolkit handed out; answers 0.
TkError free_toolkit_string(char* text);
