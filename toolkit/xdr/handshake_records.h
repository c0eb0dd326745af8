// Argument and result records of the hand-shake procedures that the initialise handler
// calls, and of the system calls the host makes to the application. Result records start
// with the status where the call has one; the order on the wire is the XDR routines'.
// Texts marked "allocated" are allocated while decoding and released by the record's
// XDR routine in free mode.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"

// ---- application to host ----------------------------------------------------------

// 357 tkdev_pass_tkdevdat_info: no arguments.
struct tkdev_pass_tkdevdat_info_result {
  TkError status;
  char16_t* module_path;      // allocated; names the module in the version-skew check
  char16_t* second_path;      // allocated; not used
  char16_t* text_path;        // allocated
  char16_t* load_point_path;  // allocated
  int32_t values[2];
};

// 358 tkdev_pass_version_info
struct tkdev_pass_version_info_args {
  int32_t version;
};
struct tkdev_pass_version_info_result {
  TkError status;
};

// 401 get_prod_port_info
struct get_prod_port_info_args {
  int32_t flag;
};
struct get_prod_port_info_result {
  char* text;  // allocated
  int32_t port;
};

// 1287 tk_get_language: no arguments.
struct tk_get_language_result {
  int32_t language;
};

// 2796 TkWordsizeSwap
struct TkWordsizeSwap_args {
  int32_t word_size;
};
struct TkWordsizeSwap_result {
  TkError status;
  int32_t word_size;
};

// 3662 TkHostDisplaydatecodeGet, 3664 TkHostDisplayversionGet: no arguments.
struct TkHostDisplaytext_result {
  TkError status;
  char* text;  // allocated
};

// 5359 TkAccuracyStore
struct TkAccuracyStore_args {
  wide_path path;
};
struct TkAccuracyStore_result {
  TkError status;
  int32_t flag;
};

// 5621 TkRunmodeGet: no arguments.
struct TkRunmodeGet_result {
  TkError status;
  int32_t run_mode;
};

// 5977 TkUnicodeencodingIsEnabled: no arguments.
struct TkUnicodeencodingIsEnabled_result {
  TkError status;
  int32_t enabled;
};

// 5978 TkAppUnicodeencoding_Set
struct TkAppUnicodeencoding_Set_args {
  int32_t encoding;
};
struct TkAppUnicodeencoding_Set_result {
  TkError status;
  int32_t host_encoding;
  int32_t argc;  // must equal the count of argv on the wire
  char** argv;   // allocated array of allocated texts
};

// 7019 TkUIResourcepathStore
struct TkUIResourcepathStore_args {
  char16_t* path;
};
struct TkUIResourcepathStore_result {
  TkError status;
};

// 7574 TkConfigoptionGet
struct TkConfigoptionGet_args {
  char16_t* option_name;
};
struct TkConfigoptionGet_result {
  TkError status;
  wide_path value;
};

// ---- host to application ----------------------------------------------------------

constexpr uint32_t kUserInitializeMaxArgs = 100;
constexpr uint32_t kHostVersionTextMax = 10;
constexpr size_t kUserInitializeMessageUnits = 80;

// 2 user_initialize
struct user_initialize_args {
  int32_t argc;         // must equal the count of argv on the wire (at most 100)
  char** argv;          // allocated array of allocated texts
  char* version_text;   // allocated, at most 10 bytes
  char* build_text;     // allocated, at most 10 bytes
  int32_t reserved;
};
struct user_initialize_result {
  TkError status;
  char16_t message[kUserInitializeMessageUnits];
};

// 74 tkdev_send_tkdevdat_info
struct tkdev_send_tkdevdat_info_args {
  char16_t* first_path;       // allocated
  char16_t* second_path;      // allocated
  char16_t* text_path;        // allocated
  char16_t* load_point_path;  // allocated
  int32_t values[2];
};

// 73 tkdev_get_frnpgm_version, 74, 75 reverse_mode_prod, 107 tk_host_exit,
// 127 ping_async_pdev: one int32 in the arguments (75, 107, 127) and in the result.
struct revcall_int_record {
  int32_t value;
};
