#include "worker/json_text.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

std::string unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\' || i + 1 == field.size()) {
      out.push_back(c);
      continue;
    }
    char next = field[++i];
    switch (next) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(next); break;  // "\\" and every other byte stand for themselves
    }
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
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
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (b < 0x20) {
          appendUnicodeEscape(out, b);
        } else {
          out.push_back(ch);
        }
    }
  }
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
  if (!std::isfinite(value)) return "null";
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s.precision(15);
  s << value;
  return s.str();
}
