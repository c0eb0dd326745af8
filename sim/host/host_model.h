// The simulated host's in-memory model set: a part and an assembly with parameters of
// every value kind, the current model, and the toolkit calls that read and change them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/utf8_text.h"
#include "platform/wide_text.h"
#include "toolkit/vocabulary/proc_records.h"

namespace simhost {

struct SimParameter {
  std::u16string name;
  TkParamvalue value{};
};

struct SimModel {
  uint64_t handle = 0;  // the opaque 8-byte handle the worker sees
  std::u16string name;
  model_type_code type = TK_MDL_PART;
  std::u16string directory;
  std::vector<SimParameter> parameters;
  int32_t saves = 0;
  int32_t regenerations = 0;
};

// Most models the set holds (opening new files adds models).
constexpr size_t kMaxModels = 64;
constexpr size_t kMaxParameters = 128;

class ModelSet {
 public:
  ModelSet();
  // The toolkit call of a procedure with its decoded argument record, filling the result
  // record (zero-filled, sized for the procedure). Returns false for a procedure the set
  // does not serve. The visit (690) is not served here: it needs the worker's callbacks.
  bool serve(int32_t procedure, const void* args, void* result, const std::string& connection_id);
  // The parameters of a visit's owner item (copied); false when the owner is unknown.
  bool parameters_of(const model_item* owner, std::vector<parameter_ref>* out);
  // Test control.
  bool set_current(const std::u16string& name);  // empty: no current model
  void reset();
  // Adds a parameter (or changes its value) on a model; false when the model is unknown or full.
  bool set_parameter(const std::u16string& model, const SimParameter& parameter);
  bool remove_parameters(const std::u16string& model);
  // A parameter reference as a visit hands it over (owner: the model's item); an empty
  // model name means the current model. The parameter need not exist.
  bool make_ref(const std::u16string& model, const std::u16string& name, parameter_ref* out);
  // "name saves regenerations" of every model, for the state event.
  std::string summary();

 private:
  SimModel* find(uint64_t handle);
  SimModel* find_name(const std::u16string& name);
  SimParameter* find_parameter(const parameter_ref& ref);
  std::mutex mutex_;
  std::vector<SimModel> models_;
  uint64_t current_ = 0;
  uint64_t next_handle_ = 0;
};

uint64_t handle_bits(model_handle h);
model_handle handle_from(uint64_t bits);
// The text of a fixed wide field, up to its terminator or its capacity. Conversions to
// and from UTF-8 are the platform's (utf16_to_utf8, wide_to_utf8, utf8_to_wide).
std::u16string wide_text(const char16_t* text, size_t capacity);
// Writes a terminated copy of text into a fixed buffer of capacity units (cut to fit).
void put_wide(char16_t* out, size_t capacity, const std::u16string& text);

}  // namespace simhost
