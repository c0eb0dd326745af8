/*
 * Holds a small in-memory set of models and answers toolkit procedures against it. A decoded
 * argument record enters through serve, which picks the case by procedure number, resolves handles
 * or names with the private find functions, and fills the result record, setting its status as it
 * goes. The control side changes the same models, current handle and handle counter through the
 * other public methods. Those methods take the one mutex themselves, while the find functions
 * expect it to be held already, so public methods must not call each other.
 */
#include "sim/host/host_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/kit.h"

namespace simhost {

// Copies the handle's bytes into an integer, so handles can be compared and counted without being
// dereferenced. handle_from is the exact inverse, and a null handle corresponds to 0.
uint64_t handle_bits(model_handle h) {
  uint64_t bits = 0;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

model_handle handle_from(uint64_t bits) {
  model_handle h = nullptr;
  std::memcpy(&h, &bits, sizeof h);
  return h;
}

// Null gives an empty string. The bounded length keeps the read inside the field even when no
// terminator is present.
std::u16string wide_text(const char16_t* text, size_t capacity) {
  if (text == nullptr) return {};
  return std::u16string(text, wide_length_bounded(text, capacity));
}

// One unit is reserved for the terminator: "STEEL" into a capacity of 4 becomes "STE" plus a zero.
// Units after the terminator keep their old content, and a capacity of 0 writes nothing, since
// capacity - 1 would wrap around.
void put_wide(char16_t* out, size_t capacity, const std::u16string& text) {
  if (capacity == 0) return;
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n * sizeof(char16_t));
  out[n] = 0;
}

namespace {

SimParameter param_double(const char16_t* name, double v) {
  SimParameter p{name, {}};
  p.value.kind = TK_PARAMVALUE_DOUBLE;
  p.value.value.d_val = v;
  return p;
}
SimParameter param_text(const char16_t* name, const char16_t* v) {
  SimParameter p{name, {}};
  p.value.kind = TK_PARAMVALUE_STRING;
  // The text lives inside the value union, so anything longer than kParamLineUnits - 1 units is
  // cut.
  put_wide(p.value.value.line, kParamLineUnits, v);
  return p;
}
// The kind comes from the caller because plain integers and note ids share the i_val member and
// differ just in their tag.
SimParameter param_int(const char16_t* name, paramvalue_type kind, int32_t v) {
  SimParameter p{name, {}};
  p.value.kind = kind;
  p.value.value.i_val = v;
  return p;
}
SimParameter param_bool(const char16_t* name, int16_t v) {
  SimParameter p{name, {}};
  p.value.kind = TK_PARAMVALUE_BOOLEAN;
  p.value.value.l_val = v;
  return p;
}
SimParameter param_void(const char16_t* name) {
  SimParameter p{name, {}};
  p.value.kind = TK_PARAMVALUE_VOID;
  return p;
}

// The file name of a path without folders and extension (both separators count).
std::u16string stem_of(const std::u16string& path) {
  // "/a/b.prt.2" gives "b.prt", as just the last extension goes. A leading dot is kept, so ".prt"
  // stays ".prt", and a path ending in a separator gives an empty stem, which the load case
  // rejects.
  size_t slash = path.find_last_of(u"/\\");
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of(u'.');
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  return name;
}

// The export formats the host writes: each file gets the format's own extension.
struct ExportFormat {
  int32_t type;
  const char* extension;
  const char* name;
};

// Null marks a type the host cannot write. The table is static, so the returned pointer stays
// valid after the call.
const ExportFormat* export_format(int32_t type) {
  static const ExportFormat formats[] = {
      {1, ".stp", "STEP"}, {4, ".igs", "IGES"}, {12, ".x_t", "Parasolid"}, {23, ".3mf", "3MF"}};
  for (const ExportFormat& f : formats)
    if (f.type == type) return &f;
  return nullptr;
}

std::u16string upper(std::u16string text) {
  for (auto& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return text;
}

}  // namespace

ModelSet::ModelSet() { reset(); }

// Restores the starting state, including the handle counter. BRACKET therefore gets 0x5EED00001000
// and GEARBOX 0x5EED00001001 after each reset, and handles of models loaded earlier stop resolving
// until the counter reaches them again.
void ModelSet::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  models_.clear();
  next_handle_ = 0x00005EED00001000ull;
  SimModel part;
  part.handle = next_handle_++;
  part.name = u"BRACKET";
  part.type = TK_MDL_PART;
  part.directory = u"/models/parts/";
  part.parameters = {param_double(u"LENGTH", 120.5),        param_text(u"MATERIAL", u"STEEL"),
                     param_int(u"HOLES", TK_PARAMVALUE_INTEGER, 4), param_bool(u"VISIBLE", 1),
                     param_int(u"NOTE_REF", TK_PARAMVALUE_NOTE_ID, 7), param_void(u"MARKER")};
  SimModel assembly;
  assembly.handle = next_handle_++;
  assembly.name = u"GEARBOX";
  assembly.type = TK_MDL_ASSEMBLY;
  assembly.directory = u"/models/assemblies/";
  assembly.parameters = {param_double(u"MASS", 12.75), param_text(u"SUPPLIER", u"ACME \u00c6SIR"),
                         param_int(u"COUNT", TK_PARAMVALUE_INTEGER, 3), param_bool(u"CHECKED", 0)};
  models_.push_back(part);
  models_.push_back(assembly);
  current_ = part.handle;
}

// Call with mutex_ held. The pointer refers into models_, so it is good until the lock is released
// or a model is added. Handle 0 finds nothing, because numbering starts well above it.
SimModel* ModelSet::find(uint64_t handle) {
  for (auto& m : models_)
    if (m.handle == handle) return &m;
  return nullptr;
}

// Ignores ASCII case and returns the first match; the same locking and pointer lifetime apply as
// for find.
SimModel* ModelSet::find_name(const std::u16string& name) {
  for (auto& m : models_)
    if (upper(m.name) == upper(name)) return &m;
  return nullptr;
}

SimParameter* ModelSet::find_parameter(const parameter_ref& ref) {
  // Kind 0 means the owner union holds a model handle directly; for other kinds the handle is
  // taken from the owning item. Reading the wrong member would look up unrelated bytes.
  uint64_t owner = ref.owner.kind == 0 ? handle_bits(ref.owner.who.model) : handle_bits(ref.owner.who.item.owner);
  SimModel* m = find(owner);
  if (m == nullptr) return nullptr;
  std::u16string name = wide_text(ref.name, kWideNameUnits);
  for (auto& p : m->parameters)
    if (upper(p.name) == upper(name)) return &p;
  return nullptr;
}

bool ModelSet::set_current(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handle 0 stands for "no current model", which serve reports as not found. An unknown name
  // leaves the current model as it was.
  if (name.empty()) {
    current_ = 0;
    return true;
  }
  SimModel* m = find_name(name);
  if (m == nullptr) return false;
  current_ = m->handle;
  return true;
}

// A matching name, ignoring ASCII case, has its value replaced, including its kind, but keeps its
// original spelling.
bool ModelSet::set_parameter(const std::u16string& model, const SimParameter& parameter) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimModel* m = find_name(model);
  if (m == nullptr) return false;
  for (auto& p : m->parameters)
    if (upper(p.name) == upper(parameter.name)) {
      p.value = parameter.value;
      return true;
    }
  // The limit is checked after the search, so a full model still accepts new values for parameters
  // it already has.
  if (m->parameters.size() >= kMaxParameters) return false;
  m->parameters.push_back(parameter);
  return true;
}

