/*
 * Makes a uniquely named folder on construction, resolves relative names against it for the tests,
 * and deletes the whole tree on destruction. The narrow and wide path forms both go through at(),
 * so they name the same place.
 */
#include "bootstrap_temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/utf8_text.h"

bootstrap_temp_dir::bootstrap_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X characters in place, so
  // it needs this writable string, which then holds the real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brantel-boot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

bootstrap_temp_dir::~bootstrap_temp_dir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::u16string bootstrap_temp_dir::wide() const { return to_wide(path_); }

std::string bootstrap_temp_dir::at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

std::u16string bootstrap_temp_dir::wide_at(const std::string& rel) const { return to_wide(at(rel)); }

void bootstrap_temp_dir::make_dir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }

void bootstrap_temp_dir::write(const std::string& rel, const std::string& content) const {
  const std::filesystem::path file(at(rel));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

std::u16string to_wide(const std::string& text) {
  std::u16string wide;
  utf8_to_utf16_strict(text, wide);
  return wide;
}
