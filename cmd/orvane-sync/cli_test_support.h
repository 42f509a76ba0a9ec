// Runs the real orvane-sync binary as a child process with HOME set to a
// fresh folder, for the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

  // Extra "NAME=value" settings for every run of this test.
  void SetEnv(const std::string& name, const std::string& value) {
    std::erase_if(extra_env_, [&](const std::string& e) { return e.starts_with(name + "="); });
    extra_env_.push_back(name + "=" + value);
  }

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
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      // What the user's own environment could change about these commands.
      if (v.starts_with("HOME=") || v.starts_with("EDITOR=") || v.starts_with("VISUAL=") ||
          v.starts_with("XDG_") || v.starts_with("ORVANE_TEST_LAUNCHCTL=") || v.starts_with("ORVANE_TEST_TAIL="))
        continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home_.str());
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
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
  std::vector<std::string> extra_env_;
  std::chrono::milliseconds run_limit_{0};
};

}  // namespace orvane::cli::testing
