// Version numbers and the version-skew check of the connection to the host.
//
// The toolkit's build datecode is "%04d%02d%1d" (year, week 0..53, build digit); its
// version number is that datecode plus 440000000 (for 2025102: 442025102). The host's
// version number is its major release times 10000000 plus its build number. A toolkit
// newer than the host is a version skew: -98 (TK_APP_NEW_VERSION) when the host's major
// release is older, -96 (TK_APP_VERSION_MISMATCH) when the same major release has an
// older display version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/vocabulary/tk_types.h"

// The build stamp of this toolkit and its display version.
constexpr const char* kToolkitBuildStamp = "2025102";
constexpr const char* kToolkitDisplayVersion = "12.4.0.0";
constexpr int32_t kVersionNumberBase = 440000000;
constexpr int32_t kMajorFactor = 10000000;
// Wide units of the skew message.
constexpr size_t kTkSkewMessageUnits = 80;
// Setting that silences the report of a datecode the table does not list exactly.
constexpr const char* kDatecodeReportOffSetting = "BRANTEL_DATECODE_REPORT_OFF";

// Normalises a build stamp: 4 or 6 digits (yyww, yyyyww) get build digit 0, 5 or 7 digits
// carry it last; two-digit years below 85 are 20xx, others 19xx; the year must lie in
// 1985..2084 and the week in 0..53. Writes the 7-digit datecode into out (at least 8
// bytes), or "INVALID". Answers whether the stamp was valid.
bool normalize_datecode(const char* stamp, char* out, size_t size);
// The toolkit's datecode (the normalised build stamp, kept in its own buffer).
const char* toolkit_datecode();
// The datecode plus 440000000, or 440000000 for an invalid stamp; computed once.
int32_t toolkit_version_number();
// The same in the form the XDR layer binds as the current foreign program's version.
int32_t toolkit_version_number_entry(void* xdrs, void* object);
// The version number of a datecode text (what toolkit_version_number computes).
int32_t version_number_of_datecode(const char* datecode);

// The host version number of a version text and a build text: the major is 17 when the
// version text contains "G-03" or "17.", else its leading decimal number; the build is
// the build text's leading decimal number. Peer texts never overflow: the number is
// worked out in 64 bits and held to the int32 range.
int32_t host_version_number_of(const char* version, const char* build);
// Sets the process's host version number from the texts; answers 0.
int32_t host_version_number_from_strings(const char* version, const char* build);
// Keeps copies of the texts (cut to 10 bytes) and sets the number; answers 1.
int32_t store_host_version(const char* version, const char* build);
int32_t get_host_version_number();
// The kept texts ("" before store_host_version).
const char* stored_host_version_text();
const char* stored_host_build_text();

// The external release name of a major release (0..44), or nullptr.
const char* get_internal_release_name(int32_t major);
// The display code of a build number: the datecode table's row above the first row (from
// the second one) whose datecode is below it. Reports a number the second row does not
// stop at (unless the report is switched off).
const char* tk_get_displaydatecode_from_buildcode_int(int32_t datecode);
// The display code of a datecode text; nullptr gives the toolkit display version.
const char* get_display_code_text(const char* datecode);
// A new copy of the toolkit display version (freed with free_toolkit_string); -2 for null.
TkError toolkit_display_version(char** out);
// "%d.%d.%d.%d" fields read from text; the outs (each may be null) are written only when
// at least one field was read. Answers the number of fields read.
int32_t parse_display_version(const char* text, int32_t* a, int32_t* b, int32_t* c, int32_t* d);
// Compares the host's display version (asked from the host, else from the table by
// h mod 10000000) with the toolkit's: 0 (skew) when the host's second field is below the
// toolkit's, else 1. *text receives a new copy of the toolkit display version.
int32_t compare_display_datecodes(char** text, int32_t host_version_number);
// The version-skew check: 0, -98 or -96. For a skew the message (80 wide units) receives
// "<release name>|<display code>", a terminator, then the datecode in decimal. The
// module path is always absent in this system (no marker module to search).
TkError tk_uinit_VersionSkewCheck(const char16_t* module_path, const char16_t* module_name, char16_t* message);

// Forgets the cached toolkit numbers and the host's version (tests).
void reset_version_state();
