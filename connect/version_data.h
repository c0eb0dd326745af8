// The toolkit's version data tables (data in version_data.cpp).
#pragma once

#include <cstdint>

struct release_name_row {
  const char* internal_name;
  const char* external_name;
};
struct datecode_row {
  const char* datecode;      // build datecode as decimal text
  const char* display_code;  // display code of the release the build belongs to
};

constexpr int32_t kReleaseNameRows = 45;  // majors 0..44
constexpr int32_t kDatecodeRows = 650;

const release_name_row* release_name_table();
const datecode_row* datecode_table();
