/*
 * Parses a text of "keyword operator value" lines into a record. The file or another byte source
 * is cut into blocks, each block into statements, and each statement's value is stored by its key;
 * the helpers share one cursor, passed by reference, that moves forward through the block. State
 * that must outlive a block sits in record_parse. The result reaches the caller after the whole
 * stream has parsed, so a late error leaves no half-filled record.
 */
#include "connect/bootstrap/installed_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/app_path.h"
#include "platform/utf8_text.h"

namespace {

// A keyword of 127 letters passes and the 128th letter makes the record malformed; operators work
// the same way with 15 characters.
constexpr size_t kMaxKeywordLetters = 127;
constexpr size_t kMaxOperatorChars = 15;

// Plain comparisons do not depend on the locale and stay valid for negative char values, which
// isspace does not accept.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void skip_space(const char*& p, const char* end) {
  while (p < end && is_space(*p)) ++p;
}

enum class record_key { base, extend, scope, rootpkg, rootid, appid, appvid, prodid, bits, version, name, label, layout, other };

// The match is exact and case-sensitive. An unknown or empty keyword becomes "other", which is
// skipped and not refused.
record_key key_of(std::string_view keyword) {
  static constexpr std::pair<std::string_view, record_key> kKeys[] = {
      {"base", record_key::base},       {"extend", record_key::extend}, {"scope", record_key::scope},
      {"rootpkg", record_key::rootpkg}, {"rootid", record_key::rootid}, {"appid", record_key::appid},
      {"appvid", record_key::appvid},   {"prodid", record_key::prodid}, {"bits", record_key::bits},
      {"version", record_key::version}, {"name", record_key::name},     {"label", record_key::label},
      {"layout", record_key::layout}};
  for (const auto& [text, key] : kKeys) {
    if (keyword == text) return key;
  }
  return record_key::other;
}

// Keys with a single value take "=", layout can only be appended to, and extend allows both.
// Unknown keys accept any operator, even none, so their lines do not fail the record.
bool operator_fits(record_key key, std::string_view op) {
  switch (key) {
    case record_key::extend:
      return op == "=" || op == "+=";
    case record_key::layout:
      return op == "+=";
    case record_key::other:
      return true;
    default:
      return op == "=";
  }
}

// A decimal number as strtol reads it, within 32 bits. The data is terminated right at
// end, so the conversion stops there at the latest.
platform_status read_number(const char*& p, int32_t& value) {
  char* after = nullptr;
  errno = 0;
  const long v = std::strtol(p, &after, 10);
  // The range test matters where long has 64 bits: 2147483648 converts without ERANGE but does not
  // fit the 32-bit value.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return E_PARSE_ERROR;
  value = static_cast<int32_t>(v);
  p = after;
  return E_OK;
}

platform_status to_wide(const std::string& text, std::u16string& out) {
  return utf8_to_utf16_strict(text, out) ? E_OK : E_INVALID_ARG;
}

struct record_parse {
  std::u16string_view folder;
  unsigned wanted;
  installed_record record;
  // Tells a record that set its base from one that did not; the default is filled in after the
  // last block, since a later block may still set it.
  bool base_set = false;
};

// One quoted value (base, label, extend): exactly one text, else malformed.
platform_status read_quoted_value(const char*& p, const char* end, std::string& value) {
  std::vector<std::string> list;
  // The list reader also succeeds with no value at all, at "|" or at the end of the data, so the
  // size has to be tested too.
  if (!parse_quoted_list(p, end, 1, list) || list.size() != 1) return E_PARSE_ERROR;
  value = std::move(list.front());
  return E_OK;
}

