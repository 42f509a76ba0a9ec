// Runs the real orvane-sync binary as a child process with HOME set to a
// fresh folder, for the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/platform/process/process.h"
#include "testing/support/service_env.h"

extern char** environ;

namespace orvane::cli::testing {

struct CliResult {
  std::string out;
  std::string err;
  int code = -1;
};

class CliTest : public ::testing::Test {
 protected:
  // The folder HOME points at.
  std::filesystem::path Home() const { return home_.path(); }
  std::filesystem::path Temp(const std::string& name) const { return home_.path() / name; }

  // Runs the binary with its standard error sent into its standard output,
  // as a redirected log or a pipe sees them; all of it is in out.
  CliResult RunCombined(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" 2>&1", ORVANE_SYNC_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    return Run(sh, input, "/bin/sh");
  }

  // Extra "NAME=value" settings for every run of this test.
  void SetEnv(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  // Ends every later run after d (the child is killed; its code is then -1).
  // For commands that do not end by themselves, such as the window.
  void SetRunLimit(std::chrono::milliseconds d) { run_limit_ = d; }

  CliResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& binary = ORVANE_SYNC_BINARY, const std::string& dir = "") {
    platform::process::Spec s;
    s.path = binary;
    s.args = args;
    s.dir = dir;
    s.stdin_mode = platform::process::Input::kText;
    s.input = input;
    // Our environment without what could change these commands, then a fresh
    // HOME and a dead session bus (never the shared test keyring: the key
    // goes to the key file under HOME), then the test's own settings.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      size_t eq = v.find('=');
      if (eq != std::string::npos) vars[v.substr(0, eq)] = v.substr(eq + 1);
    }
    for (const char* name : {"EDITOR", "VISUAL", "DISPLAY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ORVANE_TEST_LAUNCHCTL",
                             "ORVANE_TEST_TAIL"})
      vars.erase(name);
    vars["HOME"] = home_.str();
    vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/orvane-cli-test-bus";
    for (const auto& [k, v] : extra_env_) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    s.env = env;
    auto [ctx, cancel] = run_limit_.count() > 0 ? base::WithTimeout(base::Context::Background(), run_limit_)
                                                : base::WithCancel(base::Context::Background());
    auto r = platform::process::Run(ctx, s);
    cancel();
    CliResult res{r.out, r.err, r.exit_code};
    const bool limited = run_limit_.count() > 0 && !r.status && base::Is(r.status.error(), base::ErrDeadlineExceeded());
    if (!r.status && !limited && r.status.error().As<platform::process::ExitStatus>() == nullptr)
      ADD_FAILURE() << "running the binary failed: " << r.status.error().message();
    return res;
  }

 private:
  orvane::testing::TempDir home_;
  std::map<std::string, std::string> extra_env_;
  std::chrono::milliseconds run_limit_{0};
};

}  // namespace orvane::cli::testing
