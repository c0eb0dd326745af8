/*
 * Writes trace lines for calls in both directions to standard output, gated by the two flag words
 * in g_xdr. The dispatcher calls fetch a direction's fixed texts from traits() and hand them to
 * write_line or write_failure; the writers that take explicit texts end in the same two functions.
 * Both ask the name table whether the procedure is traced at all, and write_line can add a dump
 * through the procedure's print routine. Until a flag word has its line bit set, nothing is
 * written for that direction.
 */
#include "toolkit/xdr/trace.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/kit_diag.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/xdr_state.h"

namespace {

// The print routine and label of a procedure's entry in the table of a direction.
xdr_trace_print procedure_print(xdr_trace_direction direction, int32_t procedure) {
  // Indexed by the direction's numeric value, so the order must follow the enumerators of
  // xdr_trace_direction.
  static constexpr proc_xdr_table_id kTables[] = {kProcArgsTable, kProcResultTable, kRevcallArgsTable,
                                                  kRevcallResultTable};
  const proc_xdr_entry* entry = proc_xdr_table_entry(kTables[static_cast<int>(direction)], procedure);
  if (entry == nullptr) return {nullptr, nullptr};
  return {entry->print, entry->label};
}

// The procedure tables of this build, unless a test installs its own.
const xdr_trace_tables* default_tables() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid.
  static const xdr_trace_tables tables = {proc_name_table.data(), kProcNameTableSize, revcall_name_table.data(),
                                          kRevcallNameTableSize, procedure_print};
  return &tables;
}

// The tables a test installs: a test seam the worker never sets, so not in the layer's
// record (xdr_state.h).
const xdr_trace_tables* installed_tables = nullptr;

const xdr_trace_tables* tables() { return installed_tables != nullptr ? installed_tables : default_tables(); }

// What differs between the four directions.
struct direction_traits {
  bool reversed;         // a call from the host: reversed-call word and name table
  // Must stay below 64: write_line builds the dashes and their terminator in a 64-byte buffer.
  int32_t separator;     // dashes written after a decoded result, 0 for none
  const char* before_side;
  const char* before_action;
  const char* after_side;
  const char* after_action;
  // Used when the failed operation is XDR_ENCODE; the next field serves decoding and freeing
  // alike.
  const char* encode_failure_side;
  const char* other_failure_side;
};

constexpr const char* kApp = "Foreign program";
constexpr const char* kHost = "Host";

const direction_traits& traits(xdr_trace_direction direction) {
  // The rows are picked by the enumerator's value; a new direction needs its row at the same
  // position.
  static const direction_traits table[] = {
      {false, 0, kApp, "Sending", kHost, "Received", kApp, kHost},             // call_args
      {false, 46, kHost, "Sending", kApp, "Received", kHost, kApp},            // call_result
      {true, 0, kHost, "Sending", kApp, "Received", kHost, kApp},              // revcall_args
      {true, 49, kApp, "Sending", kHost, "Receiving", kApp, kHost},            // revcall_result
  };
  return table[static_cast<int>(direction)];
}

int32_t word_of(bool reversed) { return reversed ? g_xdr.revcall_trace_word : g_xdr.call_trace_word; }
int32_t line_bit(bool reversed) { return reversed ? kTraceRevcallLines : kTraceCallLines; }
// Takes effect only together with the line bit, which write_line tests first: a word of 2 or 8
// alone writes nothing, while 5 gives lines in both directions without data.
int32_t data_bit(bool reversed) { return reversed ? kTraceRevcallData : kTraceCallData; }

// The procedure's name: the table's text, the number itself when the number lies outside
// the table, or nullptr when the table names no procedure there (not traced).
const char* procedure_name(bool reversed, int32_t procedure, char (&number)[16]) {
  // The result may point into the caller's number buffer, so that buffer must outlive the use of
  // the name.
  const xdr_trace_tables* t = tables();
  const char* const* names = t == nullptr ? nullptr : reversed ? t->revcall_names : t->proc_names;
  // A missing table counts as empty, so each procedure is then traced by its number instead of
  // being left out.
  const int32_t count = t == nullptr || names == nullptr ? 0 : reversed ? t->revcall_name_count : t->proc_name_count;
  if (procedure >= 0 && procedure < count) return names[procedure];
  // 16 bytes hold the longest int32 text, "-2147483648", with its terminator.
  std::snprintf(number, sizeof number, "%d", procedure);
  return number;
}

