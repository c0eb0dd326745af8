// File bytes into the ".installed" record reader, handed out in reads of a size picked by
// byte 0 (which also picks the wanted lists), and into the quoted-list parser. Checks
// that a failure hands back the reset record and that list fields keep their bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connect/bootstrap/installed_records.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const size_t chunk = (selector & 0x3F) == 0 ? SIZE_MAX : (selector & 0x3F) * 37u;
  const unsigned wanted = selector >> 6;

  size_t pos = 0;
  auto source = [&](char* buffer, size_t room) -> long {
    const size_t n = std::min({room, chunk, length - pos});
    std::memcpy(buffer, text + pos, n);
    pos += n;
    return static_cast<long>(n);
  };
  installed_record record;
  const platform_status status = read_installed_record_from(u"/fuzz/manifests", source, record, wanted);
  if (status == E_OK) {
    check(!record.base.empty());
    check((wanted & kInstalledLayout) || record.layout.empty());
    check((wanted & kInstalledExtend) || record.extend.empty());
    for (const layout_entry& e : record.layout) {
      check(e.field3.size() <= kLayoutListMax && e.field4.size() <= kLayoutListMax &&
            e.field5.size() <= kLayoutListMax && e.flag == 0);
    }
  } else {
    check(record.base.empty() && record.layout.empty() && record.extend.empty() && !record.version &&
          !record.name && !record.label && record.bits == 0);
  }

  std::vector<std::string> list;
  const char* cursor = text;
  parse_quoted_list(cursor, text + length, (selector % 17) + 1, list);
  check(cursor >= text && cursor <= text + length);
  check(list.size() <= static_cast<size_t>((selector % 17) + 1));
  return 0;
}