bool ModelSet::remove_parameters(const std::u16string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimModel* m = find_name(model);
  if (m == nullptr) return false;
  m->parameters.clear();
  return true;
}

// Fills a reference without looking the parameter up, so a reference to an absent one can be made
// on purpose. It fails just when the model is unknown, or when the name is empty and there is no
// current model; out is then untouched.
bool ModelSet::make_ref(const std::u16string& model, const std::u16string& name, parameter_ref* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimModel* m = model.empty() ? find(current_) : find_name(model);
  if (m == nullptr) return false;
  *out = parameter_ref{};
  put_wide(out->name, kWideNameUnits, name);
  out->owner.kind = 1;
  out->owner.who.item.type = m->type;
  // The item id is the low 16 bits of the handle: 0x5EED00001000 gives 0x1000, or 4096.
  // TkMdlToModelitem derives it the same way, and the two must agree.
  out->owner.who.item.id = static_cast<int32_t>(m->handle & 0xFFFF);
  out->owner.who.item.owner = handle_from(m->handle);
  return true;
}

std::string ModelSet::summary() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (auto& m : models_) {
    if (!out.empty()) out += ";";
    out += utf16_to_utf8(m.name) + " saves=" + std::to_string(m.saves) + " regenerations=" + std::to_string(m.regenerations) +
           (m.handle == current_ ? " current" : "");
  }
  return out;
}

