// The host's version texts as they arrive in a name-server record ("_Version",
// "_Datecode") and in the initialise call, datecode texts and display-version texts,
// through every reader of them, the host-release reader and the version-skew check
// (which finds no host to ask and falls back on its table).
//
// The input is up to three texts separated by LF: a version text, a datecode (build)
// text and a display-version text. A text cut at a NUL ends there, as a C text does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "connect/versions.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/callbacks.h"
#include "toolkit/client/host_version.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string next_text(std::string_view& rest) {
  const size_t lf = rest.find('\n');
  std::string text(rest.substr(0, lf));
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return text;
}

bool all_digits(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return text[n] == '\0';
}

void check_datecode(const char* text) {
  // Exactly the buffer the reader is promised: 8 bytes.
  auto out = std::make_unique<char[]>(8);
  if (normalize_datecode(text, out.get(), 8)) {
    check(all_digits(out.get(), 7));
    const int32_t number = version_number_of_datecode(out.get());
    check(number >= kVersionNumberBase + 1985000 && number <= kVersionNumberBase + 2084539);
  } else {
    check(std::strcmp(out.get(), "INVALID") == 0);
  }
  check(get_display_code_text(text) != nullptr);
  (void)version_number_of_datecode(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The table look-up reports builds it does not list exactly; that report is not read here.
  setenv(kDatecodeReportOffSetting, "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string version = next_text(rest);
  const std::string build = next_text(rest);
  const std::string display = next_text(rest);

  reset_version_state();
  check_datecode(version.c_str());
  check_datecode(build.c_str());

  int32_t fields[4] = {-1, -1, -1, -1};
  const int32_t read = parse_display_version(display.c_str(), &fields[0], &fields[1], &fields[2], &fields[3]);
  check(read >= 0 && read <= 4);
  if (read == 0) check(fields[0] == -1 && fields[3] == -1);

  // The initialise call's texts: kept cut to 10 bytes, a prefix of what came.
  check(store_host_version(version.c_str(), build.c_str()) == 1);
  check(std::strlen(stored_host_version_text()) <= 10 &&
        std::strncmp(stored_host_version_text(), version.c_str(), std::strlen(stored_host_version_text())) == 0);
  check(std::strlen(stored_host_build_text()) <= 10);
  check(get_host_version_number() == host_version_number_of(version.c_str(), build.c_str()));

  host_version_text_set(version.c_str());
  host_release_numeric_forget();
  int32_t release = -1;
  if (host_release_numeric_get(&release) == TK_NO_ERROR) check(release >= 29);
  host_version_text_set(nullptr);
  host_release_numeric_forget();

  // A record's texts through the skew check, into a message of exactly its 80 units.
  host_version_number_from_strings(version.c_str(), build.c_str());
  auto message = std::make_unique<char16_t[]>(kTkSkewMessageUnits);
  const TkError skew = tk_uinit_VersionSkewCheck(nullptr, nullptr, message.get());
  check(skew == TK_NO_ERROR || skew == TK_APP_NEW_VERSION || skew == TK_APP_VERSION_MISMATCH);
  if (skew != TK_NO_ERROR) check(message[kTkSkewMessageUnits - 1] == u'\0');
  return 0;
}
