// A private temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

class bootstrap_temp_dir {
 public:
  bootstrap_temp_dir();
  ~bootstrap_temp_dir();
  bootstrap_temp_dir(const bootstrap_temp_dir&) = delete;
  bootstrap_temp_dir& operator=(const bootstrap_temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wide() const;
  // path()/rel as text and as a wide text.
  std::string at(const std::string& rel) const;
  std::u16string wide_at(const std::string& rel) const;
  // Creates path()/rel and its parents.
  void make_dir(const std::string& rel) const;
  // Writes content to path()/rel, creating the parents.
  void write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::u16string to_wide(const std::string& text);
