/*
 * Turns a method name and its argument texts into one JSON reply, or throws with the failure's
 * message. Ping is answered first without touching the host, then come the methods that run
 * without a model, and last those that work on the model resolveCurrentModel finds. The handlers
 * join their JSON from string pieces and pass names and paths through jsonQuote. Requests are
 * linked by workerState().lastModel: opening a file or finding a current model sets it, and it is
 * the fallback when the host reports no current model.
 */
#include "worker/dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "platform/kit.h"
#include "platform/process_info.h"
#include "toolkit/api/toolkit.h"
#include "worker/json_text.h"
#include "worker/model_methods.h"
#include "worker/text_convert.h"
#include "worker/worker_state.h"

void fail(const std::string& message) { throw std::runtime_error(message); }

namespace {

std::string status(TkError e) { return std::to_string(e); }

int32_t hostRelease() {
  int32_t release = 0;
  host_release_numeric_get(&release);  // stays 0 when the host's release is unknown or too old
  return release;
}

std::string pid() { return std::to_string(current_process_id()); }

// The number of handles a model list really holds: never more than the array's own
// length, none for a null or damaged array or a negative count.
int32_t receivedCount(model_handle* list, int32_t count) {
  if (list == nullptr || count <= 0) return 0;
  // The inner max lifts the -1 of an uncountable array to 0, so the result is never negative: a
  // count of 5 over an array of 3 gives 3, over a damaged array 0.
  return std::min(count, std::max(xar_count_or_minus_one(list), 0));
}

// Runs TkSessionMdlList for one list type and hands every received handle to visit;
// returns the number of handles, 0 when the list cannot be had. The array is released,
// also one that came back with a failing status (outputs are copied back whatever the
// host's status).
template <typename Visit>
int32_t forEachListedModel(model_type_code type, Visit visit) {
  model_handle* list = nullptr;
  int32_t count = 0;
  if (TkSessionMdlList(type, &list, &count) != TK_NO_ERROR) {
    if (list != nullptr) tk_array_free(&list);
    return 0;
  }
  const int32_t n = receivedCount(list, count);
  for (int32_t i = 0; i < n; ++i) visit(list[i]);
  if (list != nullptr) tk_array_free(&list);
  return n;
}

const std::string& pingJson() {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const std::string payload = std::string("{\"pong\":true,\"workerVersion\":") + jsonQuote(kWorkerVersion) + "}";
  return payload;
}

std::string helloJson() {
  const int32_t release = hostRelease();
  return std::string("{\"product\":") + jsonQuote(kProductName) + ",\"toolkitMajor\":" + std::to_string(release) +
         ",\"sessionId\":" + jsonQuote(workerState().sessionId) + ",\"workerVersion\":" + jsonQuote(kWorkerVersion) +
         ",\"pid\":" + pid() + "}";
}

std::string fileOpen(const std::vector<std::string>& args) {
  if (args.empty()) fail("file.open 需要 path 参数");
  const std::u16string path = utf8ToWide(args[0]);
  if (path.empty()) fail("path 为空或编码无效");
  model_handle model = nullptr;
  const TkError e = TkMdlFiletypeLoad(path.c_str(), -1, 0, &model);
  if (e != TK_NO_ERROR) fail("打开失败（TkError=" + status(e) + "）：" + args[0]);
  // Remembered before the display calls, whose results do not decide the request, so later
  // requests can fall back to this model even if it never becomes the current one.
  workerState().lastModel = model;
  TkMdlDisplay(model);
  int32_t window = 0;
  // Activating the window is best effort: without a window number above 0 the step is skipped, and
  // the file still counts as opened.
  if (TkWindowCurrentGet(&window) == TK_NO_ERROR && window > 0) TkWindowCurrentSet(window);
  model_type_code type = 0;
  TkMdlTypeGet(model, &type);
  const std::string name = modelName(model);
  return "{\"opened\":" + jsonQuote(name) + ",\"type\":" + jsonQuote(modelTypeName(type)) +
         ",\"path\":" + jsonQuote(args[0]) + "}";
}

std::string fileSave(model_handle model) {
  const TkError e = TkMdlSave(model);
  if (e != TK_NO_ERROR) fail("保存失败（TkError=" + status(e) + "）");
  // The reply's "path" is the model's directory, whereas file.open answers with the path it was
  // given.
  const std::string directory = modelDirectory(model);
  const std::string name = modelName(model);
  return "{\"saved\":" + jsonQuote(name) + ",\"path\":" + jsonQuote(directory) + "}";
}

std::string regenerate(model_handle model) {
  const TkError e = TkSolidRegenerate(model, 0);
  if (e != TK_NO_ERROR) fail("重新生成失败（TkError=" + status(e) + "）");
  return "{\"regenerated\":" + jsonQuote(modelName(model)) + "}";
}

}  // namespace

// Returns string literals, so the caller has nothing to release; a code not listed gives "other".
const char* modelTypeName(model_type_code type) {
  switch (type) {
    case TK_MDL_ASSEMBLY: return "assembly";
    case TK_MDL_PART: return "part";
    case TK_MDL_DRAWING: return "drawing";
    case TK_MDL_LAYOUT: return "layout";
    case TK_MDL_FORMAT: return "format";
    case TK_MDL_MFG: return "mfg";
    default: return "other";
  }
}