// Reads a number and up to five fields in braces, separated by "|". For 3 {"a"|"b"|"c","d"} the
// number is 3, field1 is a, field2 is b, field3 holds c and d, and the other two lists stay empty.
platform_status read_layout(record_parse& st, const char*& p, const char* end) {
  layout_entry entry;
  platform_status status = read_number(p, entry.number);
  if (status != E_OK) return status;
  skip_space(p, end);
  if (p == end || *p != '{') return E_PARSE_ERROR;
  ++p;
  std::vector<std::string> fields[5];
  for (int k = 0; k < 5; ++k) {
    const bool ok = parse_quoted_list(p, end, kLayoutListMax, fields[k]);
    // The list reader answers false at "}", which is a proper end here. The cursor stays on the
    // brace, so each remaining round stops there at once and leaves its field empty.
    const bool at_close = p < end && *p == '}';
    if (!ok && !at_close) return E_PARSE_ERROR;
    if (k < 2 && fields[k].size() > 1 && !at_close) return E_PARSE_ERROR;
    if (k < 4 && !at_close && p < end) ++p;  // the separator
  }
  // Reaching the end of the block passes this test, but parse_block then refuses the statement
  // because no newline follows.
  if (p < end && *p != '|' && *p != '}') return E_PARSE_ERROR;

  std::optional<std::u16string>* singles[2] = {&entry.field1, &entry.field2};
  for (int k = 0; k < 2; ++k) {
    // An absent field leaves the optional unset, while a quoted empty text sets it to an empty
    // string.
    if (fields[k].empty()) continue;
    std::u16string wide;
    if ((status = to_wide(fields[k].front(), wide)) != E_OK) return status;
    *singles[k] = std::move(wide);
  }
  std::vector<std::u16string>* lists[3] = {&entry.field3, &entry.field4, &entry.field5};
  for (int k = 0; k < 3; ++k) {
    for (const std::string& text : fields[k + 2]) {
      std::u16string wide;
      if ((status = to_wide(text, wide)) != E_OK) return status;
      lists[k]->push_back(std::move(wide));
    }
  }
  // The texts are converted before this test, so invalid UTF-8 in a layout fails the record even
  // when the caller did not ask for layouts.
  if (st.wanted & kInstalledLayout) st.record.layout.push_back(std::move(entry));
  return E_OK;
}

platform_status read_value(record_parse& st, record_key key, std::string_view op, const char*& p,
                           const char* end) {
  installed_record& rec = st.record;
  std::string text;
  platform_status status = E_OK;
  switch (key) {
    case record_key::scope:
    case record_key::rootpkg:
    case record_key::rootid:
    case record_key::appid:
    case record_key::appvid:
    case record_key::prodid: {
      uuid16* target = key == record_key::scope    ? &rec.scope
                       : key == record_key::rootpkg ? &rec.rootpkg
                       : key == record_key::rootid  ? &rec.rootid
                       : key == record_key::appid   ? &rec.appid
                       : key == record_key::appvid  ? &rec.appvid
                                                    : &rec.prodid;
      status = uuid_from_text(p, static_cast<size_t>(end - p), *target);
      // The text form of an id is 36 characters long; the cursor moves past it only after a
      // successful conversion.
      if (status == E_OK) p += 36;
      return status;
    }
    case record_key::bits:
      return read_number(p, rec.bits);
    case record_key::version:
    case record_key::name: {
      // The value is unquoted and ends at the first blank or line break: from "1.2 beta" just 1.2
      // is kept, and parse_block skips the rest of the line.
      const char* start = p;
      while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
      if (p == start) return E_PARSE_ERROR;
      (key == record_key::version ? rec.version : rec.name) = std::string(start, p);
      return E_OK;
    }
    case record_key::base: {
      if ((status = read_quoted_value(p, end, text)) != E_OK) return status;
      std::u16string wide;
      if ((status = to_wide(text, wide)) != E_OK) return status;
      rec.base = path_join(st.folder, wide) + u"/";
      st.base_set = true;
      return E_OK;
    }
    case record_key::label: {
      if ((status = read_quoted_value(p, end, text)) != E_OK) return status;
      std::u16string wide;
      if ((status = to_wide(text, wide)) != E_OK) return status;
      rec.label = std::move(wide);
      return E_OK;
    }
    case record_key::extend: {
      if ((status = read_quoted_value(p, end, text)) != E_OK) return status;
      // "=" drops what earlier statements collected: = "a", += "b", = "c" leaves c alone.
      if (op == "=") rec.extend.clear();
      // An unwanted extend value must still be one quoted text, but it is not converted, so
      // invalid UTF-8 in it goes unnoticed, unlike in a layout.
      if (st.wanted & kInstalledExtend) {
        std::u16string wide;
        if ((status = to_wide(text, wide)) != E_OK) return status;
        rec.extend.push_back(path_join(st.folder, wide) + u"/");
      }
      return E_OK;
    }
    case record_key::layout:
      return read_layout(st, p, end);
    case record_key::other:
      return E_OK;
  }
  return E_OK;
}

