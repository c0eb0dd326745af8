// Peer bytes into each procedure's record routine, decoded into a heap buffer of exactly
// the record's size (so a routine that writes past its record is caught), then freed.
// Byte 0 picks the table and the host's word size, byte 1 the procedure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "toolkit/xdr/proc_tables.h"
#include "toolkit/xdr/word_size.h"

namespace {

struct Table {
  proc_xdr_table_id id;
  int32_t size;
  std::vector<int32_t> procedures;
};

std::vector<Table>& tables() {
  static std::vector<Table> all = [] {
    std::vector<Table> t = {{kProcArgsTable, kProcXdrTableSize, {}},
                            {kProcResultTable, kProcXdrTableSize, {}},
                            {kRevcallArgsTable, kRevcallXdrTableSize, {}},
                            {kRevcallResultTable, kRevcallXdrTableSize, {}}};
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
  void* record = std::calloc(1, entry->record_size);
  fuzz_decode_and_free(data + 2, size - 2, [&](XDR* x) { return entry->xdr(x, record); });
  std::free(record);
  return 0;
}
