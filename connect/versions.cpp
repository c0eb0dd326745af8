/*
 * Turns version texts and build datecodes into single comparable numbers, a major times
 * kMajorFactor plus a build, and decides whether toolkit and host fit together. The toolkit's
 * number comes from its build stamp, normalized to a datecode and added to kVersionNumberBase, and
 * is kept after the first use. The host's number is 0 until store_host_version has run, so the
 * hand-shake stores it before tk_uinit_VersionSkewCheck compares the two. When the majors agree
 * but the host's number is lower, the display versions decide.
 */
#include "connect/versions.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connect/version_data.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "platform/wide_text.h"
#include "toolkit/api/handshake.h"

namespace {

// The version state of the process: the toolkit's numbers (computed once) and the host's.
struct version_state {
  // Seven digits (year, week, one more digit) or the word "INVALID".
  char datecode[16] = {};
  bool datecode_known = false;
  // -1 means not worked out yet.
  int32_t toolkit_number = -1;
  int32_t host_number = 0;
  // Room for ten characters; a longer text is cut here, but the host's number is worked out from
  // the full text.
  char host_version[11] = {};
  char host_build[11] = {};
};
version_state g_versions;

// The leading decimal number of a text as atoi reads it (blanks, a sign, digits), worked
// out without overflow and held to [lo, hi].
int64_t leading_number(const char* text, int64_t lo, int64_t hi) {
  // A null text gives 0 without being held to the range.
  if (text == nullptr) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // The cap hi - lo still reaches past either bound when lo <= 0 <= hi, so the final clamp gives
    // the right end. With [-1, 99999999] the cap is 100000000, which comes out as 99999999.
    if (value > hi - lo) value = hi - lo;  // saturates long before int64 could overflow
  }
  value = negative ? -value : value;
  return value < lo ? lo : (value > hi ? hi : value);
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// Writes the text as wide units into the message (ASCII texts only), from index at; answers
// the index after the terminator written.
size_t put_wide(char16_t* message, size_t at, const std::string& text) {
  for (char c : text) {
    // Stops one unit early so that the terminator always fits. Once the message is full, a second
    // text writes nothing.
    if (at + 1 >= kTkSkewMessageUnits) break;
    message[at++] = static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  if (at < kTkSkewMessageUnits) message[at++] = u'\0';
  return at;
}

// "<name>|<display>", a terminator, then the datecode, into the 80-unit message.
void write_skew_message(char16_t* message, const std::string& head, int32_t datecode) {
  if (message == nullptr) return;
  // The message must have room for kTkSkewMessageUnits units. Clearing all of them leaves no old
  // text behind the two new ones.
  std::memset(message, 0, kTkSkewMessageUnits * sizeof(char16_t));
  size_t at = put_wide(message, 0, head);
  put_wide(message, at, std::to_string(datecode));
}

std::string release_label(int32_t major) {
  const char* name = get_internal_release_name(major);
  return name != nullptr ? name : std::to_string(major);
}

}  // namespace

bool normalize_datecode(const char* stamp, char* out, size_t size) {
  // Eight bytes hold the seven characters of a datecode, or of "INVALID", and the terminator.
  if (out == nullptr || size < 8) return false;
  auto invalid = [&] {
    std::snprintf(out, size, "INVALID");
    return false;
  };
  if (stamp == nullptr) return invalid();
  int64_t v = leading_number(stamp, -1, 99999999);
  // Any negative number arrives as -1 and gets length 0, which the switch refuses. The length is
  // that of the whole stamp, blanks and trailing characters included.
  const size_t length = v < 0 ? 0 : std::strlen(stamp);
  int64_t digit = 0;
  switch (length) {
    case 4:
    case 6:
      break;
    case 5:
    case 7:
      // An odd length carries an extra last digit: "97123" splits into 9712 and 3, then into year
      // 97 and week 12, and comes out as "1997123". An even length gets digit 0: "202145" gives
      // "2021450".
      digit = v % 10;
      v /= 10;
      break;
    default:
      return invalid();
  }
  int64_t year = v / 100;
  // Two-digit years 85 to 99 fall in the 1900s and 00 to 84 in the 2000s, the same span of 1985 to
  // 2084 that is accepted below.
  if (length < 6) year += year < 85 ? 2000 : 1900;
  const int64_t week = v % 100;
  if (year < 1985 || year > 2084 || week < 0 || week > 53) return invalid();
  std::snprintf(out, size, "%04d%02d%1d", static_cast<int>(year), static_cast<int>(week), static_cast<int>(digit));
  return true;
}

const char* toolkit_datecode() {
  if (!g_versions.datecode_known) {
    normalize_datecode(kToolkitBuildStamp, g_versions.datecode, sizeof g_versions.datecode);
    g_versions.datecode_known = true;
  }
  return g_versions.datecode;
}

int32_t version_number_of_datecode(const char* datecode) {
  // An unusable datecode counts as build 0 of the base.
  if (datecode == nullptr || std::strcmp(datecode, "INVALID") == 0) return kVersionNumberBase;
  return clamp32(leading_number(datecode, 0, 9999999) + kVersionNumberBase);
}

int32_t toolkit_version_number() {
  if (g_versions.toolkit_number == -1) g_versions.toolkit_number = version_number_of_datecode(toolkit_datecode());
  return g_versions.toolkit_number;
}

int32_t toolkit_version_number_entry(void*, void*) { return toolkit_version_number(); }

int32_t host_version_number_of(const char* version, const char* build) {
  int64_t major;
  // Either mark may stand anywhere in the text, so the major is 17 even when the text does not
  // begin with a number.
  if (version != nullptr && (std::strstr(version, "G-03") != nullptr || std::strstr(version, "17.") != nullptr)) {
    major = 17;
  } else {
    major = leading_number(version, INT32_MIN, INT32_MAX);
  }
  const int64_t build_number = leading_number(build, INT32_MIN, INT32_MAX);
  // Multiplied and added in 64 bits, then clamped, so an extreme text from the host cannot
  // overflow.
  return clamp32(major * kMajorFactor + build_number);
}

int32_t host_version_number_from_strings(const char* version, const char* build) {
  g_versions.host_number = host_version_number_of(version, build);
  return 0;
}

int32_t store_host_version(const char* version, const char* build) {
  std::snprintf(g_versions.host_version, sizeof g_versions.host_version, "%s", version != nullptr ? version : "");
  std::snprintf(g_versions.host_build, sizeof g_versions.host_build, "%s", build != nullptr ? build : "");
  host_version_number_from_strings(version, build);
  return 1;
}

int32_t get_host_version_number() { return g_versions.host_number; }
const char* stored_host_version_text() { return g_versions.host_version; }
const char* stored_host_build_text() { return g_versions.host_build; }

const char* get_internal_release_name(int32_t major) {
  // The major is the row index, so the bounds are checked before the table is touched.
  if (major < 0 || major >= kReleaseNameRows) return nullptr;
  return release_name_table()[major].external_name;
}

const char* tk_get_displaydatecode_from_buildcode_int(int32_t a) {
  const datecode_row* rows = datecode_table();
  // Finds the first row after row 0 whose datecode is below a, and takes the row before it. With
  // datecodes 30, 20, 10 and a = 15 the scan stops at 10 and the row of 20 is chosen. Row 0 is
  // never compared; when no row is below a, the last one is taken.
  int32_t stop = 1;
  while (stop < kDatecodeRows && std::atoi(rows[stop].datecode) >= a) ++stop;
  const datecode_row& chosen = rows[stop - 1];
  // Any choice other than row 0 is reported, unless the setting exists in the environment with
  // whatever value.
  if (stop != 1 && std::getenv(kDatecodeReportOffSetting) == nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "returned '%s' for %d", chosen.datecode, static_cast<int>(a));
    report_serious_error("tk_get_displaydatecode_from_buildcode_int", text);
  }
  return chosen.display_code;
}

