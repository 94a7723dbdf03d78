// Helpers for the settings tests: a scratch folder removed at the end, an
// environment variable set for one test and restored afterwards, and a
// readable form of file values for failure messages.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/settings/settings.h"

namespace platform::settings {

inline void PrintTo(const FileValue& value, std::ostream* os) {
  switch (value.index()) {
    case 0:
      *os << "Null";
      break;
    case 1:
      *os << "text \"" << std::get<std::string>(value).substr(0, 80) << "\"";
      break;
    case 2:
      *os << "integer " << std::get<std::int64_t>(value);
      break;
    case 3:
      *os << "fraction " << std::get<double>(value);
      break;
    case 4:
      *os << (std::get<bool>(value) ? "true" : "false");
      break;
    default:
      *os << "Composite";
  }
}

}  // namespace platform::settings

namespace settings_test {

// Sets (or with nullopt removes) a variable and puts the old state back.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace settings_test
