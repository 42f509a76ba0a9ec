// Runs the real orvane-sync binary as a child process with HOME set to a
// fresh folder, for the command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

  // Ends every later run once done() holds (the child is killed; its code is
  // then -1). For commands that do not end by themselves, such as the window:
  // the test names the event that shows the command got far enough.
  void EndWhen(std::function<bool()> done) { end_when_ = std::move(done); }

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
    // The safety net only catches a hung child; no test depends on it.
    auto [limit_ctx, limit_cancel] = base::WithTimeout(base::Context::Background(), kSafetyLimit);
    auto [ctx, cancel] = base::WithCancel(limit_ctx);
    std::atomic<bool> ended_by_test{false};
    std::jthread watcher;
    if (end_when_) {
      watcher = std::jthread([&, cancel = cancel](std::stop_token stop) {
        while (!stop.stop_requested() && !ctx.Done()) {
          if (end_when_()) {
            ended_by_test = true;
            cancel();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    }
    auto r = platform::process::Run(ctx, s);
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    cancel();
    limit_cancel();
    CliResult res{r.out, r.err, r.exit_code};
    if (!r.status && base::Is(r.status.error(), base::ErrDeadlineExceeded())) {
      ADD_FAILURE() << "the binary was still running after the safety limit; stderr: " << r.err;
    } else if (!r.status && !ended_by_test && r.status.error().As<platform::process::ExitStatus>() == nullptr) {
      ADD_FAILURE() << "running the binary failed: " << r.status.error().message();
    }
    return res;
  }

 private:
  orvane::testing::TempDir home_;
  std::map<std::string, std::string> extra_env_;
  static constexpr std::chrono::seconds kSafetyLimit{120};
  std::function<bool()> end_when_;
};

}  // namespace orvane::cli::testing
