// Version numbers, datecodes, display codes, the version-skew check and the text
// directories, without a host (display codes come from the datecode table then).
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/text_dirs.h"
#include "connect/versions.h"
#include "platform/kit.h"
#include "sim/session/sim_process.h"
#include "tests/support/scoped_env.h"
#include "tests/trace/support/capture.h"
#include "toolkit/api/handshake.h"

namespace {

// Returns one of several strings laid end to end in a buffer, each with its own terminator. Every
// pass of the loop jumps over one string and, with the extra 1, over its terminator. Nothing here
// knows where the buffer ends, so ask only for parts that were written.
std::u16string message_part(const char16_t* message, size_t part) {
  size_t at = 0;
  for (size_t i = 0; i < part; ++i) at += std::char_traits<char16_t>::length(message + at) + 1;
  return std::u16string(message + at);
}

}  // namespace

TEST(Versions, BuildStampsAreNormalisedOrInvalid) {
  // A short year turns over at 85: "85101" becomes 1985101 and "84101" becomes 2084101. That
  // matches the four-digit rows, where 1984 and 2085 are refused. A stamp without its last digit
  // gets a 0, as in "202510" to 2025100. The two digits after the year may be 00 and 53 but not
  // 54.
  const std::vector<std::pair<const char*, const char*>> rows{
      {"2025102", "2025102"}, {"202510", "2025100"}, {"85101", "1985101"}, {"84101", "2084101"},
      {"8410", "2084100"},    {"2025000", "2025000"}, {"2025531", "2025531"}, {"2025540", "INVALID"},
      {"1984100", "INVALID"}, {"2085100", "INVALID"}, {"123", "INVALID"},     {"20251023", "INVALID"},
      {"-2025102", "INVALID"}, {"", "INVALID"},
  };
  for (const auto& [stamp, expected] : rows) {
    char out[16];
    // The return value and the text must agree: a refused stamp still fills the buffer, with the
    // word INVALID, so the text check below holds on failure too.
    EXPECT_EQ(normalize_datecode(stamp, out, sizeof out), std::strcmp(expected, "INVALID") != 0) << stamp;
    EXPECT_STREQ(out, expected) << stamp;
  }
  reset_version_state();
  EXPECT_STREQ(toolkit_datecode(), "2025102");
  EXPECT_STREQ(kToolkitBuildStamp, "2025102");  // normalised into its own buffer
  // The major version times 10,000,000 plus the datecode: 44 and 2025102 give 442025102. A
  // datecode of INVALID adds 0, which leaves 440000000.
  EXPECT_EQ(toolkit_version_number(), 442025102);
  EXPECT_EQ(version_number_of_datecode("INVALID"), 440000000);
  EXPECT_EQ(version_number_of_datecode("2025100"), 442025100);
}

TEST(Versions, HostVersionNumbersNeverOverflow) {
  struct Row {
    const char* version;
    const char* build;
    int32_t number;
  };
  // Both strings feed major * 10,000,000 + build, clamped to the int32_t range. "214" with
  // "7483647" lands exactly on 2147483647, and a build one higher is held there instead of
  // wrapping. Null, empty or non-numeric text counts as 0, and leading blanks and a plus sign are
  // accepted.
  const std::vector<Row> rows{
      {"44", "2025102", 442025102},  {"17.0", "5", 170000005},       {"xG-03y", "2", 170000002},
      {"31.0", "", 310000000},       {"abc", "7", 7},                 {nullptr, nullptr, 0},
      {"9999999999", "1", INT32_MAX}, {"-9999999999", "0", INT32_MIN}, {"300", "99999999999999999999", INT32_MAX},
      {"214", "7483647", INT32_MAX}, {"214", "7483648", INT32_MAX},   {" +43", " 12", 430000012},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(host_version_number_of(row.version, row.build), row.number)
        << (row.version ? row.version : "(null)") << " / " << (row.build ? row.build : "(null)");
  }
  // The stored text is cut to ten characters, yet the store still reports 1. The number made from
  // so large a major is clamped like the rows above.
  EXPECT_EQ(store_host_version("12345678901234", "2025102"), 1);
  EXPECT_STREQ(stored_host_version_text(), "1234567890");
  EXPECT_EQ(get_host_version_number(), INT32_MAX);
  reset_version_state();
}

