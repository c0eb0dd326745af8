// The procedure XDR tables: for every procedure number the routine of its argument or
// result record, the trace's print routine and its label; and the procedure name tables.
// The tables are sparse: only the procedures this program calls or answers have entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "toolkit/xdr/call_xdr.h"

using xdr_print_routine = void (*)(void* data, const char* label);

struct proc_xdr_entry {
  int32_t procedure;
  xdr_record_routine xdr;   // nullptr: nothing is coded for the record
  xdr_print_routine print;  // trace only
  const char* label;        // trace only
  size_t record_size;       // size of the record in memory (0 when nothing is coded)
};

enum proc_xdr_table_id {
  kProcArgsTable,       // application-to-host arguments
  kProcResultTable,     // application-to-host results
  kRevcallArgsTable,    // host-to-application arguments
  kRevcallResultTable,  // host-to-application results
};

constexpr int32_t kProcXdrTableSize = 8543;      // procedure numbers 0..8542
constexpr int32_t kRevcallXdrTableSize = 326;    // reversed procedure numbers 0..325
constexpr int32_t kProcNameTableSize = 8544;
constexpr int32_t kRevcallNameTableSize = 327;
// Record buffers of the reversed calls.
constexpr uint32_t kRevcallArgsRecordSize = 1832;
constexpr uint32_t kRevcallResultRecordSize = 1096;
// Result buffer of the older procedures (numbers below 3875).
constexpr uint32_t kOldProcResultBufferSize = 2056;

// The entry of a procedure, or nullptr when the number lies outside the table or names
// no procedure of this program.
const proc_xdr_entry* proc_xdr_table_entry(proc_xdr_table_id table, int32_t procedure);
// Largest record that a table's routines code; decoding buffers are never smaller.
size_t proc_xdr_largest_record(proc_xdr_table_id table);
// The name tables, indexed by procedure number (nullptr where a number names no procedure
// of this program).
extern const std::array<const char*, kProcNameTableSize> proc_name_table;
extern const std::array<const char*, kRevcallNameTableSize> revcall_name_table;
// Names for the trace; nullptr outside the table or where the number names no procedure.
const char* proc_name_table_lookup(int32_t procedure);
const char* revcall_name_table_lookup(int32_t procedure);
