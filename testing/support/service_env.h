// Test helpers: addresses of the test services, and temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::testing {

// The value of an environment variable set by the test-service scripts.
inline std::optional<std::string> ServiceEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A fresh folder removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes a file, making its folders.
void WriteFile(const std::filesystem::path& p, const std::string& content);
std::string ReadFile(const std::filesystem::path& p);

}  // namespace orvane::testing

// Inside a test: `ORVANE_REQUIRE_SERVICE(host, "ORVANE_TEST_MYSQL_HOST");` declares
// std::string host. Skips with a message when the variable is unset, but
// fails under CI=true, where every service must be running.
#define ORVANE_REQUIRE_SERVICE(out, var)                                                   \
  std::string out;                                                                         \
  if (auto orvane_v_##out = ::orvane::testing::ServiceEnv(var)) {                          \
    out = *orvane_v_##out;                                                                 \
  } else if (::orvane::testing::InCI()) {                                                  \
    FAIL() << var << " is not set: the test services did not start";                       \
  } else {                                                                                 \
    GTEST_SKIP() << var << " is not set; start the services with testing/services/up "     \
                 << "and source their env file";                                           \
  }