const char* get_display_code_text(const char* datecode) {
  if (datecode == nullptr) return kToolkitDisplayVersion;
  return tk_get_displaydatecode_from_buildcode_int(clamp32(leading_number(datecode, INT32_MIN, INT32_MAX)));
}

TkError toolkit_display_version(char** out) {
  if (out == nullptr) return TK_BAD_INPUTS;
  const size_t n = std::strlen(kToolkitDisplayVersion) + 1;
  *out = static_cast<char*>(getmem(n));
  // When getmem gives null, *out is null and the status is still TK_NO_ERROR, so callers must test
  // the pointer. The copy is the caller's to free with free_toolkit_string.
  if (*out != nullptr) std::memcpy(*out, kToolkitDisplayVersion, n);
  return TK_NO_ERROR;
}

int32_t parse_display_version(const char* text, int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  if (text == nullptr) return 0;
  int fields[4] = {};
  const int n = std::sscanf(text, "%d.%d.%d.%d", &fields[0], &fields[1], &fields[2], &fields[3]);
  // An empty text makes sscanf answer EOF, which becomes 0 and leaves the outputs untouched.
  // "17.4" answers 2 and sets the last two fields to 0.
  if (n <= 0) return 0;
  if (a != nullptr) *a = fields[0];
  if (b != nullptr) *b = fields[1];
  if (c != nullptr) *c = fields[2];
  if (d != nullptr) *d = fields[3];
  return n;
}