// Parses one block [p, end); *end is a terminator that the number reader relies on.
platform_status parse_block(record_parse& st, const char* p, const char* end) {
  for (;;) {
    skip_space(p, end);
    if (p == end) return E_OK;

    const char* keyword = p;
    // A line that starts with a non-letter, such as "#", gives an empty keyword and is skipped as
    // an unknown key.
    while (p < end && is_letter(*p)) {
      if (static_cast<size_t>(p - keyword) == kMaxKeywordLetters) return E_PARSE_ERROR;
      ++p;
    }
    if (p == end) return E_PARSE_ERROR;
    const std::string_view word(keyword, static_cast<size_t>(p - keyword));

    // Line breaks count as whitespace here, so the operator and the value may stand on later lines
    // than the keyword.
    skip_space(p, end);
    const char* op_start = p;
    while (p < end && (*p == '=' || *p == '+')) {
      if (static_cast<size_t>(p - op_start) == kMaxOperatorChars) return E_PARSE_ERROR;
      ++p;
    }
    const std::string_view op(op_start, static_cast<size_t>(p - op_start));
    skip_space(p, end);
    if (p == end) return E_PARSE_ERROR;

    const record_key key = key_of(word);
    if (!operator_fits(key, op)) return E_PARSE_ERROR;
    const platform_status status = read_value(st, key, op, p, end);
    if (status != E_OK) return status;

    // Whatever follows the value on its line is ignored, but the newline itself is required: a
    // last statement without one is malformed.
    const void* line_end = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (line_end == nullptr) return E_PARSE_ERROR;
    p = static_cast<const char*>(line_end) + 1;
  }
}