xdr_trace_print print_of(xdr_trace_direction direction, int32_t procedure) {
  const xdr_trace_tables* t = tables();
  if (t == nullptr || t->print_of == nullptr) return {nullptr, nullptr};
  return t->print_of(direction, procedure);
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Writes the line for one side of the coding step: heading, optional dump, optional dashes. The
// tests run from cheapest to dearest, so a trace that is switched off costs little more than a bit
// test.
void write_line(xdr_trace_direction direction, enum xdr_op op, int32_t when, int32_t procedure, void* data,
                const char* side, const char* action) {
  const direction_traits& d = traits(direction);
  const int32_t word = word_of(d.reversed);
  if ((word & line_bit(d.reversed)) == 0) return;
  // XDR_ENCODE is 0, XDR_DECODE 1 and XDR_FREE 2. An encoder therefore passes only with when 0,
  // while data is still to be sent, a decoder only with when 1, once data is filled, and freeing
  // with neither.
  if (static_cast<int32_t>(op) != when) return;
  char number[16];
  const char* name = procedure_name(d.reversed, procedure, number);
  if (name == nullptr) return;

  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time can't be had, the stamp stays empty and the line is still written.
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  side = text_or_empty(side);
  stdout_printf("%s %s : [%s] (%s)\n", stamp, side, name, text_or_empty(action));

  // The closing line appears even for a procedure without a print routine; only "Data..." and the
  // dump depend on one.
  if ((word & data_bit(d.reversed)) != 0) {
    const xdr_trace_print p = print_of(direction, procedure);
    if (p.print != nullptr) {
      stdout_printf("Data...\n");
      p.print(data, text_or_empty(p.label));
    }
    stdout_printf("Done displaying data in %s\n", side);
  }
  if (when == 1 && d.separator > 0) {
    char dashes[64];
    std::memset(dashes, '-', static_cast<size_t>(d.separator));
    dashes[d.separator] = '\0';
    stdout_printf("%s\n", dashes);
  }
  // Pushes out what stdout still buffers, so the trace is current if the process stops abruptly
  // later.
  std::fflush(stdout);
}

// Unlike write_line it has no when test, so a failure is reported for any operation, freeing
// included, and the line carries no time stamp.
void write_failure(bool reversed, enum xdr_op op, int32_t procedure, const char* side) {
  if ((word_of(reversed) & line_bit(reversed)) == 0) return;
  char number[16];
  const char* name = procedure_name(reversed, procedure, number);
  if (name == nullptr) return;
  const char* what = op == XDR_ENCODE ? "Sending" : op == XDR_DECODE ? "Receiving" : "Freeing";
  stdout_printf("%s : [%s] (%s) Failed\n", text_or_empty(side), name, what);
  std::fflush(stdout);
}

}  // namespace

int32_t read_ost_debug_env() {
  const char* value = std::getenv("TKDEV_OST_DEBUG");
  // The second variable counts only when the first is unset; a first one that is set but empty
  // ends in the return of 0 below, with both words unchanged.
  if (value == nullptr) value = std::getenv("HOSTTK_OST_DEBUG");
  if (value == nullptr || value[0] == '\0') return 0;
  // Decimal like "%d": leading blanks and a sign are taken, trailing text is ignored, and
  // a text without digits leaves the word as it was.
  char* end = nullptr;
  long parsed = std::strtol(value, &end, 10);
  if (end != value) {
    // Clamps instead of letting the cast wrap: with a 64-bit long, 3000000000 becomes 2147483647,
    // which has all four trace bits set. The lower limit has none of them set.
    if (parsed > INT32_MAX) parsed = INT32_MAX;
    if (parsed < INT32_MIN) parsed = INT32_MIN;
    g_xdr.call_trace_word = static_cast<int32_t>(parsed);
  }
  // Runs even when no digits were found, so the reversed-call word then takes over the current
  // call-trace word.
  set_xdr_trace_flags(g_xdr.call_trace_word);
  return g_xdr.call_trace_word;
}

// Touches the reversed-call word alone; the call-trace word changes only through
// read_ost_debug_env in this code.
int32_t set_xdr_trace_flags(int32_t flags) {
  g_xdr.revcall_trace_word = flags;
  return g_xdr.revcall_trace_word;
}

int32_t get_call_trace_flags() { return g_xdr.call_trace_word; }
int32_t get_revcall_trace_flags() { return g_xdr.revcall_trace_word; }

// Keeps the pointer, not a copy: the tables must stay alive until others are installed or nullptr
// is passed.
void xdr_set_trace_tables(const xdr_trace_tables* tables) { installed_tables = tables; }

// The caller chooses side and action here, but flag bits, name table, dump and separator still
// follow from the direction.
void trace_call_args(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                     const char* action) {
  write_line(xdr_trace_direction::call_args, op, when, procedure, data, side, action);
}

void trace_call_result(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                       const char* action) {
  write_line(xdr_trace_direction::call_result, op, when, procedure, data, side, action);
}

void xdr_trace_request(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                       const char* action) {
  write_line(xdr_trace_direction::revcall_args, op, when, procedure, data, side, action);
}

void xdr_trace_reply(enum xdr_op op, int32_t when, int32_t procedure, void* data, const char* side,
                     const char* action) {
  write_line(xdr_trace_direction::revcall_result, op, when, procedure, data, side, action);
}

// Governed by the call-trace word and the call names; the similarly named xdr_trace_failure uses
// the reversed-call word and names.
void trace_xdr_failure(enum xdr_op op, int32_t procedure, const char* side) {
  write_failure(false, op, procedure, side);
}

void xdr_trace_failure(enum xdr_op op, int32_t procedure, const char* side) {
  write_failure(true, op, procedure, side);
}

void xdr_trace_before(xdr_trace_direction direction, enum xdr_op op, int32_t procedure, void* data) {
  const direction_traits& d = traits(direction);
  write_line(direction, op, 0, procedure, data, d.before_side, d.before_action);
}

void xdr_trace_after(xdr_trace_direction direction, enum xdr_op op, int32_t procedure, void* data) {
  const direction_traits& d = traits(direction);
  write_line(direction, op, 1, procedure, data, d.after_side, d.after_action);
}

void xdr_trace_failed(xdr_trace_direction direction, enum xdr_op op, int32_t procedure) {
  const direction_traits& d = traits(direction);
  // A failed decode of call_args, for example, reads "Host : [name] (Receiving) Failed".
  write_failure(d.reversed, op, procedure, op == XDR_ENCODE ? d.encode_failure_side : d.other_failure_side);
}

void trace_print_int(void* data, const char* label) {
  if (data == nullptr) return;
  int32_t value = 0;
  // Copied bytewise, so data needs no int32 alignment.
  std::memcpy(&value, data, sizeof value);
  stdout_printf("\t%s (int) : [%d]\n", text_or_empty(label), value);
}