// Builds references from names and the owner item, then lets go of the lock, so the caller can
// walk the list while other calls change the models. The list is emptied first, even on failure. A
// known model without parameters returns true with an empty list.
bool ModelSet::parameters_of(const model_item* owner, std::vector<parameter_ref>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out->clear();
  if (owner == nullptr) return false;
  SimModel* m = find(handle_bits(owner->owner));
  if (m == nullptr) return false;
  for (auto& p : m->parameters) {
    parameter_ref ref{};
    ref.type = 0;
    put_wide(ref.name, kWideNameUnits, p.name);
    ref.owner.kind = 1;
    ref.owner.who.item = *owner;
    out->push_back(ref);
  }
  return true;
}

// The lock is held for the whole call, so each procedure sees and changes the set as one step.
// True means the procedure was handled, even if its status is an error; false is kept for
// procedures without a case. Cases leave unused result fields alone and rely on the record
// arriving zero-filled.
bool ModelSet::serve(int32_t procedure, const void* args, void* result, const std::string& connection_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (procedure) {
    case TKPROC_TkMdlCurrentGet: {
      auto* r = static_cast<TkMdlCurrentGet_result*>(result);
      // With no current model the handle field becomes null alongside the not-found status.
      r->status = current_ != 0 ? TK_NO_ERROR : TK_E_NOT_FOUND;
      r->model = handle_from(current_);
      return true;
    }
    case TKPROC_TkSessionMdlList: {
      auto* a = static_cast<const TkSessionMdlList_args*>(args);
      auto* r = static_cast<TkSessionMdlList_result*>(result);
      std::vector<uint64_t> found;
      // Handles are gathered first because the array needs its exact size before it is allocated.
      for (auto& m : models_)
        if (m.type == a->type) found.push_back(m.handle);
      r->count = static_cast<int32_t>(found.size());
      r->status = found.empty() ? TK_E_NOT_FOUND : TK_NO_ERROR;
      if (!found.empty()) {
        void* list = xar_alloc(static_cast<int32_t>(found.size()), sizeof(model_handle), 1);
        if (list == nullptr) {
          r->status = TK_GENERAL_ERROR;
          // The count was already set, so it goes back to 0 to match the list pointer that stays
          // null.
          r->count = 0;
          return true;
        }
        for (size_t i = 0; i < found.size(); ++i) static_cast<model_handle*>(list)[i] = handle_from(found[i]);
        r->list = static_cast<model_handle*>(list);
      }
      return true;
    }
    case TKPROC_TkMdlMdlnameGet: {
      auto* a = static_cast<const TkMdlMdlnameGet_args*>(args);
      auto* r = static_cast<TkMdlMdlnameGet_result*>(result);
      SimModel* m = find(handle_bits(a->model));
      r->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      if (m) put_wide(r->name, kWideModelNameUnits, m->name);
      return true;
    }
    case TKPROC_TkMdlTypeGet: {
      auto* a = static_cast<const TkMdlTypeGet_args*>(args);
      auto* r = static_cast<TkMdlTypeGet_result*>(result);
      SimModel* m = find(handle_bits(a->model));
      r->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      if (m) r->type = m->type;
      return true;
    }
    case TKPROC_TkMdlDirectoryPathGet: {
      auto* a = static_cast<const TkMdlDirectoryPathGet_args*>(args);
      auto* r = static_cast<TkMdlDirectoryPathGet_result*>(result);
      SimModel* m = find(handle_bits(a->model));
      r->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      if (m) put_wide(r->path, kWidePathUnits, m->directory);
      return true;
    }
    case TKPROC_TkMdlFiletypeLoad: {
      auto* a = static_cast<const TkMdlFiletypeLoad_args*>(args);
      auto* r = static_cast<TkMdlFiletypeLoad_result*>(result);
      std::u16string path = wide_text(a->path, 4096);
      std::u16string stem = stem_of(path);
      // "MISSING" anywhere in the path, folders included and in either case, simulates a file that
      // cannot be found. No real file is opened, so this and an empty stem are the ways to get
      // not-found.
      if (stem.empty() || upper(path).find(u"MISSING") != std::u16string::npos) {
        r->status = TK_E_NOT_FOUND;
        return true;
      }
      // Loading a name already in the set reuses that model: its parameters, counters and
      // directory stay, even if the new path names another folder.
      SimModel* m = find_name(stem);
      if (m == nullptr) {
        if (models_.size() >= kMaxModels) {
          r->status = TK_GENERAL_ERROR;
          return true;
        }
        SimModel added;
        added.handle = next_handle_++;
        // The name is cut to leave room for the terminator in the fixed name field that
        // TkMdlMdlnameGet fills.
        added.name = upper(stem.substr(0, kWideModelNameUnits - 1));
        // The test looks for ".ASM" anywhere in the path, so a versioned "gear.asm.3" also counts
        // as an assembly.
        added.type = upper(path).find(u".ASM") != std::u16string::npos ? TK_MDL_ASSEMBLY : TK_MDL_PART;
        size_t slash = path.find_last_of(u"/\\");
        // The trailing separator is kept, in line with the directories of the built-in models; a
        // bare file name gives an empty directory.
        added.directory = slash == std::u16string::npos ? u"" : path.substr(0, slash + 1);
        models_.push_back(added);
        // The pointer is taken after push_back, since growing the vector can move the models.
        m = &models_.back();
      }
      // A load also makes the model current, whether it was added or already present.
      current_ = m->handle;
      r->status = TK_NO_ERROR;
      r->model = handle_from(m->handle);
      return true;
    }
    case TKPROC_TkMdlSave: {
      auto* a = static_cast<const TkMdlSave_args*>(args);
      SimModel* m = find(handle_bits(a->model));
      // Saving just counts; the state summary shows the number, and nothing goes to disk.
      if (m) ++m->saves;
      static_cast<TkStatus_result*>(result)->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      return true;
    }
    case TKPROC_TkSolidRegenerate: {
      auto* a = static_cast<const TkSolidRegenerate_args*>(args);
      SimModel* m = find(handle_bits(a->model));
      if (m) ++m->regenerations;
      static_cast<TkStatus_result*>(result)->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      return true;
    }
    case TKPROC_TkMdlToModelitem: {
      auto* a = static_cast<const TkMdlToModelitem_args*>(args);
      auto* r = static_cast<TkMdlToModelitem_result*>(result);
      SimModel* m = find(handle_bits(a->model));
      r->status = m ? TK_NO_ERROR : TK_BAD_INPUTS;
      if (m) {
        r->item.type = m->type;
        r->item.id = static_cast<int32_t>(m->handle & 0xFFFF);
        r->item.owner = a->model;
      }
      return true;
    }
    case TKPROC_TkParameterInit: {
      auto* a = static_cast<const TkParameterInit_args*>(args);
      auto* r = static_cast<TkParameterInit_result*>(result);
      if (a->owner == nullptr) {
        r->status = TK_BAD_INPUTS;
        return true;
      }
      parameter_ref ref{};
      std::memcpy(ref.name, a->name, sizeof ref.name);
      // The name is copied at full field width, so the last unit is forced to zero in case it
      // arrived without a terminator.
      ref.name[kWideNameUnits - 1] = 0;
      ref.owner.kind = 1;
      ref.owner.who.item = *a->owner;
      r->status = find_parameter(ref) ? TK_NO_ERROR : TK_E_NOT_FOUND;
      // The reference is handed back just when the parameter exists; otherwise the zero-filled
      // param remains.
      if (r->status == TK_NO_ERROR) r->param = ref;
      return true;
    }
    case TKPROC_TkParameterScaledvalueGet: {
      auto* a = static_cast<const TkParameterScaledvalueGet_args*>(args);
      auto* r = static_cast<TkParameterScaledvalueGet_result*>(result);
      SimParameter* p = find_parameter(a->param);
      r->status = p ? TK_NO_ERROR : TK_E_NOT_FOUND;
      if (p) r->value = p->value;
      return true;
    }
    case TKPROC_TkParameterScaledvalueSet: {
      auto* a = static_cast<const TkParameterScaledvalueSet_args*>(args);
      SimParameter* p = find_parameter(a->param);
      TkError status = TK_E_NOT_FOUND;
      if (p) {
        // The whole tagged value is replaced, so a set can also change the parameter's kind, for
        // example from double to string.
        p->value = a->value;
        status = TK_NO_ERROR;
      }
      static_cast<TkStatus_result*>(result)->status = status;
      return true;
    }
    case TKPROC_TkHostConnectIdGet: {
      auto* r = static_cast<TkHostConnectIdGet_result*>(result);
      r->status = TK_NO_ERROR;
      std::strncpy(r->id, connection_id.c_str(), kConnectIdBytes - 1);
      // strncpy leaves no terminator when the id fills the space, so the last byte is set
      // explicitly.
      r->id[kConnectIdBytes - 1] = '\0';
      return true;
    }
    case TKPROC_TkIntf3DFileWriteWithDefaultProfile: {
      auto* a = static_cast<const TkIntf3DFileWriteWithDefaultProfile_args*>(args);
      SimModel* m = find(handle_bits(a->model));
      // The status narrows in steps: bad inputs for an unknown model, empty path or unlisted type,
      // then a general error until the file has been opened and fully written.
      TkError status = TK_BAD_INPUTS;
      std::string path = wide_to_utf8(a->path, kWidePathUnits);
      const ExportFormat* format = export_format(a->type);
      if (m != nullptr && !path.empty() && format != nullptr) {
        // Like a host, the file goes to the path received plus the format's own extension:
        // a new or truncated regular file; a symbolic link there is not followed.
        path += format->extension;
        // For type 1, "/tmp/a" becomes "/tmp/a.stp". Mode 0600 gives a newly created file to its
        // owner alone.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        status = TK_GENERAL_ERROR;
        if (fd >= 0) {
          std::string body = utf16_to_utf8(m->name) + " exported as " + format->name + " by the simulated host\n";
          // A short write counts as a failure, though the partial file stays in place.
          if (::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size())) status = TK_NO_ERROR;
          ::close(fd);
        }
      }
      static_cast<TkStatus_result*>(result)->status = status;
      return true;
    }
    case TKPROC_TkWindowCurrentGet: {
      auto* r = static_cast<TkWindowCurrentGet_result*>(result);
      r->status = TK_NO_ERROR;
      r->window_id = 1;
      return true;
    }
    // Both calls succeed without looking at their arguments, and displaying a model does not make
    // it current.
    case TKPROC_TkWindowCurrentSet:
    case TKPROC_TkMdlDisplay:
      static_cast<TkStatus_result*>(result)->status = TK_NO_ERROR;
      return true;
  }
  return false;
}

}  // namespace simhost