TEST(Versions, ReleaseNamesAndDisplayCodes) {
  // A null name marks majors outside the table, here -1 and 45. Majors 0 and 22 are inside it and
  // yield a placeholder text, so callers must tell null from that text.
  const std::vector<std::pair<int32_t, const char*>> names{
      {0, "Illegal External Version"}, {22, "Illegal External Version"}, {7, "7"}, {21, "2000i"},
      {29, "Ostrane Elements 5.0"},    {32, "Ostrane 2.0"},               {44, "Ostrane 12"},
      {-1, nullptr},                   {45, nullptr},
  };
  for (const auto& [major, name] : names) {
    if (name == nullptr) {
      EXPECT_EQ(get_internal_release_name(major), nullptr) << major;
    } else {
      EXPECT_STREQ(get_internal_release_name(major), name) << major;
    }
  }
  // Keeps the lookups below from writing their report to standard error. It has to be unset again
  // before the capture further down, which expects one report.
  setenv(kDatecodeReportOffSetting, "1", 1);
  const std::vector<std::pair<int32_t, const char*>> codes{
      {2025103, "U100"},     {2025102, "U100"},     {2025093, "U100"},      {2025092, "12.3.0.0"},
      {2024482, "12.2.0.0"}, {2024372, "12.2.0.0"}, {2024063, "11.0.0.0"},  {2023083, "11.0.0.0"},
      {0, "Unreleased"},     {-100000, "Unreleased"}, {INT32_MIN, "Unreleased"},
  };
  for (const auto& [datecode, code] : codes) {
    EXPECT_STREQ(tk_get_displaydatecode_from_buildcode_int(datecode), code) << datecode;
  }
  EXPECT_STREQ(get_display_code_text(nullptr), "12.4.0.0");
  EXPECT_STREQ(get_display_code_text("2025092"), "12.3.0.0");

  // A number that the second row does not stop at is reported, unless switched off.
  unsetenv(kDatecodeReportOffSetting);
  // The capture starts before both lookups, so comparing the whole output also proves that the
  // first one wrote nothing.
  stream_capture err(2);
  tk_get_displaydatecode_from_buildcode_int(2025110);  // stops at the second row: quiet
  tk_get_displaydatecode_from_buildcode_int(2024482);
  EXPECT_EQ(err.finish(), "tk_get_displaydatecode_from_buildcode_int: returned '2024482' for 2024482\n");
}

TEST(Versions, DisplayVersionFields) {
  int32_t a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(parse_display_version("12.4.0.0", &a, &b, &c, &d), 4);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 4);
  // Null outputs are skipped but their fields still count: "7.1" returns 2 though only the second
  // number is stored.
  EXPECT_EQ(parse_display_version("7.1", nullptr, &b, nullptr, nullptr), 2);
  EXPECT_EQ(b, 1);
  // Set back to -1 so the check after the failed parse can show that the output was left alone.
  b = -1;
  EXPECT_EQ(parse_display_version("U100", &a, &b, &c, &d), 0);
  EXPECT_EQ(b, -1);
  EXPECT_EQ(parse_display_version(nullptr, &a, &b, &c, &d), 0);
  char* copy = nullptr;
  EXPECT_EQ(toolkit_display_version(&copy), 0);
  EXPECT_STREQ(copy, "12.4.0.0");
  // The caller owns the copy and hands it back through the toolkit's own release function.
  free_toolkit_string(copy);
  EXPECT_EQ(toolkit_display_version(nullptr), TK_BAD_INPUTS);
}

