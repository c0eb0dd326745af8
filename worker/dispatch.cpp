#include "worker/dispatch.h"

#include <stdexcept>

#include "toolkit/api/toolkit.h"
#include "worker/json_text.h"
#include "worker/worker_state.h"

void fail(const std::string& message) { throw std::runtime_error(message); }

model_handle resolveCurrentModel() {
  WorkerState& state = workerState();
  model_handle current = nullptr;
  if (TkMdlCurrentGet(&current) == TK_NO_ERROR && current != nullptr) {
    state.lastModel = current;
    return current;
  }
  model_type_code type = 0;
  if (state.lastModel != nullptr && TkMdlTypeGet(state.lastModel, &type) == TK_NO_ERROR) return state.lastModel;
  return nullptr;
}

std::string dispatchRequest(const std::string& method, const std::vector<std::string>& args) {
  if (method == "ping") return std::string("{\"pong\":true,\"workerVersion\":") + jsonQuote(kWorkerVersion) + "}";

  model_handle model = resolveCurrentModel();
  if (model == nullptr) fail("没有活动模型（请在 Ostrane 中打开零件或装配）");

  fail("未知方法：" + method);
}
