/*
 * Stands in for the toolkit's entry points, answering from a script held in memory. A Tk call
 * first passes through enter, which logs its name and plays any scripted output or exception; it
 * then looks up the model or parameter in g_script and returns the scripted status or data, while
 * arguments worth checking are kept in g_calls. The local value, array and release operations wrap
 * the real implementations instead. Script, log, outstanding arrays and visit depth are shared by
 * all calls, so tests need reset() between them.
 */
#include "tests/support/fake_toolkit/fake_toolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "connect/host_connect.h"
#include "platform/kit.h"
#include "platform/kit_diag.h"
#include "toolkit/api/toolkit.h"
#include "toolkit/client/host_version.h"

// The real local operations, renamed where they are compiled into this library.
TkError real_paramvalue_set(TkParamvalue* value, const void* data, paramvalue_type kind);
bool real_paramvalue_type_check(paramvalue_type kind);
TkError real_tk_array_free(void* array_ptr);
TkError real_host_release_numeric_get(int32_t* release);
void real_host_release_numeric_forget();

namespace fake_tk {
namespace {

Script g_script;
Calls g_calls;
std::set<void*> g_outstanding;  // arrays handed out and not yet freed
// Above zero while TkParameterVisit is running its callbacks, which is how
// TkParameterScaledvalueGet recognises a nested read.
int g_visitDepth = 0;

// Names that hostCalls() leaves out of its answer. A further local operation that logs itself must
// be listed here, or it will be counted as a call to the host.
const std::set<std::string> kLocalOperations = {"paramvalue_set", "paramvalue_type_check", "tk_array_free",
                                                "host_release_numeric_get"};

// Records the call and plays the scripted side effects of the entry point.
void enter(const char* name) {
  // The name is logged first, so a call that throws still counts. Output comes before the throws,
  // so one entry point can be scripted to print and then fail.
  g_calls.names.emplace_back(name);
  if (auto p = g_script.printf.find(name); p != g_script.printf.end()) stdout_printf("%s", p->second.c_str());
  if (auto t = g_script.throwStd.find(name); t != g_script.throwStd.end()) throw std::runtime_error(t->second);
  // An int is not a std::exception, so this gets past handlers for that type and reaches a
  // catch-all.
  if (g_script.throwOther.count(name) != 0) throw 42;
}

// The pointer leads into g_script.models, so changes made through it, such as a parameter's new
// value, persist in the script. An unknown handle gives null.
Model* findModel(model_handle h) {
  auto it = g_script.models.find(value(h));
  return it == g_script.models.end() ? nullptr : &it->second;
}

// The name as the host keeps it: at most the units a wide_name holds before its terminator.
std::u16string hostName(const char16_t* name) {
  std::u16string out;
  // A null name becomes an empty one. The bound leaves room for the terminator: with a limit of 32
  // units, at most 31 would be kept.
  for (size_t i = 0; name != nullptr && i + 1 < kWideNameUnits && name[i] != 0; ++i) out.push_back(name[i]);
  return out;
}

Param* findParam(const parameter_ref* ref) {
  // Accepts references whose owner kind is 1, the value that TkParameterInit and TkParameterVisit
  // store.
  if (ref == nullptr || ref->owner.kind != 1) return nullptr;
  Model* m = findModel(ref->owner.who.item.owner);
  if (m == nullptr) return nullptr;
  const std::u16string name = hostName(ref->name);
  for (Param& p : m->params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Cuts silently and always terminates: six letters into 4 units leave three letters and the zero.
// units must be at least 1, since units - 1 would wrap around at zero.
void copyText(char16_t* dst, size_t units, const std::u16string& text) {
  const size_t n = std::min(text.size(), units - 1);
  std::copy_n(text.data(), n, dst);
  dst[n] = 0;
}

}  // namespace

int Calls::count(const std::string& name) const { return static_cast<int>(std::count(names.begin(), names.end(), name)); }

std::vector<std::string> Calls::hostCalls() const {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (kLocalOperations.count(n) == 0) out.push_back(n);
  }
  return out;
}

Script& script() { return g_script; }
Calls& calls() { return g_calls; }

// Arrays the tested code did not free are released here, before the set that tracks them is
// cleared. Script and log are assigned in place, so references obtained from script() and calls()
// stay valid.
void reset() {
  for (void* a : g_outstanding) xar_free(a);
  g_outstanding.clear();
  g_script = Script{};
  g_calls = Calls{};
  g_visitDepth = 0;
}

TkParamvalue doubleValue(double d) {
  TkParamvalue v{};
  v.kind = TK_PARAMVALUE_DOUBLE;
  v.value.d_val = d;
  return v;
}

TkParamvalue stringValue(const std::u16string& text) {
  TkParamvalue v{};
  v.kind = TK_PARAMVALUE_STRING;
  copyText(v.value.line, kParamLineUnits, text);
  return v;
}

TkParamvalue integerValue(int32_t i) {
  TkParamvalue v{};
  v.kind = TK_PARAMVALUE_INTEGER;
  v.value.i_val = i;
  return v;
}

TkParamvalue booleanValue(int16_t b) {
  TkParamvalue v{};
  v.kind = TK_PARAMVALUE_BOOLEAN;
  v.value.l_val = b;
  return v;
}

// The value stays zeroed, for tests in which the kind alone matters.
TkParamvalue kindOnly(paramvalue_type kind) {
  TkParamvalue v{};
  v.kind = kind;
  return v;
}

}  // namespace fake_tk

using namespace fake_tk;

TkError TkHostConnect(const char*, const char*, const char*, const char*, tk_boolean, int32_t,
                      tk_boolean* random_choice, peer_handle* p_handle) {
  enter("TkHostConnect");
  // Outputs are written on success alone, and either pointer may be null.
  if (g_script.connectStatus == TK_NO_ERROR) {
    if (random_choice != nullptr) *random_choice = 0;
    if (p_handle != nullptr) *p_handle = peer_handle{0, 1};
  }
  return g_script.connectStatus;
}

TkError TkHostConnectIdGet(char* id) {
  enter("TkHostConnectIdGet");
  if (g_script.connectIdStatus != TK_NO_ERROR) return g_script.connectIdStatus;
  // An id that is too long is cut to leave a byte for the terminator; the caller's buffer must
  // hold kConnectIdBytes.
  const size_t n = std::min(g_script.connectId.size(), kConnectIdBytes - 1);
  std::memcpy(id, g_script.connectId.data(), n);
  id[n] = 0;
  return TK_NO_ERROR;
}

TkError TkMdlCurrentGet(model_handle* model) {
  enter("TkMdlCurrentGet");
  if (g_script.currentStatus != TK_NO_ERROR) return g_script.currentStatus;
  *model = handle(g_script.current);
  return TK_NO_ERROR;
}

TkError TkMdlTypeGet(model_handle model, model_type_code* type) {
  enter("TkMdlTypeGet");
  Model* m = findModel(model);
  // An unknown handle is told apart from a known model whose script makes this particular query
  // fail. The name, directory and item queries follow the same pattern.
  if (m == nullptr) return TK_BAD_INPUTS;
  if (m->typeStatus != TK_NO_ERROR) return m->typeStatus;
  *type = m->type;
  return TK_NO_ERROR;
}

TkError TkMdlMdlnameGet(model_handle model, char16_t* name) {
  enter("TkMdlMdlnameGet");
  Model* m = findModel(model);
  if (m == nullptr) return TK_BAD_INPUTS;
  if (m->nameStatus != TK_NO_ERROR) return m->nameStatus;
  copyText(name, kWideModelNameUnits, m->name);
  return TK_NO_ERROR;
}

TkError TkMdlDirectoryPathGet(model_handle model, char16_t* path) {
  enter("TkMdlDirectoryPathGet");
  Model* m = findModel(model);
  if (m == nullptr) return TK_BAD_INPUTS;
  if (m->directoryStatus != TK_NO_ERROR) return m->directoryStatus;
  copyText(path, kWidePathUnits, m->directory);
  return TK_NO_ERROR;
}

TkError TkSessionMdlList(model_type_code type, model_handle** list, int32_t* count) {
  enter("TkSessionMdlList");
  // Parts and assemblies are scripted separately; any other type is refused before an output is
  // touched.
  const ModelList* answer = type == TK_MDL_PART ? &g_script.parts : type == TK_MDL_ASSEMBLY ? &g_script.assemblies : nullptr;
  if (answer == nullptr) return TK_BAD_INPUTS;
  // The outputs of a reply are handed back whatever its status; a reply that failed
  // usually carries none.
  if (answer->status != TK_NO_ERROR && !answer->arrayWithFailure) return answer->status;
  // reportedCount changes the number told to the caller, not the array, which still holds n
  // handles. A script can thus make the two disagree.
  const auto n = static_cast<int32_t>(answer->models.size());
  *count = answer->reportedCount.value_or(n);
  if (answer->nullArray) {
    *list = nullptr;
    return answer->status;
  }
  // Allocated with xar_alloc to pair with the xar_free in reset(), and tracked so that
  // tk_array_free can recognise it.
  auto* array = static_cast<model_handle*>(xar_alloc(n, sizeof(model_handle), 1));
  for (int32_t i = 0; i < n; ++i) array[i] = handle(answer->models[static_cast<size_t>(i)]);
  g_outstanding.insert(array);
  ++g_calls.arraysHandedOut;
  *list = array;
  return answer->status;
}

TkError TkMdlFiletypeLoad(const char16_t* path, model_file_type, int32_t, model_handle* model) {
  enter("TkMdlFiletypeLoad");
  const std::u16string p = path != nullptr ? std::u16string(path) : std::u16string();
  // Logged before the lookup, so paths that fail to load are visible too. The lookup needs an
  // exact match; any other path returns loadStatus and leaves the output alone.
  g_calls.loadPaths.push_back(p);
  auto it = g_script.loadable.find(p);
  if (it == g_script.loadable.end()) return g_script.loadStatus;
  *model = handle(it->second);
  return TK_NO_ERROR;
}

TkError TkMdlDisplay(model_handle) {
  enter("TkMdlDisplay");
  return TK_NO_ERROR;
}

TkError TkWindowCurrentGet(int32_t* window_id) {
  enter("TkWindowCurrentGet");
  if (g_script.windowStatus != TK_NO_ERROR) return g_script.windowStatus;
  *window_id = g_script.windowId;
  return TK_NO_ERROR;
}

TkError TkWindowCurrentSet(int32_t window_id) {
  enter("TkWindowCurrentSet");
  g_calls.windowSets.push_back(window_id);
  return TK_NO_ERROR;
}

TkError TkMdlSave(model_handle model) {
  enter("TkMdlSave");
  Model* m = findModel(model);
  return m == nullptr ? TK_BAD_INPUTS : m->saveStatus;
}

TkError TkSolidRegenerate(model_handle model, int32_t) {
  enter("TkSolidRegenerate");
  Model* m = findModel(model);
  return m == nullptr ? TK_BAD_INPUTS : m->regenerateStatus;
}

TkError TkMdlToModelitem(model_handle model, model_item* item) {
  enter("TkMdlToModelitem");
  Model* m = findModel(model);
  if (m == nullptr) return TK_BAD_INPUTS;
  if (m->itemStatus != TK_NO_ERROR) return m->itemStatus;
  item->type = m->type;
  item->id = static_cast<int32_t>(value(model));
  // The owner handle is what the parameter calls later use to find the model again, not the
  // narrowed id.
  item->owner = model;
  return TK_NO_ERROR;
}

TkError TkParameterInit(const model_item* owner, const char16_t* name, parameter_ref* param) {
  enter("TkParameterInit");
  // The lookup uses the shortened name, so an overlong request can match a scripted parameter that
  // carries the cut form. The cut form is also what initNames records.
  const std::u16string cut = hostName(name);
  g_calls.initNames.push_back(cut);
  Model* m = owner != nullptr ? findModel(owner->owner) : nullptr;
  if (m == nullptr) return TK_BAD_INPUTS;
  for (const Param& p : m->params) {
    if (p.name == cut) {
      *param = parameter_ref{};
      param->type = p.type;
      copyText(param->name, kWideNameUnits, cut);
      // Needed for the reference to work later: findParam rejects any other kind.
      param->owner.kind = 1;
      param->owner.who.item = *owner;
      return TK_NO_ERROR;
    }
  }
  return TK_E_NOT_FOUND;
}

TkError TkParameterScaledvalueGet(const parameter_ref* param, TkParamvalue* value) {
  enter("TkParameterScaledvalueGet");
  // Counted before the lookup, so a nested read that fails is included.
  if (g_visitDepth > 0) ++g_calls.nestedValueReads;
  Param* p = findParam(param);
  if (p == nullptr) return TK_E_NOT_FOUND;
  if (p->getStatus != TK_NO_ERROR) return p->getStatus;
  *value = p->value;
  return TK_NO_ERROR;
}

TkError TkParameterScaledvalueSet(const parameter_ref* param, const TkParamvalue* value, const unit_item*) {
  enter("TkParameterScaledvalueSet");
  // Every attempt is recorded, even one that is then refused, so setValues can hold more than was
  // stored. The value pointer must not be null.
  g_calls.setValues.push_back(*value);
  Param* p = findParam(param);
  if (p == nullptr) return TK_E_NOT_FOUND;
  if (p->setStatus != TK_NO_ERROR) return p->setStatus;
  // Written back into the script, so a later TkParameterScaledvalueGet returns the new value.
  p->value = *value;
  return TK_NO_ERROR;
}

// Runs the action once per parameter, nested inside the call, as the host does through
// its calls back while the visit is open.
TkError TkParameterVisit(const model_item* owner, TkParameterFilter filter, TkParameterAction action,
                         void* app_data) {
  enter("TkParameterVisit");
  Model* m = owner != nullptr ? findModel(owner->owner) : nullptr;
  if (m == nullptr) return TK_BAD_INPUTS;
  ++g_visitDepth;
  TkError status = TK_NO_ERROR;
  // The null entry goes straight to the action without asking the filter, and an error returned
  // for it prevents the visit of the real parameters.
  if (m->visitNullEntry && action != nullptr) status = action(nullptr, TK_NO_ERROR, app_data);
  // The size is read again on each pass and the elements are reached by index, since a callback
  // can change the parameters through the script.
  for (size_t i = 0; status == TK_NO_ERROR && i < m->params.size(); ++i) {
    parameter_ref ref{};
    ref.type = m->params[i].type;
    copyText(ref.name, kWideNameUnits, m->params[i].name);
    ref.owner.kind = 1;
    ref.owner.who.item = *owner;
    // A filter result other than TK_NO_ERROR skips this one parameter, whereas such a result from
    // the action ends the whole visit.
    if (filter != nullptr && filter(&ref, app_data) != TK_NO_ERROR) continue;
    if (action != nullptr) status = action(&ref, TK_NO_ERROR, app_data);
  }
  --g_visitDepth;
  if (status != TK_NO_ERROR) return status;
  // Reached when no action failed. A scripted visitStatus takes precedence; without one, a model
  // with no parameters answers TK_E_NOT_FOUND and any other TK_NO_ERROR.
  return m->visitStatus.value_or(m->params.empty() ? TK_E_NOT_FOUND : TK_NO_ERROR);
}

TkError TkIntf3DFileWriteWithDefaultProfile(model_handle model, intf3d_export_type type, const char16_t* path) {
  enter("TkIntf3DFileWriteWithDefaultProfile");
  const std::u16string p = path != nullptr ? std::u16string(path) : std::u16string();
  // Path and type are pushed together, so equal indexes in the two lists describe the same export.
  g_calls.exportPaths.push_back(p);
  g_calls.exportTypes.push_back(type);
  // Checked before onExport, so the hook, which can produce the output file, does not run for an
  // export scripted to fail.
  if (g_script.exportStatus != TK_NO_ERROR) return g_script.exportStatus;
  if (g_script.onExport) g_script.onExport(p, type);
  return TK_NO_ERROR;
}

// The local operations are the real ones (toolkit/api/local_operations.cpp, compiled into
// this library under the real_ names); the fake records each call and plays its script
// around them.
TkError paramvalue_set(TkParamvalue* value, const void* data, paramvalue_type kind) {
  enter("paramvalue_set");
  // Invalid arguments win over the scripted status. The real type check is called directly, so it
  // leaves no paramvalue_type_check entry in the log.
  if (value == nullptr || !real_paramvalue_type_check(kind)) return TK_BAD_INPUTS;
  if (g_script.paramvalueSetStatus != TK_NO_ERROR) return g_script.paramvalueSetStatus;
  // A text the line cannot hold is refused; the worker must not send one.
  if (kind == TK_PARAMVALUE_STRING && data != nullptr &&
      std::u16string(static_cast<const char16_t*>(data)).size() >= kParamLineUnits) {
    // A text of exactly kParamLineUnits units counts as well, because its terminator would no
    // longer fit. The call still goes on to the real operation, which gives the answer.
    ++g_calls.overlongTexts;
  }
  return real_paramvalue_set(value, data, kind);
}

bool paramvalue_type_check(paramvalue_type kind) {
  // Logs the name without going through enter, so scripted output and exceptions do not apply to
  // this operation.
  g_calls.names.emplace_back("paramvalue_type_check");
  return real_paramvalue_type_check(kind);
}

// The real array release, after a check that the array is one this fake handed out and
// has not been freed before.
TkError tk_array_free(void* array_ptr) {
  enter("tk_array_free");
  // The argument is the address of the caller's array pointer. A null address or an empty slot
  // goes to the real release, so the caller gets its genuine answer.
  if (array_ptr == nullptr) return real_tk_array_free(array_ptr);
  void** slot = static_cast<void**>(array_ptr);
  if (*slot == nullptr) return real_tk_array_free(array_ptr);
  // A foreign or already freed array is counted and refused here; passing it on could release the
  // same memory twice.
  if (g_outstanding.count(*slot) == 0) {
    ++g_calls.badFrees;
    return TK_BAD_INPUTS;
  }
  // Kept aside because the slot may no longer hold the address after the release, and the set is
  // keyed by it.
  void* array = *slot;
  const TkError e = real_tk_array_free(array_ptr);
  if (e == TK_NO_ERROR) {
    // Done on success alone, so an array whose release failed stays tracked and is freed by
    // reset(). Comparing arraysFreed with arraysHandedOut shows leaks.
    g_outstanding.erase(array);
    ++g_calls.arraysFreed;
  }
  return e;
}

// The real release read over the scripted host's version text, read afresh on every call.
TkError host_release_numeric_get(int32_t* release) {
  enter("host_release_numeric_get");
  if (g_script.releaseStatus != TK_NO_ERROR) return g_script.releaseStatus;
  // Without this, a release number remembered from an earlier script could be returned in place of
  // the current one.
  real_host_release_numeric_forget();
  return real_host_release_numeric_get(release);
}

// The version text the host's initialise call would have handed over: the scripted release.
const char* host_version_text_get() {
  // Static so that the returned pointer outlives the call; the next call rewrites the text, so
  // callers should not keep the pointer.
  static std::string text;
  text = std::to_string(g_script.release);
  return text.c_str();
}
