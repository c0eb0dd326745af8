// The application's side of the initialise hand-shake: the handler of the host's
// initialise call (host-to-application procedure 2). It learns the host's version, tells
// the host the toolkit's, agrees on the string encoding, checks for a version skew, learns
// the host's word size, paths and run mode, sets the text directories up and gives the
// application's own initialise hook its turn. Its status goes back to the host and stays
// as the init status, which the connection returns when it is not 0.
#pragma once

#include <cstdint>

#include "toolkit/vocabulary/rpc_records.h"
#include "toolkit/vocabulary/tk_types.h"

// TkAccuracyStore succeeded but refused the text path.
constexpr TkError kAccuracyStoreRefused = -92;
// Host version numbers above this one know the language query.
constexpr int32_t kLanguageQueryVersion = 189647;

rpc_reply_record* user_initialize(rpc_call_record* call);

// The init status: 0 at start, then what the last initialise call left. Answers 0.
int32_t get_init_status(int32_t* status);
void set_init_status(int32_t status);

// True when the host's configuration option "allow_obsoleted_tk_api" could be read and
// is not exactly "NO".
bool allow_obsoleted_tk_api_enabled();
// The status of TkUnicodeencodingIsEnabled; a successful answer 0 switches the runtime
// to code-page strings.
TkError query_unicode_encoding();
// -1 when TkRunmodeGet fails; otherwise stores the run mode in the runtime and answers 0.
TkError query_run_mode();
// True when the last run mode stored was not 0.
bool run_mode_set();
// The application's own initialise hook: does nothing here and answers 0.
TkError user_initialize_hook(int32_t argc, char** argv, const char* version, const char* build, char16_t* message);

// Forgets the hand-shake's process state (tests).
void reset_user_initialize_state();
