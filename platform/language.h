// The runtime's language records: the languages the toolkit's texts come in, each with
// the name of its folder under a load point's "text" folder.
//
// The current language is BRANTEL_LANGUAGE (a record's name, any case) when it names
// one, else the default record 6 ("usascii").
#pragma once

#include <cstdint>

struct lang_record {
  int32_t id;
  const char* name;  // folder name; never null
};

constexpr int32_t kDefaultLanguageId = 6;

// The record of id, or nullptr.
const lang_record* lang_record_by_id(int32_t id);
int32_t lang_current_language();
