// The worker linked with the fake toolkit, for black-box tests of the real process.
// BRANTEL_FAKE_TOOLKIT holds a JSON object that scripts the fake host session:
//   {"connect": status, "sessionId": text, "connectIdStatus": status,
//    "current": handle, "currentStatus": status, "release": n,
//    "models": {"<handle>": {"name": text, "dir": text, "type": code}},
//    "parts": [handles], "assemblies": [handles],
//    "throw": {"<entry point>": message}, "throwOther": ["<entry point>"],
//    "printf": {"<entry point>": text}}
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/fake_toolkit/fake_toolkit.h"
#include "worker/request_loop.h"
#include "worker/text_convert.h"

namespace {

void configure(const nlohmann::json& j) {
  fake_tk::Script& s = fake_tk::script();
  s.connectStatus = j.value("connect", 0);
  s.connectId = j.value("sessionId", std::string("fake-session"));
  s.connectIdStatus = j.value("connectIdStatus", 0);
  s.current = j.value("current", uintptr_t{0});
  s.currentStatus = j.value("currentStatus", 0);
  s.release = j.value("release", 0);
  if (j.contains("models")) {
    for (const auto& [key, m] : j["models"].items()) {
      fake_tk::Model model;
      model.name = utf8ToWide(m.value("name", std::string()));
      model.directory = utf8ToWide(m.value("dir", std::string()));
      model.type = m.value("type", 2);
      s.models[std::stoull(key)] = model;
    }
  }
  if (j.contains("parts")) s.parts.models = j["parts"].get<std::vector<uintptr_t>>();
  if (j.contains("assemblies")) s.assemblies.models = j["assemblies"].get<std::vector<uintptr_t>>();
  if (j.contains("throw")) s.throwStd = j["throw"].get<std::map<std::string, std::string>>();
  if (j.contains("throwOther")) {
    for (const auto& name : j["throwOther"]) s.throwOther.insert(name.get<std::string>());
  }
  if (j.contains("printf")) s.printf = j["printf"].get<std::map<std::string, std::string>>();
}

}  // namespace

int main() {
  if (const char* text = std::getenv("BRANTEL_FAKE_TOOLKIT")) {
    try {
      configure(nlohmann::json::parse(text));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bad BRANTEL_FAKE_TOOLKIT: %s\n", e.what());
      return 99;
    }
  }
  return workerMain();
}