TEST(Versions, SkewCheckAgainstTheHostVersion) {
  setenv(kDatecodeReportOffSetting, "1", 1);
  struct Row {
    const char* what;
    const char* version;
    const char* build;
    TkError status;
    // First string of the message, the release name and display code joined by a bar; the datecode
    // follows as the second string. Both are compared only when the status is not 0.
    std::u16string head;
    std::u16string datecode;
  };
  // The major decides first: 45 with build 1 makes 450000001, above 442025102, and passes despite
  // its low build, while 43 fails even with an equal build. With equal majors and differing builds
  // the display codes are compared.
  const std::vector<Row> rows{
      {"same version", "44", "2025102", 0, u"", u""},
      {"newer host", "45", "1", 0, u"", u""},
      {"older major", "43", "2025102", TK_APP_NEW_VERSION, u"Ostrane 12|Unreleased", u"0"},
      // Without an answer from the host the table names its display code: 12.3 < 12.4.
      {"same major, older release", "44", "2025092", TK_APP_VERSION_MISMATCH, u"Ostrane 12|12.4.0.0", u"2025100"},
      // A build above every listed release has the display code "U100", which has no
      // second field: read as 0, it is older.
      {"same major, unlisted build", "44", "2025101", TK_APP_VERSION_MISMATCH, u"Ostrane 12|12.4.0.0", u"2025100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the host version stored by the previous row, so each row is judged on its own strings.
    reset_version_state();
    host_version_number_from_strings(row.version, row.build);
    char16_t message[kTkSkewMessageUnits];
    // The filler makes an untouched buffer recognisable: a passing check must leave the first unit
    // as it was.
    std::fill(std::begin(message), std::end(message), u'#');
    EXPECT_EQ(tk_uinit_VersionSkewCheck(nullptr, u"module", message), row.status);
    if (row.status == 0) {
      EXPECT_EQ(message[0], u'#');  // untouched
    } else {
      EXPECT_EQ(message_part(message, 0), row.head);
      EXPECT_EQ(message_part(message, 1), row.datecode);
    }
  }
  reset_version_state();
  unsetenv(kDatecodeReportOffSetting);
}

TEST(TextDirs, TextPathsResolveToTheirRoot) {
  EnvSetting home("BRANTEL_TEST_ROOT", "/srv/ost");
  EnvSetting unset("BRANTEL_TEST_UNSET", nullptr);
  const std::string cwd = std::filesystem::current_path().string();
  struct Row {
    const char* path;
    std::string out;
  };
  // A last component "text" is dropped in any case of letters, so "/work/Text" gives "/work", but
  // "/texts" stays whole. Null and empty give ".", whereas blanks alone resolve to the current
  // directory. An unset variable expands to nothing.
  const std::vector<Row> rows{
      {nullptr, "."},
      {"", "."},
      {"  /work/text/ ", "/work"},
      {"/work/Text", "/work"},
      {"/texts", "/texts"},
      {"/text", "/"},
      {"$BRANTEL_TEST_ROOT/text", "/srv/ost"},
      {"$BRANTEL_TEST_UNSET/a", "/a"},
      {"rel/dir/", cwd + "/rel/dir"},
      {"   ", cwd},
  };
  for (const Row& row : rows) {
    char out[512];
    EXPECT_EQ(text_dir_root_from_path(row.path, out, sizeof out), 0) << (row.path ? row.path : "(null)");
    EXPECT_EQ(std::string(out), row.out) << (row.path ? row.path : "(null)");
  }
  char out[16];
  EXPECT_EQ(text_dir_root_from_path("/a", nullptr, 16), TK_BAD_INPUTS);

  // An expansion that grows beyond the bound is refused, not cut.
  const std::string big(600, 'x');
  EnvSetting large("BRANTEL_TEST_BIG", big.c_str());
  // The two expansions alone make 1200 bytes. The refusal is not about the small output buffer,
  // since the next call overruns its buffer and still returns 0.
  EXPECT_EQ(text_dir_root_from_path("/$BRANTEL_TEST_BIG/$BRANTEL_TEST_BIG", out, sizeof out), TK_INVALID_DIR);

  // A result cut to the caller's buffer never ends inside a UTF-8 sequence.
  EXPECT_EQ(text_dir_root_from_path("/ab\xe4\xb8\xad\xe6\x96\x87", out, 6), 0);
  // Six bytes leave five for text. "/ab" takes three and the next character needs three more, so
  // it is dropped whole.
  EXPECT_STREQ(out, "/ab");
}

TEST(TextDirs, LanguageFolderOrTheLoadPointsOwnFolders) {
  // The process id keeps test programs running at the same time out of each other's folders.
  const std::string root = std::filesystem::temp_directory_path() / ("brantel-textdirs-" + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/text/german");
  const std::u16string load_point(root.begin(), root.end());

  // No host: the resource directory cannot be stored, the folders are registered anyway.
  reset_text_directories();
  {
    // With no language set and no usascii folder yet, the load point's own text folder is used.
    // Full help sits beside that folder, not under it.
    EnvSetting language("BRANTEL_LANGUAGE", nullptr);
    EXPECT_EQ(setup_text_directories(u"/t", load_point.c_str(), 6), 0);
    EXPECT_EQ(search_dir(kSearchDirText), root + "/text");
    EXPECT_EQ(search_dir(kSearchDirMenus), root + "/text/menus");
    EXPECT_EQ(search_dir(kSearchDirFullHelp), root + "/fullhelp");
    EXPECT_EQ(search_dir(kSearchDirResource), root + "/text/resource");
  }
  {
    // The capitalised setting still finds the lower-case folder "german".
    EnvSetting language("BRANTEL_LANGUAGE", "German");
    setup_text_directories(u"/t", load_point.c_str(), 6);
    EXPECT_EQ(search_dir(kSearchDirText), root + "/text/german");
    EXPECT_EQ(search_dir(kSearchDirResource), root + "/text/german/resource");
  }
  // Created only now, because its presence changes the fallback that the first block checks.
  std::filesystem::create_directories(root + "/text/usascii");
  {
    EnvSetting language("BRANTEL_LANGUAGE", "french");  // no folder: the default language's
    setup_text_directories(u"/t", load_point.c_str(), 6);
    EXPECT_EQ(search_dir(kSearchDirMenus), root + "/text/usascii/menus");
  }
  reset_text_directories();
  // With -2 the call returns 1 and keeps both paths but registers no folders. The reset before it
  // matters: folders left from the last block would hide that.
  EXPECT_EQ(setup_text_directories(u"/t", load_point.c_str(), -2), 1);
  EXPECT_EQ(search_dir(kSearchDirText), "");
  EXPECT_EQ(kept_text_path(), "/t");
  EXPECT_EQ(kept_load_point(), root);
  reset_text_directories();
  std::filesystem::remove_all(root);
}

TEST(TextDirs, HostPathsAreBoundedWithoutSplittingCharacters) {
  // A load point of 300 units of a three-byte character: only whole characters are kept.
  std::u16string long_path = u"/";
  long_path.append(300, u'\u4e2d');
  reset_text_directories();
  setup_text_directories(u"", long_path.c_str(), -2);
  const std::string kept = kept_load_point();
  EXPECT_LE(kept.size(), kTextDirMaxBytes);
  // One byte for the slash, then three for each kept character, so any other remainder means a
  // character was split. The full path would need 901 bytes.
  EXPECT_EQ((kept.size() - 1) % 3, 0u);
  reset_text_directories();
}

TEST(TextDirs, WideComparison) {
  // Starts at a value no check accepts as equal, so the 0 below must have been written by the
  // call. The return value is only the status; the ordering comes back here, and only its sign
  // counts.
  int32_t order = 99;
  EXPECT_EQ(wide_string_compare(u"NO", u"NO", -1, &order), 0);
  EXPECT_EQ(order, 0);
  wide_string_compare(u"no", u"NO", -1, &order);
  EXPECT_GT(order, 0);
  wide_string_compare(u"NOT", u"NO", -1, &order);
  EXPECT_GT(order, 0);
  // A length of 2 compares just "NO" with "NO", while -1 above takes the strings whole, making the
  // longer one greater.
  wide_string_compare(u"NOT", u"NO", 2, &order);
  EXPECT_EQ(order, 0);
  wide_string_compare(u"A", u"B", -1, &order);
  EXPECT_LT(order, 0);
  EXPECT_EQ(wide_string_compare(nullptr, u"B", -1, &order), TK_BAD_INPUTS);
}
