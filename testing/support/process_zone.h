// Sets the process's time zone (TZ) for a scope and puts the previous one
// back, so that a test of zone handling leaves no zone behind for the next.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvane::testing {

class ProcessZone {
 public:
  explicit ProcessZone(const std::string& name) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    Set(name);
  }
  ~ProcessZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ProcessZone(const ProcessZone&) = delete;
  ProcessZone& operator=(const ProcessZone&) = delete;

  // Another zone within the same scope.
  void Set(const std::string& name) {
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace orvane::testing
