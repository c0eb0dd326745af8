// Peer bytes into each procedure's record routine, decoded into a heap buffer of exactly
// the record's size (so a routine that writes past its record is caught), then freed.
// Byte 0 picks the table and the host's word size, byte 1 the procedure. A record that
// decodes must encode again and make the round trip to the same values and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "round_trip.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/word_size.h"

namespace {

struct Table {
  proc_xdr_table_id id;
  record_kind kind;
  int32_t size;
  std::vector<int32_t> procedures;
};

std::vector<Table>& tables() {
  static std::vector<Table> all = [] {
    std::vector<Table> t = {{kProcArgsTable, record_kind::call_args, kProcXdrTableSize, {}},
                            {kProcResultTable, record_kind::call_result, kProcXdrTableSize, {}},
                            {kRevcallArgsTable, record_kind::revcall_args, kRevcallXdrTableSize, {}},
                            {kRevcallResultTable, record_kind::revcall_result, kRevcallXdrTableSize, {}}};
    for (Table& table : t)
      for (int32_t p = 0; p < table.size; ++p) {
        const proc_xdr_entry* entry = proc_xdr_table_entry(table.id, p);
        if (entry != nullptr && entry->xdr != nullptr) table.procedures.push_back(p);
      }
    return t;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz_setup();
  const Table& table = tables()[data[0] & 0x3];
  set_wordsize_mode((data[0] & 0x10) ? 1 : 2);
  if (table.procedures.empty()) return 0;
  const int32_t procedure = table.procedures[data[1] % table.procedures.size()];
  const proc_xdr_entry* entry = proc_xdr_table_entry(table.id, procedure);
  // One buffer per procedure for the process: its presence markers (and, for a 32-bit
  // host, their handle keys) stay the same from one input to the next.
  void* record = lasting_block((static_cast<uint64_t>(table.id) << 32) | static_cast<uint32_t>(procedure), entry->record_size);
  round_trip_codec codec{
      [&](XDR* x) { return entry->xdr(x, record); },
      [&](value_writer& w) {
        fuzz_check(describe_procedure_record(w, table.kind, procedure, record), "every coded record is described",
                   [&] { return std::to_string(procedure); });
      },
      [&] { std::memset(record, 0, entry->record_size); }};
  check_round_trip(data + 2, size - 2, codec);
  return 0;
}
