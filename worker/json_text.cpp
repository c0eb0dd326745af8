/*
 * Cuts request lines into fields, undoes their escapes, and renders texts and numbers for JSON
 * replies and the log. Splitting looks only at raw TABs, so it must come before unescaping: a TAB
 * inside a field travels as "\t". The split fields are views into the line, which must outlive
 * them.
 */
#include "worker/json_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>

std::string unescapeField(std::string_view field) {
  std::string out;
  assignUnescapedField(out, field);
  return out;
}

void assignUnescapedField(std::string& out, std::string_view field) {
  const char* const end = field.data() + field.size();
  const char* at = field.data();
  const auto* backslash =
      at != end ? static_cast<const char*>(std::memchr(at, '\\', field.size())) : nullptr;
  if (backslash == nullptr) {  // most fields hold no escape
    out.assign(field);
    return;
  }
  // field must not view out's own text, which is cleared here. Each escape shrinks, so
  // field.size() bytes are enough.
  out.clear();
  out.reserve(field.size());
  while (at != end) {
    backslash = static_cast<const char*>(std::memchr(at, '\\', static_cast<size_t>(end - at)));
    if (backslash == nullptr) {
      out.append(at, end);
      return;
    }
    out.append(at, backslash);
    if (backslash + 1 == end) {  // a backslash that ends the field stays itself
      out.push_back('\\');
      return;
    }
    switch (const char next = backslash[1]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(next); break;  // "\\" and every other byte stand for themselves
    }
    // Skipping both bytes keeps an escaped backslash from starting another escape: two backslashes
    // and an n give one backslash and an n, not a newline.
    at = backslash + 2;
  }
}

std::string_view unescapedField(std::string_view field, std::string& store) {
  if (field.find('\\') == std::string_view::npos) return field;
  assignUnescapedField(store, field);
  // This view is valid only until store is next changed or destroyed.
  return store;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  // A line of n bytes has at most n+1 fields, so this limit never cuts anything.
  splitFields(line, line.size() + 1, fields);
  return fields;
}

void splitFields(std::string_view line, size_t maxFields, std::vector<std::string_view>& fields) {
  fields.clear();
  // The push after the loop adds one field unconditionally, so a limit of 0 has to leave here.
  if (maxFields == 0) return;
  // The next TAB at or after from, else the line's end.
  const auto tabFrom = [&line](size_t from) {
    const auto* tab = from < line.size()
                          ? static_cast<const char*>(std::memchr(line.data() + from, '\t', line.size() - from))
                          : nullptr;
    return tab != nullptr ? static_cast<size_t>(tab - line.data()) : line.size();
  };
  size_t start = 0;
  // Stops one field short of the limit, leaving the last to the push below: "a", "b", "c" with a
  // limit of 2 gives "a" here and "b" there. After a trailing TAB start equals the line's length
  // and the last field is empty.
  for (size_t tab = tabFrom(0); fields.size() + 1 < maxFields && tab < line.size(); tab = tabFrom(start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // The last field kept ends at the next TAB, or at the line's end.
  fields.push_back(line.substr(start, tabFrom(start) - start));
}

namespace {

void appendUnicodeEscape(std::string& out, unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", b);
  out += buf;
}

}  // namespace

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  appendJsonEscaped(out, text);
  return out;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  // Bytes that stay as they are are copied in runs; only the escaped ones are written one by one.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since UTF-8 bytes from 0x80 up could otherwise be negative and pass for control
    // bytes.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != 0x22 && b != 0x5C) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (b) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default: appendUnicodeEscape(out, b); break;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  appendJsonEscaped(out, text);
  out += '"';
  return out;
}

std::string logSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      appendUnicodeEscape(out, b);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string jsonDouble(double value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  std::ostringstream s;
  // A global locale with a decimal comma or digit grouping would make the number invalid JSON.
  s.imbue(std::locale::classic());
  s.precision(15);
  s << value;
  return s.str();
}
