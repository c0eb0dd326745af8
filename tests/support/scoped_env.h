// An environment setting for the length of a scope, shared by the test areas.
#pragma once

#include <string>

// Sets name=value (nullptr: removes it) until the end of the scope, then puts back what
// was there before (or removes it again when it was not set).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// The same setting, under the name the tests around the simulated peers use.
using EnvSetting = ScopedEnv;
