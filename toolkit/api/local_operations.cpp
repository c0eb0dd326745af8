// The local toolkit operations: they work on this process's records only and make no
// host call.
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/kit.h"
#include "platform/wide_text.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/host_version.h"

namespace {

// ---- host release number ----------------------------------------------------------------
bool g_release_known = false;
int32_t g_release = 0;

// Leading decimal digits as atoi reads them (spaces, sign), clamped instead of overflowing.
int32_t leading_number(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long n = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    if (n < INT_MAX) n = n * 10 + (*text - '0');
    ++text;
  }
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int32_t>(negative ? -n : n);
}

}  // namespace

bool paramvalue_type_check(paramvalue_type kind) {
  switch (kind) {
    case TK_PARAMVALUE_DOUBLE:
    case TK_PARAMVALUE_STRING:
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_BOOLEAN:
    case TK_PARAMVALUE_NOTE_ID:
    case TK_PARAMVALUE_VOID:
      return true;
    default:
      return false;
  }
}

TkError paramvalue_set(TkParamvalue* value, const void* data, paramvalue_type kind) {
  if (value == nullptr || !paramvalue_type_check(kind)) return TK_BAD_INPUTS;
  if (kind != TK_PARAMVALUE_VOID && data == nullptr) return TK_BAD_INPUTS;
  size_t text_units = 0;
  if (kind == TK_PARAMVALUE_STRING) {
    // The line holds kParamLineUnits units with the terminator: a longer text is refused
    // rather than cut, so a stored value is never silently different from the caller's.
    text_units = wide_length_bounded(static_cast<const char16_t*>(data), kParamLineUnits);
    if (text_units >= kParamLineUnits) return TK_BAD_INPUTS;
  }
  value->kind = kind;
  switch (kind) {
    case TK_PARAMVALUE_DOUBLE:
      std::memcpy(&value->value.d_val, data, sizeof(double));
      break;
    case TK_PARAMVALUE_STRING:
      std::memcpy(value->value.line, data, text_units * sizeof(char16_t));
      value->value.line[text_units] = u'\0';
      break;
    case TK_PARAMVALUE_INTEGER:
    case TK_PARAMVALUE_NOTE_ID:
      std::memcpy(&value->value.i_val, data, sizeof(int32_t));
      break;
    case TK_PARAMVALUE_BOOLEAN:
      std::memcpy(&value->value.l_val, data, sizeof(int16_t));
      break;
    default:
      break;  // 57: the kind alone
  }
  return TK_NO_ERROR;
}

TkError tk_array_free(void* array_ptr) {
  if (array_ptr == nullptr) return TK_BAD_INPUTS;
  void** slot = static_cast<void**>(array_ptr);
  if (*slot == nullptr) return TK_NO_ERROR;
  if (xar_is_corrupt(*slot)) return TK_BAD_INPUTS;
  xar_free(*slot);
  *slot = nullptr;
  return TK_NO_ERROR;
}

TkError host_release_numeric_get(int32_t* release) {
  if (!g_release_known) {
    // Nothing is kept before the host's initialise call has stored its version text.
    const char* text = host_version_text_get();
    if (text == nullptr) return TK_GENERAL_ERROR;
    g_release = leading_number(text);
    g_release_known = true;
  }
  if (g_release < 29) return TK_GENERAL_ERROR;
  if (release == nullptr) return TK_BAD_INPUTS;
  *release = g_release;
  return TK_NO_ERROR;
}

void host_release_numeric_forget() {
  g_release_known = false;
  g_release = 0;
}