std::string modelName(model_handle model) {
  wide_model_name name{};
  // A failed query gives an empty text instead of throwing, so one unreadable name does not end a
  // whole model listing.
  if (TkMdlMdlnameGet(model, name) != TK_NO_ERROR) return "";
  return wideToUtf8(name, kWideModelNameUnits);
}

std::string modelDirectory(model_handle model) {
  wide_path path{};
  if (TkMdlDirectoryPathGet(model, path) != TK_NO_ERROR) return "";
  return wideToUtf8(path, kWidePathUnits);
}

model_handle resolveCurrentModel() {
  WorkerState& state = workerState();
  model_handle current = nullptr;
  if (TkMdlCurrentGet(&current) == TK_NO_ERROR && current != nullptr) {
    // Refreshed on every success, so the fallback below is the model that was current most
    // recently, or the one opened since.
    state.lastModel = current;
    return current;
  }
  model_type_code type = 0;
  // The type query serves as a probe for whether the host still knows the handle; the type itself
  // is not used. A failed probe leaves lastModel as it is, and the next call probes again.
  if (state.lastModel != nullptr && TkMdlTypeGet(state.lastModel, &type) == TK_NO_ERROR) return state.lastModel;
  return nullptr;
}

std::string sessionInfoJson() {
  const int32_t major = hostRelease();
  const int32_t release = hostRelease();
  int64_t count = 0;
  // Only the returned count matters here, so the visitor does nothing. A type the host cannot list
  // adds 0 and the other type still counts.
  for (model_type_code type : {TK_MDL_PART, TK_MDL_ASSEMBLY}) count += forEachListedModel(type, [](model_handle) {});

  std::string out = std::string("{\"product\":") + jsonQuote(kProductName) + ",\"toolkitMajor\":" +
                    std::to_string(major) + ",\"releaseNumeric\":" + std::to_string(release) +
                    ",\"sessionId\":" + jsonQuote(workerState().sessionId) + ",\"modelCount\":" +
                    std::to_string(count) + ",\"pid\":" + pid();
  // Having no model is a normal answer here, not a failure: the else branch writes the same three
  // keys as null, so the reply keeps its shape.
  if (model_handle model = resolveCurrentModel()) {
    model_type_code type = 0;
    TkMdlTypeGet(model, &type);
    const std::string name = modelName(model);
    const std::string directory = modelDirectory(model);
    out += ",\"currentModel\":" + jsonQuote(name) + ",\"currentType\":" + jsonQuote(modelTypeName(type)) +
           ",\"currentPath\":" + jsonQuote(directory);
  } else {
    out += ",\"currentModel\":null,\"currentType\":null,\"currentPath\":null";
  }
  return out + "}";
}

std::string modelListJson() {
  std::string entries;
  int64_t count = 0;
  for (model_type_code type : {TK_MDL_PART, TK_MDL_ASSEMBLY}) {
    count += forEachListedModel(type, [&](model_handle model) {
      const std::string directory = modelDirectory(model);
      const std::string name = modelName(model);
      // The entries of both types share one string, so the comma also falls between the last part
      // and the first assembly: two parts and one assembly give two commas.
      if (!entries.empty()) entries += ',';
      entries += "{\"name\":" + jsonQuote(name) + ",\"type\":" + jsonQuote(modelTypeName(type)) +
                 ",\"path\":" + jsonQuote(directory) + "}";
    });
  }
  return "{\"models\":[" + entries + "],\"count\":" + std::to_string(count) + "}";
}

namespace {

std::string dispatchOther(std::string_view method, const std::vector<std::string>& args) {
  if (method == "hello") return helloJson();
  if (method == "session.info" || method == "model.current") return sessionInfoJson();
  if (method == "model.list") return modelListJson();
  if (method == "file.open") return fileOpen(args);

  // The methods above must work before a model exists, as file.open does. From here on a model is
  // required, and this check precedes the name comparisons, so an unknown method without a model
  // gets the "no active model" message.
  model_handle model = resolveCurrentModel();
  if (model == nullptr) fail("没有活动模型（请在 Ostrane 中打开零件或装配）");

  if (method == "file.save") return fileSave(model);
  if (method == "model.regenerate") return regenerate(model);
  if (method == "param.list") return paramListMethod(model);
  if (method == "param.get") return paramGetMethod(model, args);
  if (method == "param.set") return paramSetMethod(model, args);
  if (method == "export.model") return exportModelMethod(model, args);
  // fail never returns, which is why the function needs no return value after it.
  fail("未知方法：" + std::string(method));
}

}  // namespace

void dispatchRequest(std::string_view method, const std::vector<std::string>& args, std::string& payload) {
  // "ping" copies a constant text into the kept buffer: no allocation per request.
  if (method == "ping") {
    payload.assign(pingJson());
    return;
  }
  // payload is replaced only after the handler has returned, so a request that throws leaves the
  // old content in place.
  payload = dispatchOther(method, args);
}

std::string dispatchRequest(std::string_view method, const std::vector<std::string>& args) {
  std::string payload;
  dispatchRequest(method, args, payload);
  return payload;
}
