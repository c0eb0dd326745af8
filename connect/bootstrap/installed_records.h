// The ".installed" product record of a manifest folder and its reader.
//
// An installed product marks its manifest folders with a small text file ".installed"
// that names its ids, version, name, label, word size, base folder, the manifest folders
// it extends and its module layout. The reader takes the file in blocks of 2048 bytes and
// parses each block on its own; a statement never spans two blocks. It is all or
// nothing: on any failure the caller gets the reset record and the failing status.
//
// Statuses (connect/bootstrap/platform_status.h): E_OK (a missing or empty file included:
// the defaults), E_PARSE_ERROR (malformed record), E_INVALID_ARG (an id not in its text
// form, a text that is not UTF-8, an empty folder path), E_INVALID_SIZE (an id cut short
// by the end of its block), E_IO_FAILURE (the file failed while being read), E_NO_MEMORY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect/bootstrap/platform_status.h"
#include "connect/bootstrap/uuid16.h"

// Bytes taken and parsed at a time.
constexpr size_t kInstalledBlockSize = 2048;
// Largest record file read; a longer one is malformed.
constexpr size_t kInstalledMaxFileBytes = 1024 * 1024;
// Most values in each of the three list fields of a layout statement.
constexpr size_t kLayoutListMax = 16;

// One layout statement: where the product keeps its modules for one platform.
struct layout_entry {
  int32_t number = 0;
  std::optional<std::u16string> field1;  // the folder
  std::optional<std::u16string> field2;  // the platform sub-folder
  std::vector<std::u16string> field3, field4, field5;  // at most kLayoutListMax each
  uint8_t flag = 0;  // always 0 in entries the reader makes

  bool operator==(const layout_entry&) const = default;
};

// Everything a record says; a key the file does not set keeps its default here.
struct installed_record {
  uuid16 rootpkg{};  // root package id
  uuid16 rootid{};
  uuid16 scope{};
  uuid16 appid{};
  uuid16 appvid{};
  uuid16 prodid{};
  // The product's base folder: "base" joined to the record's folder plus "/", else the
  // parent of the record's folder. Empty only in a record whose read failed.
  std::u16string base;
  int32_t bits = 0;
  std::optional<std::string> version;
  std::optional<std::string> name;
  std::optional<std::u16string> label;
  std::vector<std::u16string> extend;  // each joined to the record's folder plus "/"
  std::vector<layout_entry> layout;
};

// Which lists the caller wants; statements of an unwanted list are parsed and dropped.
enum installed_lists : unsigned {
  kInstalledNoLists = 0,
  kInstalledLayout = 1,
  kInstalledExtend = 2,
  kInstalledAllLists = 3,
};

// Reads <folder>/.installed into out (which is reset first).
platform_status read_installed_record(std::u16string_view folder, installed_record& out,
                                      unsigned wanted_lists = kInstalledAllLists);

// The file as a stream of bytes: fills up to size bytes and answers the count, 0 at the
// end of the file, or -1 when the read failed.
using installed_byte_source = std::function<long(char* buffer, size_t size)>;
// The same reader over any stream of bytes; folder is the record's folder that relative
// paths and the default base are taken from.
platform_status read_installed_record_from(std::u16string_view folder,
                                           const installed_byte_source& source,
                                           installed_record& out,
                                           unsigned wanted_lists = kInstalledAllLists);

// The ids and version of one folder's record.
struct installed_ids {
  uuid16 rootpkg{};
  uuid16 rootid{};
  uuid16 scope{};
  uuid16 prodid{};
  std::optional<std::string> version;
};
// E_INVALID_ARG for an empty folder; otherwise the reader's status. The ids are written
// only on success and left as they were otherwise; the version is emptied on failure.
platform_status read_installed_ids(std::u16string_view folder, installed_ids& out);

// Reads a comma-separated list of at most n quoted texts from cursor (whitespace allowed
// around the commas) into list, which is emptied first. True when the list ended well: at
// the end of the data, at "|" (an empty field included), or after n values (the cursor
// then stands just after the last closing quote). False for anything else; the cursor is
// left on the character that ended the list and never passes end.
bool parse_quoted_list(const char*& cursor, const char* end, size_t n, std::vector<std::string>& list);
