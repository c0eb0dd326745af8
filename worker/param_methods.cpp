#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "toolkit/api/toolkit.h"
#include "worker/dispatch.h"
#include "worker/json_text.h"
#include "worker/model_methods.h"
#include "worker/text_convert.h"

namespace {

// Units a parameter name and a text value may have before their terminator.
constexpr size_t kMaxNameUnits = kWideNameUnits - 1;
constexpr size_t kMaxTextValueUnits = kParamLineUnits - 1;

std::string valueJsonWithoutBrace(const parameter_ref& param) { return paramValueJson(param).substr(1); }

// A number parse that does not follow the process's numeric locale.
locale_t classicNumericLocale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Blanks, a sign, digits with at most one point (at least one digit), an optional exponent.
bool isDecimalForm(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && isBlank(t[i])) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && isDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

struct ParamTarget {
  std::string name;  // as received
  parameter_ref ref{};
};

// The steps "param.get" and "param.set" share: the name argument, the model item and
// the parameter lookup.
ParamTarget lookUpParameter(model_handle model, const std::string& method, const std::vector<std::string>& args) {
  if (args.empty()) fail(method + " 需要参数名");
  ParamTarget target{args[0], {}};
  const std::u16string wideName = utf8ToWide(args[0]);
  // A longer name would reach the host cut to its first units and could name another parameter.
  if (wideName.size() > kMaxNameUnits) fail("参数不存在：" + args[0]);
  model_item item{};
  if (TkMdlToModelitem(model, &item) != TK_NO_ERROR) fail("无法获取模型项");
  if (TkParameterInit(&item, wideName.c_str(), &target.ref) != TK_NO_ERROR) fail("参数不存在：" + args[0]);
  return target;
}

std::string paramResult(model_handle model, const ParamTarget& target) {
  const std::string name = modelName(model);
  return "{\"model\":" + jsonQuote(name) + ",\"name\":" + jsonQuote(target.name) + "," +
         valueJsonWithoutBrace(target.ref);
}

[[noreturn]] void failWrite(TkError e) { fail("写入参数失败（TkError=" + std::to_string(e) + "）"); }

}  // namespace

bool parseFiniteDecimal(std::string_view text, double& value) {
  if (!isDecimalForm(text)) return false;
  const std::string copy(text);
  char* end = nullptr;
  const double d = strtod_l(copy.c_str(), &end, classicNumericLocale());
  if (end != copy.c_str() + copy.size() || !std::isfinite(d)) return false;
  value = d;
  return true;
}

std::string paramValueJson(const parameter_ref& param) {
  TkParamvalue v{};
  if (TkParameterScaledvalueGet(&param, &v) != TK_NO_ERROR) return R"({"type":"unknown","value":null})";
  switch (v.kind) {
    case TK_PARAMVALUE_DOUBLE: return "{\"type\":\"double\",\"value\":" + jsonDouble(v.value.d_val) + "}";
    case TK_PARAMVALUE_STRING:
      return "{\"type\":\"string\",\"value\":" + jsonQuote(wideToUtf8(v.value.line, kParamLineUnits)) + "}";
    case TK_PARAMVALUE_INTEGER: return "{\"type\":\"integer\",\"value\":" + std::to_string(v.value.i_val) + "}";
    case TK_PARAMVALUE_BOOLEAN:
      return std::string("{\"type\":\"boolean\",\"value\":") + (v.value.l_val != 0 ? "true" : "false") + "}";
    default: return R"({"type":"other","value":null})";
  }
}

TkError paramVisitAction(parameter_ref* param, TkError, void* app_data) {
  // The host may hand an entry without parameter; it is skipped and the visit goes on.
  if (param == nullptr || app_data == nullptr) return TK_NO_ERROR;
  // Runs inside the toolkit's visit: nothing may be thrown back through it.
  try {
    std::string& list = *static_cast<std::string*>(app_data);
    std::string entry = "{\"name\":" + jsonQuote(wideToUtf8(param->name, kWideNameUnits)) + "," +
                        valueJsonWithoutBrace(*param);
    if (!list.empty()) list += ',';
    list += entry;
    return TK_NO_ERROR;
  } catch (...) {
    return TK_GENERAL_ERROR;
  }
}

std::string paramListJson(model_handle model) {
  model_item item{};
  if (TkMdlToModelitem(model, &item) != TK_NO_ERROR) return "[]";
  std::string list;
  if (TkParameterVisit(&item, nullptr, paramVisitAction, &list) != TK_NO_ERROR) return "[]";
  return "[" + list + "]";
}

std::string paramListMethod(model_handle model) {
  const std::string parameters = paramListJson(model);
  return "{\"model\":" + jsonQuote(modelName(model)) + ",\"parameters\":" + parameters + "}";
}

std::string paramGetMethod(model_handle model, const std::vector<std::string>& args) {
  const ParamTarget target = lookUpParameter(model, "param.get", args);
  TkParamvalue v{};
  if (TkParameterScaledvalueGet(&target.ref, &v) != TK_NO_ERROR) fail("读取参数失败：" + target.name);
  return paramResult(model, target);
}

std::string paramSetMethod(model_handle model, const std::vector<std::string>& args) {
  const ParamTarget target = lookUpParameter(model, "param.set", args);
  if (args.size() < 2) fail("param.set 需要参数值");
  const std::string& text = args[1];

  TkParamvalue current{};
  const bool isText = TkParameterScaledvalueGet(&target.ref, &current) == TK_NO_ERROR &&
                      current.kind == TK_PARAMVALUE_STRING;
  double number = 0;
  TkParamvalue value{};
  TkError e = TK_NO_ERROR;
  if (!isText && !text.empty() && parseFiniteDecimal(text, number)) {
    e = paramvalue_set(&value, &number, TK_PARAMVALUE_DOUBLE);
  } else {
    const std::u16string wide = utf8ToWide(text);
    // The record's text line holds 83 units and the terminator; longer text is refused.
    e = wide.size() > kMaxTextValueUnits ? TK_BAD_INPUTS : paramvalue_set(&value, wide.c_str(), TK_PARAMVALUE_STRING);
  }
  if (e != TK_NO_ERROR) failWrite(e);

  e = TkParameterScaledvalueSet(&target.ref, &value, nullptr);
  if (e != TK_NO_ERROR) failWrite(e);
  return paramResult(model, target);
}