// Fills block with up to kInstalledBlockSize bytes; the count, or -1 on a read failure.
long fill_block(const installed_byte_source& source, char* block) {
  size_t got = 0;
  // A source may deliver less than asked for. Reading on until the block is full lets parse_stream
  // take a short block as the end of the data.
  while (got < kInstalledBlockSize) {
    const long n = source(block + got, kInstalledBlockSize - got);
    if (n < 0) return -1;
    if (n == 0) break;
    // A count above the requested size is cut down, so got stays within the block.
    got += static_cast<size_t>(n) > kInstalledBlockSize - got ? kInstalledBlockSize - got : static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

platform_status parse_stream(record_parse& st, const installed_byte_source& source) {
  // One byte more than a block, for the terminator that stops strtol.
  char block[kInstalledBlockSize + 1];
  size_t total = 0;
  for (;;) {
    const long n = fill_block(source, block);
    if (n < 0) return E_IO_FAILURE;
    if (n == 0) return E_OK;
    total += static_cast<size_t>(n);
    // Exactly 1 MiB, which is 512 full blocks, still passes; one byte more fails.
    if (total > kInstalledMaxFileBytes) return E_PARSE_ERROR;
    block[n] = '\0';
    const platform_status status = parse_block(st, block, block + n);
    if (status != E_OK) return status;
    // A full block may be the last one too: a file of 4096 bytes takes two full blocks, and the
    // third fill returns 0 and ends the loop.
    if (static_cast<size_t>(n) < kInstalledBlockSize) return E_OK;
  }
}

}  // namespace

// For "a", "b"| and n = 16 the list is a and b, and the cursor stops on "|". With n = 1 it stops
// right after the quote that closes a, without looking at the comma. A text cannot contain a
// quote, as there is no escape.
bool parse_quoted_list(const char*& cursor, const char* end, size_t n, std::vector<std::string>& list) {
  while (!list.empty()) list.pop_back();
  if (n == 0) return true;
  const char* p = cursor;
  bool result = false;
  for (;;) {
    skip_space(p, end);
    if (p == end) {
      result = true;
      break;
    }
    if (!list.empty()) {
      if (*p != ',') {
        result = *p == '|';
        break;
      }
      ++p;
      skip_space(p, end);
      // A comma promises another value, so data that ends right after it is malformed, while data
      // that ends after a value is fine.
      if (p == end) break;
    }
    if (*p != '"') {
      // "|" counts as an empty field only before the first value; straight after a comma it is an
      // error.
      result = *p == '|' && list.empty();
      break;
    }
    const void* close = std::memchr(p + 1, '"', static_cast<size_t>(end - (p + 1)));
    if (close == nullptr) break;
    const char* q = static_cast<const char*>(close);
    list.emplace_back(p + 1, q);
    p = q + 1;
    if (list.size() == n) {
      result = true;
      break;
    }
  }
  cursor = p;
  return result;
}

platform_status read_installed_record_from(std::u16string_view folder, const installed_byte_source& source,
                                           installed_record& out, unsigned wanted_lists) {
  out = installed_record{};
  platform_status status;
  try {
    // Parsing fills a local record, and out is assigned only once the status is E_OK.
    record_parse st{folder, wanted_lists, installed_record{}};
    status = parse_stream(st, source);
    if (status == E_OK) {
      if (!st.base_set) st.record.base = path_parent(folder);
      out = std::move(st.record);
    }
  } catch (const std::bad_alloc&) {
    status = E_NO_MEMORY;
  }
  if (status != E_OK) out = installed_record{};
  return status;
}

platform_status read_installed_record(std::u16string_view folder, installed_record& out, unsigned wanted_lists) {
  out = installed_record{};
  // An empty folder would name ".installed" in the working folder: not a record of ours.
  if (folder.empty()) return E_INVALID_ARG;
  const std::string path = utf16_to_utf8(path_join(folder, u".installed"));
  // Non-blocking open so that a FIFO in its place cannot stall the reader; anything but a
  // regular file counts as a missing record.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Whatever made the open fail, the same reader runs on a source that is already at its end, so
  // the caller gets E_OK and the default base.
  if (fd < 0) return read_installed_record_from(folder, [](char*, size_t) -> long { return 0; }, out, wanted_lists);
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto source = [fd, regular](char* buffer, size_t size) -> long {
    if (!regular) return 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<long>(n);
      // A read interrupted by a signal is repeated; other errors end the record with E_IO_FAILURE.
      if (errno != EINTR) return -1;
    }
  };
  const platform_status status = read_installed_record_from(folder, source, out, wanted_lists);
  ::close(fd);
  return status;
}

platform_status read_installed_ids(std::u16string_view folder, installed_ids& out) {
  if (folder.empty()) return E_INVALID_ARG;
  installed_record record;
  // Asking for no lists saves storing them, but a malformed list statement still fails the read.
  const platform_status status = read_installed_record(folder, record, kInstalledNoLists);
  if (status != E_OK) {
    out.version.reset();
    return status;
  }
  // A missing file gets here too, with a default record, so the earlier ids in out are then
  // overwritten by defaults.
  out.rootpkg = record.rootpkg;
  out.rootid = record.rootid;
  out.scope = record.scope;
  out.prodid = record.prodid;
  out.version = std::move(record.version);
  return E_OK;
}
