// The procedure XDR tables and name tables, and the four dispatchers that pick a
// procedure's routine by number. Every number is checked against its table's bounds
// before a lookup, and a number that names no procedure of this program fails the
// coding; a procedure whose record carries nothing codes nothing and succeeds.
#include "toolkit/xdr/proc_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "toolkit/vocabulary/proc_records.h"
#include "toolkit/xdr/handshake_records.h"
#include "toolkit/xdr/proc_xdr.h"
#include "toolkit/xdr/trace.h"

namespace {

// Gives the record size in the table rows below. Rows without a routine carry 0 instead, so they
// never raise the largest size computed from a table.
template <typename T>
constexpr size_t size_of = sizeof(T);

// Records that the shared shapes code: one int32 first, or two int32 side by side.
template <typename T>
constexpr bool int32_first = offsetof(T, status) == 0 && sizeof(T::status) == 4;
// xdr_int32_record codes only the first four bytes of a record, so the status of these results
// must lie at offset 0 and be four bytes wide.
static_assert(int32_first<TkStatus_result> && int32_first<tkdev_pass_version_info_result> &&
              int32_first<TkUIResourcepathStore_result> && int32_first<call_TkParameter_func_result>);
// xdr_int32_pair_record reaches the second value as element 1 of an int32 array, that is at byte
// 4. Padding or a new member between the two would make it code the wrong bytes.
static_assert(offsetof(TkWindowCurrentGet_result, window_id) == 4 && offsetof(TkWordsizeSwap_result, word_size) == 4 &&
              offsetof(TkAccuracyStore_result, flag) == 4 && offsetof(TkRunmodeGet_result, run_mode) == 4 &&
              offsetof(TkUnicodeencodingIsEnabled_result, enabled) == 4);
// A size of exactly 4 shows that the one int32 is the whole record. A member added to one of these
// types stops the build here rather than being silently left off the wire.
static_assert(sizeof(TkSessionMdlList_args) == 4 && sizeof(TkWindowCurrentSet_args) == 4 &&
              sizeof(tkdev_pass_version_info_args) == 4 && sizeof(get_prod_port_info_args) == 4 &&
              sizeof(TkWordsizeSwap_args) == 4 && sizeof(TkAppUnicodeencoding_Set_args) == 4 &&
              sizeof(tk_get_language_result) == 4 && sizeof(revcall_int_record) == 4);

// Rows must stay in ascending order of procedure number, because the lookup is a binary search. A
// null routine means the procedure takes no arguments and its coding succeeds, while a number
// without a row makes the coding fail. A new procedure therefore needs a row here even when it has
// no arguments, and one in the result table as well.
constexpr proc_xdr_entry kProcArgs[] = {
    {357, nullptr, nullptr, "", 0},
    {358, xdr_int32_record, trace_print_int, "version", size_of<tkdev_pass_version_info_args>},
    {401, xdr_int32_record, nullptr, "", size_of<get_prod_port_info_args>},
    {593, xdr_handle_args, nullptr, "", size_of<TkMdlSave_args>},
    {598, nullptr, nullptr, "", 0},
    {600, xdr_TkParameterInit_args, nullptr, "", size_of<TkParameterInit_args>},
    {613, xdr_handle_int_args, nullptr, "", size_of<TkSolidRegenerate_args>},
    {690, xdr_TkParameterVisit_args, nullptr, "", size_of<TkParameterVisit_args>},
    {1046, xdr_handle_args, nullptr, "", size_of<TkMdlTypeGet_args>},
    {1137, xdr_int32_record, nullptr, "", size_of<TkSessionMdlList_args>},
    {1180, nullptr, nullptr, "", 0},
    {1181, xdr_int32_record, nullptr, "", size_of<TkWindowCurrentSet_args>},
    {1241, xdr_handle_args, nullptr, "", size_of<TkMdlToModelitem_args>},
    {1287, nullptr, nullptr, "", 0},
    {1331, xdr_handle_args, nullptr, "", size_of<TkMdlDisplay_args>},
    {2796, xdr_int32_record, nullptr, "", size_of<TkWordsizeSwap_args>},
    {3657, xdr_TkParameterScaledvalueGet_args, nullptr, "", size_of<TkParameterScaledvalueGet_args>},
    {3658, xdr_TkParameterScaledvalueSet_args, nullptr, "", size_of<TkParameterScaledvalueSet_args>},
    {3662, nullptr, nullptr, "", 0},
    {3664, nullptr, nullptr, "", 0},
    {5359, xdr_TkAccuracyStore_args, nullptr, "", size_of<TkAccuracyStore_args>},
    {5621, nullptr, nullptr, "", 0},
    {5798, nullptr, nullptr, "", 0},
    {5977, nullptr, nullptr, "", 0},
    {5978, xdr_int32_record, nullptr, "", size_of<TkAppUnicodeencoding_Set_args>},
    {7019, xdr_wide_text_args, nullptr, "", size_of<TkUIResourcepathStore_args>},
    {7140, xdr_handle_args, nullptr, "", size_of<TkMdlMdlnameGet_args>},
    {7166, xdr_handle_args, nullptr, "", size_of<TkMdlDirectoryPathGet_args>},
    {7194, xdr_TkMdlFiletypeLoad_args, nullptr, "", size_of<TkMdlFiletypeLoad_args>},
    {7574, xdr_wide_text_args, nullptr, "", size_of<TkConfigoptionGet_args>},
    {7635, xdr_TkIntf3DFileWriteWithDefaultProfile_args, nullptr, "",
     size_of<TkIntf3DFileWriteWithDefaultProfile_args>},
};

// Lists the same procedures as the argument table, and here every row has a routine, since each of
// these procedures returns at least one value. Where several results have the same layout they
// share a routine, so changing a shared routine changes the wire form of all of them.
constexpr proc_xdr_entry kProcResults[] = {
    {357, xdr_tkdev_pass_tkdevdat_info_result, nullptr, "", size_of<tkdev_pass_tkdevdat_info_result>},
    {358, xdr_int32_record, trace_print_int, "status", size_of<tkdev_pass_version_info_result>},
    {401, xdr_get_prod_port_info_result, nullptr, "", size_of<get_prod_port_info_result>},
    {593, xdr_int32_record, nullptr, "", size_of<TkMdlSave_result>},
    {598, xdr_handle_status_result, nullptr, "", size_of<TkMdlCurrentGet_result>},
    {600, xdr_TkParameterInit_result, nullptr, "", size_of<TkParameterInit_result>},
    {613, xdr_int32_record, nullptr, "", size_of<TkSolidRegenerate_result>},
    {690, xdr_int32_record, nullptr, "", size_of<TkParameterVisit_result>},
    {1046, xdr_TkMdlTypeGet_result, nullptr, "", size_of<TkMdlTypeGet_result>},
    {1137, xdr_TkSessionMdlList_result, nullptr, "", size_of<TkSessionMdlList_result>},
    {1180, xdr_int32_pair_record, nullptr, "", size_of<TkWindowCurrentGet_result>},
    {1181, xdr_int32_record, nullptr, "", size_of<TkWindowCurrentSet_result>},
    {1241, xdr_TkMdlToModelitem_result, nullptr, "", size_of<TkMdlToModelitem_result>},
    {1287, xdr_int32_record, nullptr, "", size_of<tk_get_language_result>},
    {1331, xdr_int32_record, nullptr, "", size_of<TkMdlDisplay_result>},
    {2796, xdr_int32_pair_record, nullptr, "", size_of<TkWordsizeSwap_result>},
    {3657, xdr_TkParameterScaledvalueGet_result, nullptr, "", size_of<TkParameterScaledvalueGet_result>},
    {3658, xdr_int32_record, nullptr, "", size_of<TkParameterScaledvalueSet_result>},
    {3662, xdr_TkHostDisplaytext_result, nullptr, "", size_of<TkHostDisplaytext_result>},
    {3664, xdr_TkHostDisplaytext_result, nullptr, "", size_of<TkHostDisplaytext_result>},
    {5359, xdr_int32_pair_record, nullptr, "", size_of<TkAccuracyStore_result>},
    {5621, xdr_int32_pair_record, nullptr, "", size_of<TkRunmodeGet_result>},
    {5798, xdr_TkHostConnectIdGet_result, nullptr, "", size_of<TkHostConnectIdGet_result>},
    {5977, xdr_int32_pair_record, nullptr, "", size_of<TkUnicodeencodingIsEnabled_result>},
    {5978, xdr_TkAppUnicodeencoding_Set_result, nullptr, "", size_of<TkAppUnicodeencoding_Set_result>},
    {7019, xdr_int32_record, nullptr, "", size_of<TkUIResourcepathStore_result>},
    {7140, xdr_TkMdlMdlnameGet_result, nullptr, "", size_of<TkMdlMdlnameGet_result>},
    {7166, xdr_TkMdlDirectoryPathGet_result, nullptr, "", size_of<TkMdlDirectoryPathGet_result>},
    {7194, xdr_status_handle_result, nullptr, "", size_of<TkMdlFiletypeLoad_result>},
    {7574, xdr_TkConfigoptionGet_result, nullptr, "", size_of<TkConfigoptionGet_result>},
    {7635, xdr_int32_record, nullptr, "", size_of<TkIntf3DFileWriteWithDefaultProfile_result>},
};

// Arguments of the calls the host makes to the application. Numbers here are separate from those
// of the procedure tables and have their own upper bound. The largest record size in this table
// must not exceed kRevcallArgsRecordSize, which is asserted further down.
constexpr proc_xdr_entry kRevcallArgs[] = {
    {2, xdr_user_initialize_args, nullptr, "", size_of<user_initialize_args>},
    {3, nullptr, nullptr, "", 0},
    {73, nullptr, nullptr, "", 0},
    {74, xdr_tkdev_send_tkdevdat_info_args, nullptr, "", size_of<tkdev_send_tkdevdat_info_args>},
    {75, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {89, nullptr, nullptr, "", 0},
    {97, xdr_call_TkParameterFilter_func_args, nullptr, "", size_of<call_TkParameterFilter_func_args>},
    {98, xdr_call_TkParameterAction_func_args, nullptr, "", size_of<call_TkParameterAction_func_args>},
    {107, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {127, xdr_int32_record, trace_print_int, "prog_id", size_of<revcall_int_record>},
};

// Calls 3 and 89 carry nothing in either direction, so both tables hold them with a null routine.
// Call 73 has no arguments but does return an int32, so only its argument row is empty.
constexpr proc_xdr_entry kRevcallResults[] = {
    {2, xdr_user_initialize_result, nullptr, "", size_of<user_initialize_result>},
    {3, nullptr, nullptr, "", 0},
    {73, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {74, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {75, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {89, nullptr, nullptr, "", 0},
    {97, xdr_int32_record, trace_print_int, "status", size_of<call_TkParameter_func_result>},
    {98, xdr_int32_record, trace_print_int, "status", size_of<call_TkParameter_func_result>},
    {107, xdr_int32_record, trace_print_int, "", size_of<revcall_int_record>},
    {127, xdr_int32_record, nullptr, "", size_of<revcall_int_record>},
};

// One number and its name, the compact form from which the directly indexed name tables are built.
struct proc_name {
  int32_t procedure;
  const char* name;
};

// Holds a name for each procedure in the two procedure tables. The names serve lookups by number
// only; the dispatchers do not consult them to decide whether a procedure can be coded.
constexpr proc_name kProcNames[] = {
    {357, "tkdev_pass_tkdevdat_info"},
    {358, "tkdev_pass_version_info"},
    {401, "get_prod_port_info"},
    {593, "TkMdlSave"},
    {598, "TkMdlCurrentGet"},
    {600, "TkParameterInit"},
    {613, "TkSolidRegenerate"},
    {690, "TkParameterVisit"},
    {1046, "TkMdlTypeGet"},
    {1137, "TkSessionMdlList"},
    {1180, "TkWindowCurrentGet"},
    {1181, "TkWindowCurrentSet"},
    {1241, "TkMdlToModelitem"},
    {1287, "tk_get_language"},
    {1331, "TkMdlDisplay"},
    {2796, "TkWordsizeSwap"},
    {3657, "TkParameterScaledvalueGet"},
    {3658, "TkParameterScaledvalueSet"},
    {3662, "TkHostDisplaydatecodeGet"},
    {3664, "TkHostDisplayversionGet"},
    {5359, "TkAccuracyStore"},
    {5621, "TkRunmodeGet"},
    {5798, "TkHostConnectIdGet"},
    {5977, "TkUnicodeencodingIsEnabled"},
    {5978, "TkAppUnicodeencoding_Set"},
    {7019, "TkUIResourcepathStore"},
    {7140, "TkMdlMdlnameGet"},
    {7166, "TkMdlDirectoryPathGet"},
    {7194, "TkMdlFiletypeLoad"},
    {7574, "TkConfigoptionGet"},
    {7635, "TkIntf3DFileWriteWithDefaultProfile"},
};

// Numbers 1 and 326 have a name here but no row in the reversed-call XDR tables, so they can be
// named while their dispatch fails.
constexpr proc_name kRevcallNames[] = {
    {1, "user_callback"},
    {2, "user_initialize"},
    {3, "user_terminate"},
    {73, "tkdev_get_frnpgm_version"},
    {74, "tkdev_send_tkdevdat_info"},
    {75, "reverse_mode_prod"},
    {89, "tk_client_exit"},
    {97, "call_TkParameterFilter_func"},
    {98, "call_TkParameterAction_func"},
    {107, "tk_host_exit"},
    {127, "ping_async_pdev"},
    {326, "call_TkRibbonAppShowAction"},
};

// Spreads the number and name pairs over an array indexed by procedure number. Size must be
// greater than the largest number listed; because the results initialise constexpr tables, a
// number beyond the end is a compile error rather than a stray write.
template <size_t Size, size_t N>
constexpr std::array<const char*, Size> dense_names(const proc_name (&names)[N]) {
  // The empty braces set each slot to null, which is how a number without a name is recognised
  // later.
  std::array<const char*, Size> table{};
  for (const proc_name& entry : names) table[static_cast<size_t>(entry.procedure)] = entry.name;
  return table;
}


// Checks for strictly ascending numbers. Equal neighbours fail too, so a procedure entered twice
// in one table stops the build instead of leaving one of its rows unreachable.
template <typename T, size_t N>
constexpr bool sorted_by_procedure(const T (&table)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (table[i - 1].procedure >= table[i].procedure) return false;
  return true;
}
static_assert(sorted_by_procedure(kProcArgs) && sorted_by_procedure(kProcResults));
static_assert(sorted_by_procedure(kRevcallArgs) && sorted_by_procedure(kRevcallResults));
// The name tables are not searched, so their order does not matter to lookups, but the check also
// rules out a duplicate whose later name would replace the earlier one.
static_assert(sorted_by_procedure(kProcNames) && sorted_by_procedure(kRevcallNames));

// Finds the size a buffer needs to hold any record of the table. It is constexpr, so the same
// function serves the build-time checks below and the run-time query proc_xdr_largest_record.
template <typename T, size_t N>
constexpr size_t largest_record(const T (&table)[N]) {
  size_t largest = 0;
  for (const T& entry : table) largest = entry.record_size > largest ? entry.record_size : largest;
  return largest;
}
// The reversed-call records fit the buffers the reversed-call coders allocate.
static_assert(largest_record(kRevcallArgs) <= kRevcallArgsRecordSize);
// Enlarging a reversed-call record beyond its buffer stops the build here; the buffer constant
// then has to grow with it.
static_assert(largest_record(kRevcallResults) <= kRevcallResultRecordSize);
// The older procedures' results fit the stubs' result buffer.
constexpr bool old_results_fit() {
  // Only numbers below 3875 are held to the buffer size: 3664 is the last row tested, and the rows
  // from 5359 on may be larger.
  for (const proc_xdr_entry& entry : kProcResults)
    if (entry.procedure < 3875 && entry.record_size > kOldProcResultBufferSize) return false;
  return true;
}
static_assert(old_results_fit());

// Binary search over a sorted table, returning the row or null. The returned pointer refers to a
// static table, so it stays valid for the whole run and must not be freed.
template <typename T, size_t N>
const T* find_sparse(const T (&table)[N], int32_t procedure) {
  const T* end = table + N;
  const T* found =
      std::lower_bound(table, end, procedure, [](const T& entry, int32_t p) { return entry.procedure < p; });
  // lower_bound gives the first row whose number is not smaller, which need not be a match: 3663
  // lands on the row of 3664 and yields null. A number above the last row gives end, so that test
  // has to come before the row is read.
  return found != end && found->procedure == procedure ? found : nullptr;
}

}  // namespace

// Null means that the number has no row in the chosen table. A row whose routine is null is a
// different answer, a known procedure with nothing to code, and callers must keep the two apart.
const proc_xdr_entry* proc_xdr_table_entry(proc_xdr_table_id table, int32_t procedure) {
  switch (table) {
    case kProcArgsTable:
    case kProcResultTable:
      // The argument and result tables share one bound, and the reversed-call tables below share
      // another. A number inside the bound can still lack a row, so the search result decides.
      if (procedure < 0 || procedure >= kProcXdrTableSize) return nullptr;
      return find_sparse(table == kProcArgsTable ? kProcArgs : kProcResults, procedure);
    case kRevcallArgsTable:
    case kRevcallResultTable:
      if (procedure < 0 || procedure >= kRevcallXdrTableSize) return nullptr;
      return find_sparse(table == kRevcallArgsTable ? kRevcallArgs : kRevcallResults, procedure);
  }
  // Reached only when the table id is none of the four enumerators, for example after a cast from
  // an integer.
  return nullptr;
}

// Covers the rows of one table only, so a buffer used for both arguments and results needs the
// larger of two calls. An unknown table id gives 0.
size_t proc_xdr_largest_record(proc_xdr_table_id table) {
  switch (table) {
    case kProcArgsTable:
      return largest_record(kProcArgs);
    case kProcResultTable:
      return largest_record(kProcResults);
    case kRevcallArgsTable:
      return largest_record(kRevcallArgs);
    case kRevcallResultTable:
      return largest_record(kRevcallResults);
  }
  return 0;
}

// Built at compile time with one slot per possible number, so a name lookup is a single index with
// no search, at the cost of many null slots.
constexpr std::array<const char*, kProcNameTableSize> proc_name_table = dense_names<kProcNameTableSize>(kProcNames);
constexpr std::array<const char*, kRevcallNameTableSize> revcall_name_table =
    dense_names<kRevcallNameTableSize>(kRevcallNames);

// Returns null both for a number outside the table and for one inside it without a name, so a
// caller must test the result before printing it. The text is a literal and is not to be freed.
const char* proc_name_table_lookup(int32_t procedure) {
  if (procedure < 0 || procedure >= kProcNameTableSize) return nullptr;
  return proc_name_table[procedure];
}

const char* revcall_name_table_lookup(int32_t procedure) {
  // The bound is that of the name table, which has to reach 326, and not that of the reversed-call
  // XDR tables.
  if (procedure < 0 || procedure >= kRevcallNameTableSize) return nullptr;
  return revcall_name_table[procedure];
}

// ---- dispatchers ----------------------------------------------------------------

namespace {

// Runs the routine of a procedure's entry. A number outside the table or without an entry
// fails; an entry without a routine codes nothing and succeeds; a routine never runs on
// a missing record (freeing a missing record has nothing to do). The trace writes its line
// before and after the coding, and a failure line when the coding fails.
bool_t dispatch(proc_xdr_table_id table, xdr_trace_direction direction, XDR* xdrs, void* data,
                int32_t procedure) {
  // Traced ahead of the lookup, so that a number without a row still leaves a line showing what
  // was asked for.
  xdr_trace_before(direction, xdrs->x_op, procedure, data);
  const proc_xdr_entry* entry = proc_xdr_table_entry(table, procedure);
  // Decided before the data pointer is looked at, so a procedure without a record may be
  // dispatched with null data in any mode.
  if (entry != nullptr && entry->xdr == nullptr) return TRUE;
  // With a known procedure and null data, freeing succeeds while encoding and decoding fail, and
  // the routine is not called in any of the three. An unknown number fails even when freeing.
  const bool_t ok = entry != nullptr && (data == nullptr ? xdrs->x_op == XDR_FREE : entry->xdr(xdrs, data));
  // The record is traced only after success, since a failed decode may have filled just part of
  // it; the failure line therefore gets no data pointer.
  if (ok) xdr_trace_after(direction, xdrs->x_op, procedure, data);
  else xdr_trace_failed(direction, xdrs->x_op, procedure);
  return ok;
}

}  // namespace

// A failure leaves through xdr_tkdev_fail, which reports the bad call and returns 0. The result
// dispatcher below does the same, whereas the two reversed-call dispatchers hand back the plain
// failure.
bool_t xdr_call_args(XDR* xdrs, void* data, int32_t procedure) {
  if (dispatch(kProcArgsTable, xdr_trace_direction::call_args, xdrs, data, procedure)) return TRUE;
  return xdr_tkdev_fail();
}

bool_t xdr_call_result(XDR* xdrs, void* data, int32_t procedure) {
  if (dispatch(kProcResultTable, xdr_trace_direction::call_result, xdrs, data, procedure)) return TRUE;
  return xdr_tkdev_fail();
}

// Returns the outcome without the common failure report, so a caller that wants one has to make
// it; the trace still records the failure.
bool_t xdr_revcall_args(XDR* xdrs, void* data, int32_t procedure) {
  return dispatch(kRevcallArgsTable, xdr_trace_direction::revcall_args, xdrs, data, procedure);
}

bool_t xdr_revcall_result(XDR* xdrs, void* data, int32_t procedure) {
  return dispatch(kRevcallResultTable, xdr_trace_direction::revcall_result, xdrs, data, procedure);
}
