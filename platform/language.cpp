/*
 * Looks up language records in a fixed table, by id or by the name in the environment, which is
 * read afresh on each call.
 */
#include "platform/language.h"

#include <cstdlib>
#include <strings.h>

namespace {

constexpr lang_record kLanguages[] = {
    {0, "german"},   {1, "french"},  {2, "italian"},  {3, "spanish"},  {4, "japanese"},
    {5, "chinese_cn"}, {6, "usascii"}, {7, "chinese_tw"}, {8, "korean"}, {9, "russian"},
};

}  // namespace

const lang_record* lang_record_by_id(int32_t id) {
  for (const lang_record& record : kLanguages)
    if (record.id == id) return &record;
  return nullptr;
}

int32_t lang_current_language() {
  const char* name = std::getenv("BRANTEL_LANGUAGE");
  if (name != nullptr) {
    for (const lang_record& record : kLanguages)
      if (strcasecmp(record.name, name) == 0) return record.id;
  }
  // Reached when the variable is unset and also when its value, such as "klingon", matches no
  // record.
  return kDefaultLanguageId;
}
