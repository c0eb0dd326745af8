// Text forms of the request and reply lines: field unescaping, JSON string escaping
// and the number renderings shared by every method.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Undoes the escapes of one request field: "\\", "\n", "\r", "\t"; a backslash before
// any other byte stands for that byte; a backslash that ends the field stays itself.
std::string unescapeField(std::string_view field);
// The same into out (its old content replaced, its capacity kept): the runs between
// backslashes are copied whole.
void assignUnescapedField(std::string& out, std::string_view field);
// The field with its escapes undone: the field itself when it holds no backslash (no copy),
// else its unescaped text put into store.
std::string_view unescapedField(std::string_view field, std::string& store);

// Splits a request line at every TAB; k TABs give k+1 fields, empty ones included.
std::vector<std::string_view> splitFields(std::string_view line);
// The same into fields (old content replaced), keeping at most maxFields of them: the
// fields after those are left out, so a line of many TABs costs no more than it needs.
void splitFields(std::string_view line, size_t maxFields, std::vector<std::string_view>& fields);

// Escapes a UTF-8 text for the inside of a JSON string; bytes from 0x20 up pass unchanged.
std::string jsonEscape(std::string_view text);
// The same, appended to out.
void appendJsonEscaped(std::string& out, std::string_view text);
// A double-quote, jsonEscape(text), a double-quote.
std::string jsonQuote(std::string_view text);

// Escapes the control bytes (below 0x20, and 0x7F) of a text bound for the log, so a
// request cannot start a forged log line.
std::string logSafe(std::string_view text);

// A double in the general notation with 15 significant digits in the classic locale
// (0.1, 0.333333333333333, 1e+20, 1e-05); a value that is not finite gives "null".
std::string jsonDouble(double value);
