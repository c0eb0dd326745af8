// The ".installed" record reader: its grammar, its blocks, its defaults, and that a
// failure hands back nothing partial.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap_temp_dir.h"
#include "connect/bootstrap/installed_records.h"

namespace {

// One id is spelled in lower case and the other in upper case, so both kinds of hex digit get
// parsed. The byte arrays follow the text from left to right; no group is byte-swapped.
const char* kIdA = "0f35b609-4cf9-43ba-8af9-a451665b0c5a";
const uuid16 kBytesA = {0x0F, 0x35, 0xB6, 0x09, 0x4C, 0xF9, 0x43, 0xBA, 0x8A, 0xF9, 0xA4, 0x51, 0x66, 0x5B, 0x0C, 0x5A};
const char* kIdB = "5496400D-D980-43F8-A903-F98D7AB639F9";
const uuid16 kBytesB = {0x54, 0x96, 0x40, 0x0D, 0xD9, 0x80, 0x43, 0xF8, 0xA9, 0x03, 0xF9, 0x8D, 0x7A, 0xB6, 0x39, 0xF9};

// A byte source over a fixed text, handing out at most chunk bytes per read.
installed_byte_source text_source(const std::string& text, size_t chunk = SIZE_MAX) {
  // The position lives behind a shared pointer so that copies of the returned callable go on from
  // the same place instead of starting the text again.
  auto pos = std::make_shared<size_t>(0);
  return [text, chunk, pos](char* buffer, size_t size) -> long {
    // Once the text is used up the minimum is 0, and a return of 0 tells the reader that the data
    // has ended.
    size_t n = std::min({size, chunk, text.size() - *pos});
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return static_cast<long>(n);
  };
}

// Written without a trailing separator. Relative paths in a record are joined to it and get a
// closing one: "a" becomes "/apps/demo/manifests/a/".
const std::u16string kFolder = u"/apps/demo/manifests";

// Feeds the text straight to the block reader, so the grammar is tested without a file; only the
// paths in the results depend on kFolder.
platform_status parse_text(const std::string& text, installed_record& rec, unsigned wanted = kInstalledAllLists) {
  return read_installed_record_from(kFolder, text_source(text), rec, wanted);
}

// One row of a grammar table. A row that expects a failure carries no check, since only the status
// matters there.
struct grammar_case {
  const char* name;
  std::string text;
  platform_status status;
  std::function<void(const installed_record&)> check;
};

std::string id_line(const char* key, const char* id) { return std::string(key) + " = " + id + "\n"; }

// The failing rows tell three causes apart: E_PARSE_ERROR for broken syntax, E_INVALID_ARG for a
// malformed id or text that is not UTF-8, and E_INVALID_SIZE when too little data is left for an
// id. An id takes the next 36 characters whatever they are: the short id followed by more lines
// has 43 left and fails on its form, while the one at the end of the data has only 14 and fails on
// its size.
TEST(InstalledRecordGrammar, StatementsAndTheirValues) {
  const std::vector<grammar_case> cases = {
      {"worked example",
       id_line("scope", kIdA) + "bits = 64\nversion = 4.0\nextend = \"../../common/manifests\"\n# a hash line\n", E_OK,
       [](const installed_record& r) {
         EXPECT_EQ(r.scope, kBytesA);
         EXPECT_EQ(r.bits, 64);
         EXPECT_EQ(r.version, "4.0");
         // The "../.." is kept as written and not resolved. With no base statement, base falls
         // back to the parent of the record's folder, without a closing separator.
         EXPECT_EQ(r.extend, std::vector<std::u16string>{u"/apps/demo/manifests/../../common/manifests/"});
         EXPECT_EQ(r.base, u"/apps/demo");
         EXPECT_EQ(r.rootpkg, uuid16{});
         EXPECT_EQ(r.prodid, uuid16{});
         EXPECT_FALSE(r.name);
         EXPECT_FALSE(r.label);
         EXPECT_TRUE(r.layout.empty());
       }},
      {"every id key", id_line("rootpkg", kIdA) + id_line("rootid", kIdB) + id_line("appid", kIdA) +
                           id_line("appvid", kIdB) + id_line("prodid", kIdA),
       E_OK,
       [](const installed_record& r) {
         // The two ids alternate over the five keys, so a value stored under a neighbouring key
         // would be noticed; scope, which is not given, has to stay zero.
         EXPECT_EQ(r.rootpkg, kBytesA);
         EXPECT_EQ(r.rootid, kBytesB);
         EXPECT_EQ(r.appid, kBytesA);
         EXPECT_EQ(r.appvid, kBytesB);
         EXPECT_EQ(r.prodid, kBytesA);
         EXPECT_EQ(r.scope, uuid16{});
       }},
      {"later statement overwrites", id_line("scope", kIdA) + id_line("scope", kIdB) + "name = one\nname = two\n", E_OK,
       [](const installed_record& r) {
         EXPECT_EQ(r.scope, kBytesB);
         EXPECT_EQ(r.name, "two");
       }},
      {"carriage returns before line feeds", "bits = 32\r\nversion = 1.2\r\nname = demo\r\n", E_OK,
       [](const installed_record& r) {
         // The carriage return counts as white space and ends the word, so the name is "demo" and
         // not "demo" with a stray character behind it.
         EXPECT_EQ(r.bits, 32);
         EXPECT_EQ(r.version, "1.2");
         EXPECT_EQ(r.name, "demo");
       }},
      {"value on a following line", "version =\n\n   7.1\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.version, "7.1"); }},
      {"only the first word", "version = 4.0 beta\nname = \"quoted\" x\n", E_OK,
       [](const installed_record& r) {
         // Version and name are bare words that end at white space. Quotes have no meaning for
         // them and stay part of the value, unlike in base, label and extend.
         EXPECT_EQ(r.version, "4.0");
         EXPECT_EQ(r.name, "\"quoted\"");
       }},
      {"id followed by more text", std::string("rootpkg = ") + kIdA + "trailing words\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.rootpkg, kBytesA); }},
      {"upper-case id", id_line("prodid", kIdB), E_OK, [](const installed_record& r) { EXPECT_EQ(r.prodid, kBytesB); }},
      {"bits with sign and junk", "bits = -32xyz\n", E_OK, [](const installed_record& r) { EXPECT_EQ(r.bits, -32); }},
      {"bits not a number", "bits = abc\n", E_OK, [](const installed_record& r) { EXPECT_EQ(r.bits, 0); }},
      {"base joined to the record folder", "base = \"../..\"\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.base, u"/apps/demo/manifests/../../"); }},
      {"absolute base stands for itself", "base = \"/opt/product\"\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.base, u"/opt/product/"); }},
      {"label as UTF-8 with a line feed inside", "label = \"Gr\xC3\xBC\xC3\x9F" "e\nzwei\" rest\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.label, u"Gr\u00FC\u00DFe\nzwei"); }},
      {"extend = then +=", "extend = \"a\"\nextend += \"b\"\n", E_OK,
       [](const installed_record& r) {
         // A plain = replaces the list and += appends to it, so this order keeps both folders,
         // while the next row, with the order turned round, keeps only "b".
         EXPECT_EQ(r.extend, (std::vector<std::u16string>{kFolder + u"/a/", kFolder + u"/b/"}));
       }},
      {"extend += then =", "extend += \"a\"\nextend = \"b\"\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.extend, std::vector<std::u16string>{kFolder + u"/b/"}); }},
      {"unknown keys and comments are skipped", "colour = \"red\n#comment with = and \"\n= lone\n7 = x\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.bits, 0); }},
      {"unknown keyword alone takes the next line with it", "junk\nbits = 64\nname = n\n", E_OK,
       [](const installed_record& r) {
         // Line feeds are skipped like other white space while the operator is looked for, so
         // "junk" swallows the whole "bits = 64" line. Bits keeps its default and reading goes on
         // at "name".
         EXPECT_EQ(r.bits, 0);
         EXPECT_EQ(r.name, "n");
       }},
      {"127-letter keyword is just unknown", std::string(127, 'k') + " = 1\nbits = 8\n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.bits, 8); }},
      {"blank lines and trailing whitespace", "\n\n  \t\nbits = 16\n\n \n", E_OK,
       [](const installed_record& r) { EXPECT_EQ(r.bits, 16); }},

      {"last statement without line feed", "bits = 64", E_PARSE_ERROR, nullptr},
      {"comment without line feed", "bits = 64\n# note", E_PARSE_ERROR, nullptr},
      {"known keyword alone", "scope\nbits = 64\n", E_PARSE_ERROR, nullptr},
      {"keyword at the end of the data", "bits", E_PARSE_ERROR, nullptr},
      {"operator with nothing after it", "bits =\n", E_PARSE_ERROR, nullptr},
      {"128-letter keyword", std::string(128, 'k') + " = 1\n", E_PARSE_ERROR, nullptr},
      {"16 operator characters", "bits " + std::string(16, '=') + " 1\n", E_PARSE_ERROR, nullptr},
      {"+= on an = key", "version += 1\n", E_PARSE_ERROR, nullptr},
      {"== on an id key", std::string("scope == ") + kIdA + "\n", E_PARSE_ERROR, nullptr},
      {"missing operator", "name demo\n", E_PARSE_ERROR, nullptr},
      {"bits out of 32-bit range", "bits = 4294967296\n", E_PARSE_ERROR, nullptr},
      {"bits far out of range", "bits = 99999999999999999999999\n", E_PARSE_ERROR, nullptr},
      {"base without quotes", "base = ../x\n", E_PARSE_ERROR, nullptr},
      {"label never closed", "label = \"open\n", E_PARSE_ERROR, nullptr},
      {"extend with an empty field", "extend = |\n", E_PARSE_ERROR, nullptr},
      {"id in braces", std::string("scope = {") + kIdA + "}\n", E_INVALID_ARG, nullptr},
      {"id with a bad digit", "scope = 0f35b609-4cf9-43ba-8af9-a451665b0cZa\n", E_INVALID_ARG, nullptr},
      {"id cut short, more lines after", "scope = 0f35b609-4cf9\nbits = 64\nname = long-enough\n", E_INVALID_ARG,
       nullptr},
      {"id cut short by the end of the data", "scope = 0f35b609-4cf9\n", E_INVALID_SIZE, nullptr},
      {"label that is not UTF-8", "label = \"\xFF\xFE\"\n", E_INVALID_ARG, nullptr},
      {"base that is not UTF-8", "base = \"\xC3\"\n", E_INVALID_ARG, nullptr},
  };
  for (const grammar_case& c : cases) {
    SCOPED_TRACE(c.name);
    installed_record rec;
    // A wrong status ends the whole test here, so check never looks at a record from a failed
    // parse; the trace names the row that stopped the table.
    ASSERT_EQ(parse_text(c.text, rec), c.status);
    if (c.check) c.check(rec);
  }
}

// A layout is a number and a braced group of up to five fields separated by '|'. Fields 1 and 2
// hold a single optional text, fields 3 to 5 hold lists of quoted texts, and += is the operator
// that is accepted.
TEST(InstalledRecordGrammar, LayoutStatements) {
  const std::vector<grammar_case> cases = {
      {"five fields", "layout += 64 {\"bin\"|\"x64\"|\"a\", \"b\" |\"c\"|\"d\"}\n", E_OK,
       [](const installed_record& r) {
         // The size is asserted before the entry is indexed, because reading element 0 of an empty
         // vector is undefined.
         ASSERT_EQ(r.layout.size(), 1u);
         const layout_entry& e = r.layout[0];
         EXPECT_EQ(e.number, 64);
         EXPECT_EQ(e.field1, u"bin");
         EXPECT_EQ(e.field2, u"x64");
         EXPECT_EQ(e.field3, (std::vector<std::u16string>{u"a", u"b"}));
         EXPECT_EQ(e.field4, std::vector<std::u16string>{u"c"});
         EXPECT_EQ(e.field5, std::vector<std::u16string>{u"d"});
         EXPECT_EQ(e.flag, 0);
       }},
      {"closed after field 2", "layout += 32{\"bin\"|\"x86\"}\n", E_OK,
       [](const installed_record& r) {
         // The brace may close the group after an earlier field, and the fields not reached stay
         // empty. No space is needed between the number and the brace.
         ASSERT_EQ(r.layout.size(), 1u);
         EXPECT_EQ(r.layout[0].field2, u"x86");
         EXPECT_TRUE(r.layout[0].field3.empty());
         EXPECT_TRUE(r.layout[0].field4.empty());
         EXPECT_TRUE(r.layout[0].field5.empty());
       }},
      {"empty fields", "layout += 3264 {|||\"a\"|\"b\"}\n", E_OK,
       [](const installed_record& r) {
         ASSERT_EQ(r.layout.size(), 1u);
         // Three separators in a row skip fields 1 to 3. A skipped single text has no value at
         // all, which differs from an empty string, and a skipped list is simply empty.
         EXPECT_FALSE(r.layout[0].field1);
         EXPECT_FALSE(r.layout[0].field2);
         EXPECT_TRUE(r.layout[0].field3.empty());
         EXPECT_EQ(r.layout[0].field4, std::vector<std::u16string>{u"a"});
         EXPECT_EQ(r.layout[0].field5, std::vector<std::u16string>{u"b"});
       }},
      {"two values in field 1 closed by the brace", "layout += 0 {\"one\", \"two\"}\n", E_OK,
       [](const installed_record& r) {
         ASSERT_EQ(r.layout.size(), 1u);
         // A second value in field 1 is dropped when the brace follows. The same two values
         // followed by '|' are a parse error, as a later row shows.
         EXPECT_EQ(r.layout[0].field1, u"one");
       }},
      {"field 5 ends at the separator", "layout += 64 {\"a\"|\"b\"|\"c\"|\"d\"|\"e\"|\"ignored\"\n", E_OK,
       [](const installed_record& r) {
         ASSERT_EQ(r.layout.size(), 1u);
         // Nothing after the fifth field is looked at once a separator ends it: the rest of the
         // line is skipped and the closing brace is not required.
         EXPECT_EQ(r.layout[0].field5, std::vector<std::u16string>{u"e"});
       }},
      {"layouts accumulate", "layout += 32 {}\nlayout += 64 {\"x\"}\n", E_OK,
       [](const installed_record& r) {
         // Each statement adds one entry in the order of the file, and an empty group still makes
         // an entry that holds just its number.
         ASSERT_EQ(r.layout.size(), 2u);
         EXPECT_EQ(r.layout[0].number, 32);
         EXPECT_EQ(r.layout[1].field1, u"x");
       }},
      {"layout with =", "layout = 64 {\"bin\"}\n", E_PARSE_ERROR, nullptr},
      {"layout without brace", "layout += 64 \"bin\"\n", E_PARSE_ERROR, nullptr},
      {"two values in field 1 then a separator", "layout += 64 {\"a\",\"b\"|\"c\"}\n", E_PARSE_ERROR, nullptr},
      {"two values in field 2 then a separator", "layout += 64 {\"a\"|\"b\",\"c\"|\"d\"}\n", E_PARSE_ERROR, nullptr},
      {"unquoted value", "layout += 64 {bin}\n", E_PARSE_ERROR, nullptr},
      {"comma then separator", "layout += 64 {\"a\"|\"b\"|\"c\",|\"d\"}\n", E_PARSE_ERROR, nullptr},
      {"junk after field 5", "layout += 64 {\"a\"|\"b\"|\"c\"|\"d\"|\"e\" x\n", E_PARSE_ERROR, nullptr},
      {"17 values in field 5", "layout += 64 {||||" + [] {
         // Builds 17 quoted values with commas only between them, so the list itself is well
         // formed. It is one value over the limit, and after field 5 there is no further field to
         // take it.
         std::string s;
         for (int i = 0; i < 17; ++i) s += std::string(i ? "," : "") + "\"v\"";
         return s;
       }() + "}\n",
       E_PARSE_ERROR, nullptr},
      {"number out of range", "layout += 99999999999 {}\n", E_PARSE_ERROR, nullptr},
      {"layout text not UTF-8", "layout += 64 {\"\xFF\"}\n", E_INVALID_ARG, nullptr},
  };
  for (const grammar_case& c : cases) {
    SCOPED_TRACE(c.name);
    installed_record rec;
    ASSERT_EQ(parse_text(c.text, rec), c.status);
    if (c.check) c.check(rec);
  }
}

// The limit counts the values of one field. In field 3 the list parser stops at the comma after
// m16, and the layout goes on with field 4 from there, so m17 becomes the first value of field 4
// and the statement succeeds. The same 17 values in field 5 fail.
TEST(InstalledRecordGrammar, SeventeenthListValueStartsTheNextField) {
  std::string values;
  for (int i = 1; i <= 17; ++i) values += std::string(i > 1 ? ", " : "") + "\"m" + std::to_string(i) + "\"";
  installed_record rec;
  ASSERT_EQ(parse_text("layout += 64 {\"bin\"||" + values + "}\n", rec), E_OK);
  ASSERT_EQ(rec.layout.size(), 1u);
  ASSERT_EQ(rec.layout[0].field3.size(), kLayoutListMax);
  EXPECT_EQ(rec.layout[0].field3.front(), u"m1");
  EXPECT_EQ(rec.layout[0].field3.back(), u"m16");
  EXPECT_EQ(rec.layout[0].field4, std::vector<std::u16string>{u"m17"});
  EXPECT_TRUE(rec.layout[0].field5.empty());
}

// The limit of 16 holds for the values inside one field and not for the number of layout
// statements. Checking entry 39 shows that the later entries are kept in order.
TEST(InstalledRecordGrammar, LayoutListGrowsPastSixteenEntries) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "layout += " + std::to_string(i) + " {\"f" + std::to_string(i) + "\"}\n";
  installed_record rec;
  ASSERT_EQ(parse_text(text, rec), E_OK);
  ASSERT_EQ(rec.layout.size(), 40u);
  EXPECT_EQ(rec.layout[39].number, 39);
  EXPECT_EQ(rec.layout[39].field1, u"f39");
}

// The wanted argument decides which lists are kept; plain values such as bits are set either way.
TEST(InstalledRecordGrammar, UnwantedListsAreParsedAndDropped) {
  const std::string text = "extend = \"a\"\nlayout += 64 {\"bin\"}\nbits = 64\n";
  installed_record rec;
  ASSERT_EQ(parse_text(text, rec, kInstalledNoLists), E_OK);
  EXPECT_TRUE(rec.extend.empty());
  EXPECT_TRUE(rec.layout.empty());
  EXPECT_EQ(rec.bits, 64);
  // The same record is read into again, so this also shows that lists asked for now are filled
  // although the read before left them out.
  ASSERT_EQ(parse_text(text, rec, kInstalledExtend), E_OK);
  EXPECT_EQ(rec.extend.size(), 1u);
  EXPECT_TRUE(rec.layout.empty());
  // A malformed layout still fails a record that does not want the layout list.
  EXPECT_EQ(parse_text("layout = 64 {}\n", rec, kInstalledNoLists), E_PARSE_ERROR);
}

// The record starts with stale values, and four good statements come before the bad "version +=
// 1". Neither the old values nor the ones parsed before the failure may remain, and even base is
// empty rather than set to its default.
TEST(InstalledRecordGrammar, FailureLeavesOnlyTheResetRecord) {
  installed_record rec;
  rec.bits = 5;
  rec.name = "stale";
  rec.extend = {u"stale"};
  ASSERT_EQ(parse_text(id_line("scope", kIdA) + "bits = 64\nextend = \"a\"\nlayout += 64 {}\nversion += 1\n", rec),
            E_PARSE_ERROR);
  EXPECT_EQ(rec.scope, uuid16{});
  EXPECT_EQ(rec.bits, 0);
  EXPECT_TRUE(rec.base.empty());
  EXPECT_FALSE(rec.name);
  EXPECT_TRUE(rec.extend.empty());
  EXPECT_TRUE(rec.layout.empty());
}

// Statements never span two blocks of 2048 bytes: each block is parsed on its own.
std::string filler_line(size_t length) { return "#" + std::string(length - 2, '.') + "\n"; }

// Bits is compared in the failing rows too, where 0 shows that nothing from an earlier block was
// handed back.
TEST(InstalledRecordBlocks, EachBlockParsesOnItsOwn) {
  struct block_case {
    const char* name;
    std::string text;
    platform_status status;
    int32_t bits;
  };
  // A filler line is a comment of exactly the given length: one '#', length - 2 dots and a line
  // feed. Lines of 1000 and 1048 bytes therefore fill a block of 2048 and end on its last byte.
  const std::string full_block = filler_line(1000) + filler_line(kInstalledBlockSize - 1000);
  const std::string straddle = filler_line(kInstalledBlockSize - 4);  // "bits = 64\n" crosses the boundary
  // The fillers fix where the boundary cuts. After 2044 bytes only "bits" fits, a keyword without
  // an operator. After 2038 bytes the label loses its closing quote, but the 10 bytes of "bits =
  // 16" and its line feed fit exactly, and the next block overwrites the value with 32. After 2028
  // bytes "scope = " leaves room for 12 characters of the id, fewer than the 36 it needs.
  const std::vector<block_case> cases = {
      {"statement right after a full block", full_block + "bits = 64\n", E_OK, 64},
      {"statement crossing the boundary", straddle + "bits = 64\n", E_PARSE_ERROR, 0},
      {"quoted text crossing the boundary", filler_line(kInstalledBlockSize - 10) + "label = \"abcdefgh\"\n",
       E_PARSE_ERROR, 0},
      {"id cut by the boundary", filler_line(kInstalledBlockSize - 20) + id_line("scope", kIdA), E_INVALID_SIZE, 0},
      {"block ending with a statement's line feed", filler_line(kInstalledBlockSize - 10) + "bits = 16\n" +
                                                        "bits = 32\n",
       E_OK, 32},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(c.name);
    installed_record rec;
    ASSERT_EQ(parse_text(c.text, rec), c.status);
    EXPECT_EQ(rec.bits, c.bits);
  }
}

TEST(InstalledRecordBlocks, ShortReadsStillFormWholeBlocks) {
  const std::string text = filler_line(kInstalledBlockSize) + "bits = 64\nname = x\n";
  installed_record rec;
  // The source gives at most 7 bytes per read. The reader has to collect reads until a block is
  // full or the data ends; parsing each read by itself would cut the long comment into pieces
  // without a line feed and fail.
  ASSERT_EQ(read_installed_record_from(kFolder, text_source(text, 7), rec), E_OK);
  EXPECT_EQ(rec.bits, 64);
  EXPECT_EQ(rec.name, "x");
}

TEST(InstalledRecordBlocks, OversizedFileIsRefused) {
  // Two lines of 1024 bytes make one block, so no comment crosses a boundary and size is the only
  // thing that can make the text fail.
  const std::string block = filler_line(1024) + filler_line(1024);
  std::string text;
  while (text.size() < kInstalledMaxFileBytes) text += block;
  installed_record rec;
  // The limit itself is still accepted. The text grows in steps of 2048 bytes, so this relies on
  // the limit being a multiple of the block size; ten more bytes of a valid statement then go over
  // it.
  EXPECT_EQ(parse_text(text, rec), E_OK);
  EXPECT_EQ(parse_text(text + "bits = 64\n", rec), E_PARSE_ERROR);
}

TEST(InstalledRecordBlocks, ReadErrorMidFileIsAnIoFailure) {
  // The data is 2038 bytes of comment and a 10-byte statement, so the first block is full and
  // valid by itself and the reader has to ask for another.
  const std::string first = filler_line(kInstalledBlockSize - 10) + "bits = 64\n";
  int calls = 0;
  auto source = [&](char* buffer, size_t size) -> long {
    // The first call delivers the block and each later one reports an error.
    if (calls++ > 0) return -1;
    // Copies the whole block without regard to size, so the first request must have room for all
    // 2048 bytes.
    std::memcpy(buffer, first.data(), first.size());
    return static_cast<long>(first.size());
  };
  installed_record rec;
  EXPECT_EQ(read_installed_record_from(kFolder, source, rec), E_IO_FAILURE);
  // Bits was 64 in the block that arrived, yet the failure of the second read discards it along
  // with the default base.
  EXPECT_EQ(rec.bits, 0);
  EXPECT_TRUE(rec.base.empty());
}

// Four ways of having no usable record: no file, an empty file, a folder of that name and a fifo.
// Each counts as a record without statements and not as an error.
TEST(InstalledRecordFile, MissingEmptyOrUnreadableFileGivesTheDefaults) {
  bootstrap_temp_dir dir;
  dir.make_dir("missing/manifests");
  dir.write("empty/manifests/.installed", "");
  dir.make_dir("folder/manifests/.installed");
  dir.make_dir("fifo/manifests");
  // Nobody opens this fifo for writing, and a plain blocking open for reading would wait for a
  // writer forever. The test ends only if the reader does not block on it.
  ASSERT_EQ(::mkfifo(dir.at("fifo/manifests/.installed").c_str(), 0600), 0);
  for (const char* product : {"missing", "empty", "folder", "fifo"}) {
    SCOPED_TRACE(product);
    installed_record rec;
    // A stale value, so that the 0 expected below proves the record was reset even though nothing
    // was read.
    rec.bits = 9;
    ASSERT_EQ(read_installed_record(dir.wide_at(std::string(product) + "/manifests"), rec), E_OK);
    EXPECT_EQ(rec.base, dir.wide_at(product));
    EXPECT_EQ(rec.bits, 0);
    EXPECT_EQ(rec.scope, uuid16{});
    EXPECT_FALSE(rec.version);
    EXPECT_TRUE(rec.extend.empty());
  }
}

TEST(InstalledRecordFile, ReadsTheRecordOfAFolder) {
  bootstrap_temp_dir dir;
  dir.write("p/manifests/.installed", id_line("scope", kIdA) + "base = \"..\"\nextend = \"../../common/manifests\"\n");
  installed_record rec;
  // A folder given with a trailing separator names the same record.
  ASSERT_EQ(read_installed_record(dir.wide_at("p/manifests/"), rec), E_OK);
  EXPECT_EQ(rec.scope, kBytesA);
  // The folder was passed with its separator, yet only one appears before "..": the join does not
  // double it.
  EXPECT_EQ(rec.base, dir.wide_at("p/manifests/../"));
  EXPECT_EQ(rec.extend, std::vector<std::u16string>{dir.wide_at("p/manifests/../../common/manifests/")});
  // An empty folder name is a caller's error, unlike a folder that has no record.
  EXPECT_EQ(read_installed_record(u"", rec), E_INVALID_ARG);
}

// The same ids object goes through a good, a bad, a refused and a missing record in turn, so each
// expectation depends on what the calls before it left behind.
TEST(InstalledRecordFile, IdsAreCopiedOnlyOnSuccess) {
  bootstrap_temp_dir dir;
  dir.write("good/.installed", id_line("rootpkg", kIdA) + id_line("rootid", kIdB) + id_line("scope", kIdA) +
                                   id_line("prodid", kIdB) + "version = 12.0.1\nlayout += 64 {}\n");
  // The last line has no line feed, which makes the whole record fail although its rootpkg and
  // version statements are well formed.
  dir.write("bad/.installed", id_line("rootpkg", kIdB) + "version = 2\nbits = 64");

  installed_ids ids;
  ASSERT_EQ(read_installed_ids(dir.wide_at("good"), ids), E_OK);
  EXPECT_EQ(ids.rootpkg, kBytesA);
  EXPECT_EQ(ids.rootid, kBytesB);
  EXPECT_EQ(ids.scope, kBytesA);
  EXPECT_EQ(ids.prodid, kBytesB);
  EXPECT_EQ(ids.version, "12.0.1");

  EXPECT_EQ(read_installed_ids(dir.wide_at("bad"), ids), E_PARSE_ERROR);
  // After a failure the ids still hold the values of the good record, but version is cleared. A
  // caller that needs the old version has to keep its own copy.
  EXPECT_EQ(ids.rootpkg, kBytesA);
  EXPECT_FALSE(ids.version);

  EXPECT_EQ(read_installed_ids(u"", ids), E_INVALID_ARG);
  // A missing record is a success with default values, so here the ids are overwritten with zeros.
  ASSERT_EQ(read_installed_ids(dir.wide_at("nothing"), ids), E_OK);
  EXPECT_EQ(ids.rootpkg, uuid16{});
  EXPECT_FALSE(ids.version);
}

// The list parser succeeds when it stops at a '|', at the end of the data or after n values, and
// fails on anything else. Either way the cursor marks where it stopped and the values read so far
// stay in the list.
TEST(QuotedList, EndsAndCursor) {
  struct list_case {
    std::string text;
    size_t n;
    bool result;
    std::vector<std::string> values;
    std::string rest;  // the data from the cursor on
  };
  // With n = 2, three values leave the cursor on the comma before "c". A closing brace gives false
  // with the cursor on it, so a caller that accepts a brace has to look there itself. After a
  // comma another value must follow, and an unclosed quote leaves the cursor on its opening mark.
  const std::vector<list_case> cases = {
      {"\"a\" , \"b\" |x", 16, true, {"a", "b"}, "|x"},
      {"  |\"a\"", 16, true, {}, "|\"a\""},
      {"", 16, true, {}, ""},
      {"  \t", 16, true, {}, ""},
      {"\"a\"", 16, true, {"a"}, ""},
      {"\"a\",\"b\",\"c\"", 2, true, {"a", "b"}, ",\"c\""},
      {"\"two\nlines\"|", 1, true, {"two\nlines"}, "|"},
      {"}", 16, false, {}, "}"},
      {"\"a\"}", 16, false, {"a"}, "}"},
      {"\"a\", ", 16, false, {"a"}, ""},
      {"\"a\", |", 16, false, {"a"}, "|"},
      {"\"a\" x", 16, false, {"a"}, "x"},
      {"\"open", 16, false, {}, "\"open"},
      {"bare", 16, false, {}, "bare"},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry must be gone afterwards, even in the rows where no value is read.
    std::vector<std::string> list = {"stale"};
    const char* cursor = c.text.data();
    const char* end = c.text.data() + c.text.size();
    EXPECT_EQ(parse_quoted_list(cursor, end, c.n, list), c.result);
    EXPECT_EQ(list, c.values);
    // Checked before the rest is built, since a cursor outside the text would make the string
    // constructor read foreign memory.
    ASSERT_TRUE(cursor >= c.text.data() && cursor <= end);
    EXPECT_EQ(std::string(cursor, end), c.rest);
  }
}

TEST(Uuid16, TextForms) {
  struct id_case {
    std::string text;
    platform_status status;
  };
  // The length is tested first: 35 characters are too few, and whatever follows the first 36 is
  // ignored. Then the form is tested: the dashes must stand at offsets 8, 13, 18 and 23, so moving
  // one by a single place fails although the length is right, and an opening brace fails as a bad
  // digit.
  const std::vector<id_case> cases = {
      {kIdA, E_OK},
      {kIdB, E_OK},
      {"0f35b609-4cf9-43ba-8af9-a451665b0c5", E_INVALID_SIZE},
      {"", E_INVALID_SIZE},
      {"{f35b609-4cf9-43ba-8af9-a451665b0c5a}", E_INVALID_ARG},
      {"0f35b6094-cf9-43ba-8af9-a451665b0c5a", E_INVALID_ARG},
      {"0f35b609_4cf9_43ba_8af9_a451665b0c5a", E_INVALID_ARG},
      {"0g35b609-4cf9-43ba-8af9-a451665b0c5a", E_INVALID_ARG},
      {"0f35b609-4cf9-43ba-8af9-a451665b0c5a-more", E_OK},
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from known bytes, so the check after a failure can tell that the output was left
    // untouched.
    uuid16 id = kBytesB;
    EXPECT_EQ(uuid_from_text(c.text.data(), c.text.size(), id), c.status);
    if (c.status != E_OK) {
      EXPECT_EQ(id, kBytesB);
    }
  }
  uuid16 id{};
  ASSERT_EQ(uuid_from_text(kIdA, 36, id), E_OK);
  EXPECT_EQ(id, kBytesA);
  // Text is written in upper case whatever the input used, so lower-case ids do not come back
  // letter for letter; compare the bytes and not the texts.
  EXPECT_EQ(uuid_to_text(kBytesA), "0F35B609-4CF9-43BA-8AF9-A451665B0C5A");
  EXPECT_TRUE(uuid_is_zero(uuid16{}));
  EXPECT_FALSE(uuid_is_zero(kBytesA));
}

}  // namespace
