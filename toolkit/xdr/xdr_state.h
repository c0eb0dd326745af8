// The XDR layer's process-wide state: one record, g_xdr, with one reset. It holds what the
// connection's start and its hand-shake set: the host's word-size mode (word_size), the
// two call-trace words (trace) and the foreign program's bound version and transcode
// functions (string_xdr). Everything runs on the worker's thread.
//
// Not in the record:
// - the handle-key store (handle_keys.cpp): it belongs to the process, not to one
//   connection. A key once given out keeps its value until the process ends and is never
//   given out again, so that a stale key can never name another value; the store and its
//   records are never released, and no reset touches them;
// - the binding table's address (call_xdr.cpp): wiring, handed over once by the one wiring
//   point (install_lower_layer_tables in toolkit/client/session_wiring.h); the table is the
//   client layer's record, which its own reset empties;
// - the trace tables a test installs (trace.cpp): a test seam the worker never sets;
// - the per-thread answer to "is this the main thread" that the binding functions check
//   (string_xdr.cpp): a cache of what the system answers, asked again in a forked child;
// - constant tables (the procedure tables, the trace's direction texts) and limits.
#pragma once

#include <cstdint>

#include "toolkit/xdr/string_xdr.h"

struct xdr_layer_state {
  // 0 until the hand-shake sets it from the host's word size (kWordsizeMode32, 64, Wide).
  int32_t wordsize_mode = 0;
  // The call-trace word (calls to the host) and the reversed-call word (calls from the
  // host); both read from the environment when the connection starts.
  int32_t call_trace_word = 0;
  int32_t revcall_trace_word = 0;
  // Bound by the initialise handler of each connection; nullptr: nothing bound, and the
  // getters answer 0.
  frnpgm_transcode_function frnpgm_transcode = nullptr;
  frnpgm_version_function frnpgm_version = nullptr;
};

// Constant-initialised, so that code running before main already finds the start values.
extern xdr_layer_state g_xdr;

// Puts every member back to its start value, which leaves the layer as it was before the
// connection started: word-size mode 0, both trace words 0 and no frnpgm function bound
// (the next initialise call binds them again). The handle-key store and the installed
// binding table stay.
void reset_xdr_state();