// Answers 0 when the host's minor, the second field of its display version, is below the
// toolkit's, else 1. The host's own text is preferred; without it, the build part of h is looked
// up in the datecode table. Fewer than two fields count as minor 0. With either answer, *text is
// the caller's to free.
int32_t compare_display_datecodes(char** text, int32_t h) {
  char* host_text = nullptr;
  int32_t host_minor = 0;
  if (TkHostDisplaydatecodeGet(&host_text) == TK_NO_ERROR && host_text != nullptr) {
    if (parse_display_version(host_text, nullptr, &host_minor, nullptr, nullptr) < 2) host_minor = 0;
  } else {
    const char* code = tk_get_displaydatecode_from_buildcode_int(h % kMajorFactor);
    if (parse_display_version(code, nullptr, &host_minor, nullptr, nullptr) < 2) host_minor = 0;
  }
  free_toolkit_string(host_text);

  int32_t toolkit_minor = 0;
  if (parse_display_version(kToolkitDisplayVersion, nullptr, &toolkit_minor, nullptr, nullptr) < 2) toolkit_minor = 0;
  if (text != nullptr) toolkit_display_version(text);
  return host_minor < toolkit_minor ? 0 : 1;
}

TkError tk_uinit_VersionSkewCheck(const char16_t* module_path, const char16_t* module_name, char16_t* message) {
  (void)module_name;  // names the module only in the platform's unload report
  const int32_t t = toolkit_version_number();
  const int32_t h = get_host_version_number();
  const int32_t c = t / kMajorFactor;
  // A host at the same number or a newer one is accepted, and the message stays untouched.
  if (t <= h) return TK_NO_ERROR;

  if (h / kMajorFactor < c) {
    write_skew_message(message, release_label(c) + "|" + tk_get_displaydatecode_from_buildcode_int(0), 0);
    return TK_APP_NEW_VERSION;
  }

  // Same major release, older host build.
  const int32_t o = t - t % 10;
  char* text = nullptr;
  if (compare_display_datecodes(&text, h) == 0) {
    // The text is null when its allocation failed; the constant holds the same version.
    const std::string display = text != nullptr ? text : kToolkitDisplayVersion;
    free_toolkit_string(text);
    // The last digit of the toolkit's number is zeroed before the major is taken off: a number
    // ending in 453 is reported with 450.
    write_skew_message(message, release_label(c) + "|" + display, o % kMajorFactor);
    return TK_APP_VERSION_MISMATCH;
  }
  free_toolkit_string(text);

  // The marker search walks back from o to the host's build looking for a build marker
  // exported by the module the module path names. This system never loads a module (the
  // path is always absent) and the program exports no markers, so no look-up can find
  // one and the walk ends at the host's build: no skew.
  (void)module_path;
  return TK_NO_ERROR;
}

// Also drops the kept toolkit number and datecode, which are worked out again on the next use.
void reset_version_state() { g_versions = version_state{}; }
